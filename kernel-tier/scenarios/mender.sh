# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# Fleet deployment: the deployment client (standalone mode) installs signed
# artifacts through the upfw update module, with real reboots in between.
#   boot 1, slot 1: unsigned, wrongly signed and other-device artifacts and a
#     package of another processor family refused; the module refuses a long
#     payload path; artifact A installed (ker2, fs2), reboot
#   boot 2, slot 2: the module's verify states; commit; artifact B installed
#     (ker1, fs1), reboot
#   boot 3, slot 1: commit; artifact C installed, installed again before the
#     reboot (refused; the client rolls back: the PTB boots slot 1 again),
#     installed once more (ker2, fs2), reboot
#   boot 4, slot 2: rollback, reboot
#   boot 5, slot 1 again: ker1 and fs1 still hold B; the verify states after
#     the rollback
# shellcheck disable=SC2034 # read by kernel-tier/run and the guest's library
kt_cmdline=ubi.mtd=fs1
kt_persistent=1
kt_mender=1
# shellcheck source=kernel-tier/scenarios/lib/mender.sh
. "$KT_SCENARIOS/lib/mender.sh"

host_prepare() {
  kt_ptb
  openssl ecparam -genkey -name prime256v1 -noout -out key.pem
  openssl ecparam -genkey -name prime256v1 -noout -out other-key.pem
  openssl ec -in key.pem -pubout -out verify-key.pem 2>/dev/null
  sections a b c
  package a 31.7.0.90
  package b 31.7.0.91
  package c 31.7.0.92
  cp ker_a.bin ker_cpu.bin
  cp fs_a.bin fs_cpu.bin
  package cpu 32.7.0.90
  artifact a a korvalune-a53 key.pem
  artifact b b korvalune-a53 key.pem
  artifact c c korvalune-a53 key.pem
  artifact cpu cpu korvalune-a53 key.pem
  artifact unsigned a korvalune-a53
  artifact other-key a korvalune-a53 other-key.pem
  artifact other-type a other-board key.pem
  client_root verify-key.pem
  rm -f ./*.pem
}

check_refused_early() { # NAME TEXT: refused with TEXT before any module ran
  kt_check_status "$1" 1
  check_said "$1" "$2"
  kt_check_eq "$1: the module never ran" 0 "$(grep -c 'from command' "$KT_RESULTS/$1.err")"
}

check_module() { # NAME STATUS STDOUT STDERR: a module call's verdict and texts
  kt_check_status "$1" "$2"
  kt_expect_printf "$1.out" '%s' "$3"
  kt_expect_printf "$1.err" '%s' "$4"
}



guest_run() {
  cp -a $F/root/. /
  case $KT_BOOT in
  1) boot_1 ;;
  2) boot_2 ;;
  3) boot_3 ;;
  4) boot_4 ;;
  5) boot_5 ;;
  esac
}

boot_1() {
  check_running 1
  mkdir -p /data/mender
  echo device_type=korvalune-a53 >/data/mender/device_type
  kt_dump_ptb /tmp/ptb0.bin

  kt_mender unsigned install $F/unsigned.mender
  check_refused_early unsigned "expecting signed artifact, but no signature file found"
  kt_mender other-key install $F/other-key.mender
  check_refused_early other-key "invalid signature: signer: verification failed"
  kt_mender other-type install $F/other-type.mender
  check_refused_early other-type "image (device types [other-board]) not compatible with device korvalune-a53"
  if [ ! -e /mnt/nand/upfw.log ]; then kt_ok "update never ran"; else kt_fail "update ran for a refused artifact"; fi

  kt_mender cpu install $F/cpu.mender
  kt_check_status cpu 1
  check_said cpu "upfw: update exited with status 242"
  check_said cpu "Installation failed: Update module terminated abnormally: exit status 242"
  check_said cpu "upfw: the PTB still holds the saved command line, nothing to restore"
  kt_check_hex "cpu: outcome log code" /mnt/nand/upfw.log 0 "$(kt_text_hex "-14
" 8)"

  # A payload whose path in the store is too long for the tool.
  long=/tmp/$(printf '%0120d' 0)
  mkdir -p "$long/files"
  cp $F/a/updateFW.bin "$long/files/"
  kt_module long ArtifactInstall "$long"
  check_module long 1 "upfw: package path longer than 127 characters, which update cannot take: $long/files/updateFW.bin
" ""
  if [ ! -e "$long/tmp" ]; then kt_ok "long: nothing saved"; else kt_fail "long: the work folder has tmp/"; fi
  kt_dump_ptb /tmp/ptb1.bin
  if cmp -s /tmp/ptb0.bin /tmp/ptb1.bin; then kt_ok "nothing switched: the PTB is as before"; else
    kt_fail "the refusals changed the PTB"
  fi

  kt_mender a install $F/a.mender
  kt_check_status a 0
  check_said a "upfw: update exited with status 0"
  kt_expect_printf a.out '%s' "Installing Artifact of size $(stat -c %s $F/a.mender)...
Use 'commit' to update, or 'rollback' to roll back the update.
At least one payload requested a reboot of the device it updated.
"
  if cmp -s $TREE/files/updateFW.bin $F/a/updateFW.bin; then kt_ok "the package in the store byte for byte"; else
    kt_fail "the stored package differs from the one wrapped"
  fi
  kt_check_eq "saved PTB command line" "$PTB_LINE_1" "$(cat $TREE/tmp/ptb-cmdline)"
  kt_check_eq "saved running slot" 1 "$(cat $TREE/tmp/running-slot)"
  check_boot_slot "after install A" 2
  kt_reboot
}

boot_2() {
  check_running 2
  # The work folder as the client left it, for the module's own verdicts.
  cp -a $TREE /tmp/tree-a
  kt_module verify-a ArtifactVerifyReboot /tmp/tree-a
  check_module verify-a 0 "upfw: after the update: slot 2 runs
" ""
  kt_module verify-rollback-a ArtifactVerifyRollbackReboot /tmp/tree-a
  check_module verify-rollback-a 1 "" "upfw: after the rollback: expected slot 1 to run, /proc/cmdline names 2
"
  kt_mender commit-a commit
  kt_check_status commit-a 0
  kt_expect_printf commit-a.out '%s' "Committing Artifact...
"
  check_slot_holds 2 a

  kt_mender b install $F/b.mender
  kt_check_status b 0
  check_boot_slot "after install B" 1
  /usr/share/mender/inventory/mender-inventory-upfw >"$KT_RESULTS/inventory.out"
  kt_expect inventory.out <<'INVENTORY'
upfw_version_bst=1.0.0.1
upfw_version_bld=2.1.0.3
upfw_version_ker1=31.7.0.91
upfw_version_ker2=31.7.0.90
upfw_version_fs2=31.7.0.90
upfw_version_fs1=31.7.0.91
upfw_running_slot=2
upfw_boot_slot=1
INVENTORY
  kt_reboot
}

boot_3() {
  check_running 1
  kt_mender commit-b commit
  kt_check_status commit-b 0
  check_slot_holds 1 b
  # Install, install again before the reboot, roll back: slot 1 boots again.
  kt_mender c install $F/c.mender
  kt_check_status c 0
  check_boot_slot "install C" 2
  kt_mender c-again install $F/c.mender
  kt_check_status c-again 1
  check_said c-again "upfw: an update is pending its reboot: the PTB boots slot 2, slot 1 runs; nothing written"
  check_said c-again "upfw: restoring the PTB command line: $PTB_LINE_1"
  kt_mender rollback-again rollback
  kt_check_status rollback-again 2
  check_said rollback-again "There is nothing to commit"
  check_boot_slot "install C again, roll back" 1
  kt_mender c-fresh install $F/c.mender
  kt_check_status c-fresh 0
  check_boot_slot "install C once more" 2
  cp -a $TREE /data/tree-c
  kt_reboot
}

boot_4() {
  check_running 2
  check_slot_holds 2 c
  kt_mender rollback-c rollback
  kt_check_status rollback-c 0
  check_said rollback-c "upfw: restoring the PTB command line: $PTB_LINE_1"
  check_boot_slot "after the rollback" 1
  kt_reboot
}

boot_5() {
  check_running 1
  check_slot_holds 1 b
  kt_module verify-rollback-c ArtifactVerifyRollbackReboot /data/tree-c
  check_module verify-rollback-c 0 "upfw: after the rollback: slot 1 runs
" ""
  kt_module verify-c ArtifactVerifyReboot /data/tree-c
  check_module verify-c 1 "" "upfw: after the update: expected slot 2 to run, /proc/cmdline names 1
"
  kt_module rollback-again ArtifactRollback /data/tree-c
  check_module rollback-again 0 "upfw: the PTB still holds the saved command line, nothing to restore
" ""
  kt_mender show show-artifact
  kt_expect_printf show.out '%s' "release-b
"
}
