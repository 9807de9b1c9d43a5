# Fleet deployment: the deployment client (standalone mode) installs signed
# artifacts through the upfw update module, with real reboots in between.
#   boot 1, slot 1: unsigned, wrongly signed and other-device artifacts and a
#     package of another processor family refused; the module refuses a long
#     payload path; artifact A installed (ker2, fs2), reboot
#   boot 2, slot 2: the module's verify states; commit; artifact B installed
#     (ker1, fs1), reboot
#   boot 3, slot 1: commit; artifact C installed (ker2, fs2), reboot
#   boot 4, slot 2: rollback, reboot
#   boot 5, slot 1 again: ker1 and fs1 still hold B; the verify states after
#     the rollback
kt_cmdline=ubi.mtd=fs1
kt_persistent=1
kt_mender=1

host_prepare() {
  kt_ptb
  openssl ecparam -genkey -name prime256v1 -noout -out key.pem
  openssl ecparam -genkey -name prime256v1 -noout -out other-key.pem
  openssl ec -in key.pem -pubout -out verify-key.pem 2>/dev/null
  local p
  for p in a b c; do
    kt_bytes "ker_$p.bin" $((300001 + RANDOM))
    kt_bytes "fs_$p.bin" $((700001 + RANDOM))
  done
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
  # The module and the inventory script by their install rules (the host
  # build that made mkupfw), the example configuration.
  DESTDIR=$PWD/root cmake --install "$(dirname "$KT_MKUPFW")/../.." --component mender --prefix /usr >/dev/null
  mkdir -p root/etc/mender
  cp "$KT_SCENARIOS/../../integrations/mender/mender.conf" root/etc/mender/mender.conf
  cp verify-key.pem root/etc/mender/artifact-verify-key.pem
  echo artifact_name=factory >root/etc/mender/artifact_info
  rm -f ./*.pem
}

package() { # NAME VERSION: NAME/updateFW.bin of ker_NAME.bin and fs_NAME.bin
  mkdir -p "$1"
  kt_mkupfw -o "$1/updateFW.bin" \
    --section ker="ker_$1.bin,version=$2,date=2022/6/2,addr=0x80080000" \
    --section fs_cv="fs_$1.bin,version=$2,date=2022/6/3"
}

artifact() { # NAME PACKAGE DEVICE_TYPE [KEY]: NAME.mender
  "$KT_SCENARIOS/../../integrations/mender/upfw-artifact" -t "$3" -n "release-$1" \
    ${4:+-k "$4"} -o "$1.mender" "$2/updateFW.bin" >/dev/null
}

F=/kt/files
MODULE=/usr/share/mender/modules/v3/upfw
TREE=/data/mender/modules/v3/payloads/0000/tree
PTB_LINE_1="console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"

# kt_mender NAME ARGS...: the client, its output and status in results (its
# log lines, on stderr, carry what the module printed).
kt_mender() {
  local name=$1
  shift
  mender "$@" >$KT_RESULTS/$name.out 2>$KT_RESULTS/$name.err
  echo $? >$KT_RESULTS/$name.status
  echo "ran: mender $* -> status $(cat $KT_RESULTS/$name.status)"
}

# kt_module NAME STATE FOLDER: the module called as the client calls it.
kt_module() {
  $MODULE "$2" "$3" >$KT_RESULTS/$1.out 2>$KT_RESULTS/$1.err
  echo $? >$KT_RESULTS/$1.status
  echo "ran: upfw $2 $3 -> status $(cat $KT_RESULTS/$1.status)"
}

check_said() { # NAME TEXT: the client's log of run NAME holds TEXT
  if grep -qF "$2" $KT_RESULTS/$1.err; then kt_ok "$1 says: $2"; else kt_fail "$1 does not say: $2"; fi
}

check_refused_early() { # NAME TEXT: refused with TEXT before any module ran
  kt_check_status "$1" 1
  check_said "$1" "$2"
  kt_check_eq "$1: the module never ran" 0 "$(grep -c 'from command' $KT_RESULTS/$1.err)"
}

check_module() { # NAME STATUS STDOUT STDERR: a module call's verdict and texts
  kt_check_status "$1" "$2"
  kt_expect_printf "$1.out" '%s' "$3"
  kt_expect_printf "$1.err" '%s' "$4"
}

check_running() { # SLOT: the kernel's own command line names it
  kt_check_eq "boot $KT_BOOT runs slot $1" "ubi.mtd=fs$1" "$(grep -o 'ubi\.mtd=fs[0-9]' /proc/cmdline)"
}

check_ptb_slot() { # WHAT SLOT: the PTB's command line names the slot
  kt_dump_ptb /tmp/ptb.bin
  kt_check_hex "$1: PTB slot digit" /tmp/ptb.bin 3289 "$(printf '%s' "$2" | xxd -p)"
}

check_slot_holds() { # SLOT PACKAGE: ker and fs of the slot hold its sections
  kt_check_partition "ker$1" "$F/ker_$2.bin"
  kt_check_partition "fs$1" "$F/fs_$2.bin"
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
  [ ! -e /mnt/nand/upfw.log ] && kt_ok "update never ran" || kt_fail "update ran for a refused artifact"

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
  [ ! -e "$long/tmp" ] && kt_ok "long: nothing saved" || kt_fail "long: the work folder has tmp/"
  kt_dump_ptb /tmp/ptb1.bin
  cmp -s /tmp/ptb0.bin /tmp/ptb1.bin && kt_ok "nothing switched: the PTB is as before" ||
    kt_fail "the refusals changed the PTB"

  kt_mender a install $F/a.mender
  kt_check_status a 0
  check_said a "upfw: update exited with status 0"
  kt_expect_printf a.out '%s' "Installing Artifact of size $(stat -c %s $F/a.mender)...
Use 'commit' to update, or 'rollback' to roll back the update.
At least one payload requested a reboot of the device it updated.
"
  cmp -s $TREE/files/updateFW.bin $F/a/updateFW.bin && kt_ok "the package in the store byte for byte" ||
    kt_fail "the stored package differs from the one wrapped"
  kt_check_eq "saved PTB command line" "$PTB_LINE_1" "$(cat $TREE/tmp/ptb-cmdline)"
  kt_check_eq "saved running slot" 1 "$(cat $TREE/tmp/running-slot)"
  check_ptb_slot "after install A" 2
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
  check_ptb_slot "after install B" 1
  /usr/share/mender/inventory/mender-inventory-upfw >$KT_RESULTS/inventory.out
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
  kt_check_boot_slot "install C" 2
  kt_mender c-again install $F/c.mender
  kt_mender rollback-again rollback
  kt_check_boot_slot "install C again, roll back" 1
  kt_mender c-fresh install $F/c.mender
  kt_check_status c-fresh 0
  kt_check_boot_slot "install C once more" 2
  cp -a $TREE /data/tree-c
  kt_reboot
}

boot_4() {
  check_running 2
  check_slot_holds 2 c
  kt_mender rollback-c rollback
  kt_check_status rollback-c 0
  check_said rollback-c "upfw: restoring the PTB command line: $PTB_LINE_1"
  check_ptb_slot "after the rollback" 1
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
