# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# Fleet deployment under faults: the deployment client (standalone mode)
# with its store on UBIFS (a volume on raw, mounted at /data), through the
# upfw update module, with real reboots. After every step the PTB is checked
# as the boot loader reads it.
#   boot 1, slot 1: the store full when the module saves its state, and too
#     full for the client after the install (the PTB unchanged); a manual
#     update -u, then a deployment (refused; its rollback boots slot 1
#     again); a commit before the reboot (refused, rolled back); two installs
#     at once (the second refused at once, the first's slot as its package);
#     an install while an update run by hand holds the PTB beyond the
#     tool's wait (refused, the other run's PTB kept); then an install whose
#     client loses power right after update -u returned
#   boot 2, slot 2: the client knows of no deployment (factory), the
#     inventory names the new package; a fresh install, reboot
#   boot 3, slot 1: the fresh install committed; the free room of an empty
#     UBIFS over all of raw, the store doc/mender.md lays out
# shellcheck disable=SC2034 # read by kernel-tier/run and the guest's library
kt_cmdline=ubi.mtd=fs1
kt_persistent=1
kt_mender=1
# shellcheck source=kernel-tier/scenarios/lib/mender.sh
. "$KT_SCENARIOS/lib/mender.sh"

host_prepare() {
  kt_ptb
  openssl ecparam -genkey -name prime256v1 -noout -out key.pem
  openssl ec -in key.pem -pubout -out verify-key.pem 2>/dev/null
  sections a b c
  package a 31.7.0.90
  package b 31.7.0.91
  package c 31.7.0.92
  artifact a a korvalune-a53 key.pem
  artifact b b korvalune-a53 key.pem
  artifact c c korvalune-a53 key.pem
  client_root verify-key.pem
  rm -f ./*.pem
}

WRAP=/tmp/wrap

# The client's store: UBI device 2 on raw, a 16 MiB UBIFS volume at /data,
# uncompressed so that its free room is what is written.
mount_store() {
  mkdir -p /data
  ubiattach /dev/ubi_ctrl -m "$(kt_mtdnum raw)" -d 2 >/dev/null || kt_fail "ubiattach raw"
  [ "$KT_BOOT" != 1 ] || ubimkvol /dev/ubi2 -N data -s 16MiB >/dev/null || kt_fail "ubimkvol data"
  mount -t ubifs -o compr=none ubi2:data /data || kt_fail "mount ubi2:data"
  mkdir -p /data/mender
  echo device_type=korvalune-a53 >/data/mender/device_type
}

# The client's view of `update`: the tool itself, ahead of it on PATH a
# wrapper that adds the fault named in /tmp/fault when the module runs it:
#   full  the store filled as the module reads the PTB, just before it saves
#   low   the same, 640 KiB left free
#   cut   the client stopped for good once update -u returned (power cut)
# It keeps the store's free room as update -u starts in /tmp/free-before,
# and whether the module's package link is there as the install reads the
# PTB in /tmp/link-at-install.
# The next erase takes the seconds in /tmp/slow-erase longer; /tmp/erasing
# tells that it began.
install_faults() {
  local real
  real=$(command -v update)
  mkdir -p $WRAP
  cat >$WRAP/update <<EOF
#!/bin/sh
fault=\$(cat /tmp/fault 2>/dev/null)
case \$1 in
--show_info)
  if [ -e /var/lib/mender/upfw-package.bin ]; then echo there; else echo gone; fi >/tmp/link-at-install
  case \$fault in
  full) dd if=/dev/zero of=/data/fill bs=65536 2>/dev/null ;;
  low) dd if=/dev/zero of=/data/fill bs=65536 count=\$(((\$(stat -f -c '%a * %S' /data) - 655360) / 65536)) 2>/dev/null ;;
  esac
  sync
  ;;
-u)
  echo \$((\$(stat -f -c '%a * %S' /data))) >/tmp/free-before
  if [ "\$fault" = cut ]; then
    $real "\$@"
    echo \$? >/tmp/cut
    exec sleep 3600
  fi
  ;;
esac
exec $real "\$@"
EOF
  mv /usr/sbin/flash_eraseall /usr/sbin/flash_eraseall.real
  cat >/usr/sbin/flash_eraseall <<'EOF'
#!/bin/sh
delay=$(cat /tmp/slow-erase 2>/dev/null)
if [ -n "$delay" ]; then
  : >/tmp/slow-erase
  : >/tmp/erasing
  sleep "$delay"
fi
exec /usr/sbin/flash_eraseall.real "$@"
EOF
  chmod +x $WRAP/update /usr/sbin/flash_eraseall
  export PATH=$WRAP:$PATH
}

wait_erasing() { # PID: until the slowed erase began, or PID ended
  while [ ! -e /tmp/erasing ] && kill -0 "$1" 2>/dev/null; do sleep 0.2; done
  rm -f /tmp/erasing
}

store_free() { echo $(($(stat -f -c '%a * %S' /data))); }

check_ptb_unchanged() { # WHAT: the PTB reads as /tmp/ptb0.bin
  kt_dump_ptb /tmp/ptb1.bin
  if cmp -s /tmp/ptb0.bin /tmp/ptb1.bin; then kt_ok "$1: the PTB is unchanged"; else kt_fail "$1: the PTB changed"; fi
}

untrusted() { # NAME TEXT: ArtifactRollback on /tmp/bad fails with TEXT, PTB unchanged
  kt_module "$1" ArtifactRollback /tmp/bad
  kt_check_status "$1" 1
  kt_expect_printf "$1.out" ''
  kt_expect_printf "$1.err" '%s\n' "$2"
  check_ptb_unchanged "$1"
}

guest_run() {
  cp -a $F/root/. /
  mount_store
  install_faults
  case $KT_BOOT in
  1) boot_1 ;;
  2) boot_2 ;;
  3) boot_3 ;;
  esac
}

boot_1() {
  check_running 1
  kt_dump_ptb /tmp/ptb0.bin

  echo full >/tmp/fault
  kt_mender full install $F/a.mender
  rm -f /tmp/fault /data/fill
  kt_check_status full 1
  check_said full "upfw: cannot save the PTB's command line in $TREE/tmp"
  check_not_said full "update exited"
  check_ptb_unchanged "full store"
  check_boot_slot "full store" 1

  echo low >/tmp/fault
  kt_mender low install $F/a.mender
  rm -f /tmp/fault /data/fill
  kt_check_status low 1
  check_said low "after the install; nothing written"
  check_said low "upfw: the PTB still holds the saved command line, nothing to restore"
  check_ptb_unchanged "store too full for the client"

  kt_run manual -u $F/b/updateFW.bin
  kt_check_status manual 0
  check_boot_slot "manual update" 2
  kt_mender pending install $F/a.mender
  kt_check_status pending 1
  check_said pending "upfw: an update is pending its reboot: the PTB boots slot 2, slot 1 runs; nothing written"
  check_said pending "upfw: restoring the PTB command line: $PTB_LINE_1"
  check_not_said pending "update exited"
  check_boot_slot "deployment refused while an update is pending" 1

  kt_mender a install $F/a.mender
  kt_check_status a 0
  echo "the store's free room: $(cat /tmp/free-before) bytes as update -u starts, $(store_free) after the install"
  check_boot_slot "install A" 2
  check_slot_holds 2 a
  kt_mender early-commit commit
  kt_check_status early-commit 1
  check_said early-commit "upfw: commit: expected slot 2 to run, /proc/cmdline names 1"
  check_said early-commit "upfw: restoring the PTB command line: $PTB_LINE_1"
  check_boot_slot "commit before the reboot" 1

  # Two installs at once: the first one's erase of ker2 takes 5 s longer.
  echo 5 >/tmp/slow-erase
  kt_mender first install $F/a.mender &
  first=$!
  wait_erasing $first
  kt_mender second install $F/b.mender
  wait $first
  kt_check_status second 1
  check_said second "upfw: another install is running, nothing written"
  check_said second "upfw: the install was refused while another update ran, nothing to restore"
  kt_check_status first 0
  check_boot_slot "two installs at once" 2
  check_slot_holds 2 a
  kt_mender rollback-first rollback
  kt_check_status rollback-first 0
  check_boot_slot "the first install rolled back" 1

  # An install while an update run by hand holds the PTB for longer than
  # the tool's 10 s wait: its erase of ker2 takes 15 s longer.
  echo 15 >/tmp/slow-erase
  kt_run by-hand -u $F/b/updateFW.bin &
  hand=$!
  wait_erasing $hand
  kt_mender busy install $F/a.mender
  wait $hand
  kt_check_status busy 1
  check_said busy "update: another update process is using the PTB, nothing written."
  check_said busy "upfw: another update process is using the PTB, install refused, nothing written"
  check_said busy "upfw: the install was refused while another update ran, nothing to restore"
  check_not_said busy "upfw: outcome log"
  check_not_said busy "upfw: update exited"
  kt_check_status by-hand 0
  check_boot_slot "install while an update by hand runs" 2
  check_slot_holds 2 b
  kt_run back -C "$PTB_LINE_1"
  check_boot_slot "slot 1 set by hand" 1

  # A power cut once update -u returned, before the client stored its state.
  echo cut >/tmp/fault
  mender install $F/c.mender >"$KT_RESULTS/cut.out" 2>"$KT_RESULTS/cut.err" &
  while [ ! -e /tmp/cut ]; do sleep 0.2; done
  kt_check_eq "update -u before the power cut" 0 "$(cat /tmp/cut)"
  check_boot_slot "power cut" 2
  sync
  kt_reboot
}

boot_2() {
  check_running 2
  check_slot_holds 2 c
  kt_mender cut-show show-artifact
  kt_expect_printf cut-show.out '%s' "factory
"
  kt_mender cut-commit commit
  kt_check_status cut-commit 2
  check_said cut-commit "Could not commit Artifact: There is nothing to commit"
  kt_mender cut-rollback rollback
  kt_check_status cut-rollback 2
  check_said cut-rollback "There is nothing to commit"
  /usr/share/mender/inventory/mender-inventory-upfw >"$KT_RESULTS/inventory.out"
  kt_expect inventory.out <<'INVENTORY'
upfw_version_bst=1.0.0.1
upfw_version_bld=2.1.0.3
upfw_version_ker1=31.7.0.80
upfw_version_ker2=31.7.0.92
upfw_version_fs2=31.7.0.92
upfw_version_fs1=31.7.0.80
upfw_running_slot=2
upfw_boot_slot=2
INVENTORY
  # The module's link to the package of the install that lost power holds
  # its room until the next download.
  kt_check_eq "the package link after the power cut" 2 "$(stat -c %h /var/lib/mender/upfw-package.bin)"
  kt_mender fresh install $F/b.mender
  kt_check_status fresh 0
  kt_check_eq "the stale link removed before the download" gone "$(cat /tmp/link-at-install)"
  [ ! -e /var/lib/mender/upfw-package.bin ] || kt_fail "the package link is left after the install"
  check_boot_slot "fresh install after the power cut" 1
  kt_reboot
}

boot_3() {
  check_running 1
  check_slot_holds 1 b
  kt_mender fresh-commit commit
  kt_check_status fresh-commit 0
  kt_mender fresh-show show-artifact
  kt_expect_printf fresh-show.out '%s' "release-b
"
  # Rollbacks that cannot trust what they find write nothing: the empty line
  # of a save cut short, a line that differs from the PTB's beyond the slot.
  kt_dump_ptb /tmp/ptb0.bin
  mkdir -p /tmp/bad/tmp
  echo 2 >/tmp/bad/tmp/running-slot
  echo >/tmp/bad/tmp/ptb-cmdline
  untrusted empty "upfw: the saved command line does not name the saved slot 2 alone, nothing written: "
  echo "console=ttyS0 ubi.mtd=fs2 root=ubi0:other rootfstype=ubifs" >/tmp/bad/tmp/ptb-cmdline
  untrusted other "upfw: the PTB's command line differs from the saved one beyond the slot, nothing written: PTB: $PTB_LINE_1; saved: console=ttyS0 ubi.mtd=fs2 root=ubi0:other rootfstype=ubifs"

  # The store as doc/mender.md lays it out: one UBIFS volume over all of raw.
  if ! { umount /data && ubidetach -d 2 && flash_erase -q "/dev/mtd$(kt_mtdnum raw)" 0 0 &&
    ubiattach /dev/ubi_ctrl -m "$(kt_mtdnum raw)" -d 2 >/dev/null && ubimkvol /dev/ubi2 -N whole -m >/dev/null &&
    mkdir -p /tmp/whole && mount -t ubifs ubi2:whole /tmp/whole; }; then
    kt_fail "UBIFS over all of raw"
  fi
  echo "an empty store over all of raw: $(stat -f -c "%a * %S" /tmp/whole | awk '{ print $1 * $3 }') bytes free"
  umount /tmp/whole
}
