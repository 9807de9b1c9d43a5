# Fleet deployment under faults: the deployment client (standalone mode)
# with its store on UBIFS (a volume on raw, mounted at /data), through the
# upfw update module, with real reboots. After every step the PTB is checked
# as the boot loader reads it.
#   boot 1, slot 1: the store full when the module saves its state, and too
#     full for the client after the install (the PTB unchanged); a manual
#     update -u, then a deployment (refused; its rollback boots slot 1
#     again); a commit before the reboot (refused, rolled back); two installs
#     at once (the second refused at once, the first's slot as its package);
#     then an install whose client loses power right after update -u
#     returned
#   boot 2, slot 2: the client knows of no deployment (factory), the
#     inventory names the new package; a fresh install, reboot
#   boot 3, slot 1: the fresh install committed
kt_cmdline=ubi.mtd=fs1
kt_persistent=1
kt_mender=1

host_prepare() {
  kt_ptb
  openssl ecparam -genkey -name prime256v1 -noout -out key.pem
  openssl ec -in key.pem -pubout -out verify-key.pem 2>/dev/null
  local p
  for p in a b c; do
    kt_bytes "ker_$p.bin" $((300001 + RANDOM))
    kt_bytes "fs_$p.bin" $((700001 + RANDOM))
  done
  package a 31.7.0.90
  package b 31.7.0.91
  package c 31.7.0.92
  artifact a
  artifact b
  artifact c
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

artifact() { # NAME: NAME.mender, signed, for the device type
  "$KT_SCENARIOS/../../integrations/mender/upfw-artifact" -t korvalune-a53 -n "release-$1" \
    -k key.pem -o "$1.mender" "$1/updateFW.bin" >/dev/null
}

F=/kt/files
TREE=/var/lib/mender/modules/v3/payloads/0000/tree
PTB_LINE_1="console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"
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
# It keeps the store's free room as update -u starts in /tmp/free-before.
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

kt_mender() { # NAME ARGS...: the client, its output and status in results
  local name=$1
  shift
  mender "$@" >$KT_RESULTS/$name.out 2>$KT_RESULTS/$name.err
  echo $? >$KT_RESULTS/$name.status
  echo "ran: mender $* -> status $(cat $KT_RESULTS/$name.status)"
}

check_said() { # NAME TEXT: the client's log of run NAME holds TEXT
  if grep -qF "$2" $KT_RESULTS/$1.err; then kt_ok "$1 says: $2"; else kt_fail "$1 does not say: $2"; fi
}

check_not_said() { # NAME TEXT: the client's log of run NAME lacks TEXT
  if grep -qF "$2" $KT_RESULTS/$1.err; then kt_fail "$1 says: $2"; else kt_ok "$1 does not say: $2"; fi
}

check_running() { # SLOT: the kernel's own command line names it
  kt_check_eq "boot $KT_BOOT runs slot $1" "ubi.mtd=fs$1" "$(grep -o 'ubi\.mtd=fs[0-9]' /proc/cmdline)"
}

check_slot_holds() { # SLOT PACKAGE: ker and fs of the slot hold its sections
  kt_check_partition "ker$1" "$F/ker_$2.bin"
  kt_check_partition "fs$1" "$F/fs_$2.bin"
}

check_ptb_unchanged() { # WHAT: the PTB reads as /tmp/ptb0.bin
  kt_dump_ptb /tmp/ptb1.bin
  cmp -s /tmp/ptb0.bin /tmp/ptb1.bin && kt_ok "$1: the PTB is unchanged" || kt_fail "$1: the PTB changed"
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
  kt_check_boot_slot "full store" 1

  echo low >/tmp/fault
  kt_mender low install $F/a.mender
  rm -f /tmp/fault /data/fill
  kt_check_status low 1
  check_said low "after the install; nothing written"
  check_said low "upfw: the PTB still holds the saved command line, nothing to restore"
  check_ptb_unchanged "store too full for the client"

  kt_run manual -u $F/b/updateFW.bin
  kt_check_status manual 0
  kt_check_boot_slot "manual update" 2
  kt_mender pending install $F/a.mender
  kt_check_status pending 1
  check_said pending "upfw: an update is pending its reboot: the PTB boots slot 2, slot 1 runs; nothing written"
  check_said pending "upfw: restoring the PTB command line: $PTB_LINE_1"
  check_not_said pending "update exited"
  kt_check_boot_slot "deployment refused while an update is pending" 1

  kt_mender a install $F/a.mender
  kt_check_status a 0
  echo "the store's free room: $(cat /tmp/free-before) bytes as update -u starts, $(store_free) after the install"
  kt_check_boot_slot "install A" 2
  check_slot_holds 2 a
  kt_mender early-commit commit
  kt_check_status early-commit 1
  check_said early-commit "upfw: commit: expected slot 2 to run, /proc/cmdline names 1"
  check_said early-commit "upfw: restoring the PTB command line: $PTB_LINE_1"
  kt_check_boot_slot "commit before the reboot" 1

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
  kt_check_boot_slot "two installs at once" 2
  check_slot_holds 2 a
  kt_mender rollback-first rollback
  kt_check_status rollback-first 0
  kt_check_boot_slot "the first install rolled back" 1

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
  kt_check_boot_slot "install while an update by hand runs" 2
  check_slot_holds 2 b
  kt_run back -C "$PTB_LINE_1"
  kt_check_boot_slot "slot 1 set by hand" 1

  # A power cut once update -u returned, before the client stored its state.
  echo cut >/tmp/fault
  mender install $F/c.mender >$KT_RESULTS/cut.out 2>$KT_RESULTS/cut.err &
  while [ ! -e /tmp/cut ]; do sleep 0.2; done
  kt_check_eq "update -u before the power cut" 0 "$(cat /tmp/cut)"
  kt_check_boot_slot "power cut" 2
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
  /usr/share/mender/inventory/mender-inventory-upfw >$KT_RESULTS/inventory.out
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
  kt_mender fresh install $F/b.mender
  kt_check_status fresh 0
  kt_check_boot_slot "fresh install after the power cut" 1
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
  # The store as doc/mender.md lays it out: one UBIFS volume over all of raw.
  umount /data && ubidetach -d 2 && flash_erase -q "/dev/mtd$(kt_mtdnum raw)" 0 0 &&
    ubiattach /dev/ubi_ctrl -m "$(kt_mtdnum raw)" -d 2 >/dev/null && ubimkvol /dev/ubi2 -N whole -m >/dev/null &&
    mkdir -p /tmp/whole && mount -t ubifs ubi2:whole /tmp/whole || kt_fail "UBIFS over all of raw"
  echo "an empty store over all of raw: $(stat -f -c "%a * %S" /tmp/whole | awk '{ print $1 * $3 }') bytes free"
  umount /tmp/whole
}
