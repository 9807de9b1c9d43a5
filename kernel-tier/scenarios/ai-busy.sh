# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# The AI partition that will not come free: a process named avserver keeps
# its working directory in /mnt/nand4, so every unmount fails (EBUSY). After
# 15 waits the 16th sighting gives up: the log record 255, the forced
# release (the real lsof into /mnt/nand/lsof.txt, killall -9 avserver,
# ubidetach), and since the AI mount is still listed, the update stops
# before its first write (status 255).
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files

guest_run() {
  printf '#!/bin/sh\ncd /mnt/nand4 || exit 1\nwhile :; do sleep 1; done\n' >/usr/bin/avserver
  chmod 755 /usr/bin/avserver
  avserver &
  sleep 1
  nanddump -q -f /tmp/ker2-before.bin "/dev/mtd$(kt_mtdnum ker2)"
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_check_status up 255
  kt_check_eq "sightings" 16 "$(grep -c '^====== mnt_dir:\[/mnt/nand4\] ======= $' "$KT_RESULTS/up.out")"
  # The log writer's echo, then what the forced release's commands print
  # (ubidetach refuses: the file system is still mounted), then the give-up.
  kt_check_eq "stderr starts with the log echo" "Umount ai part more than 30.ubidetach: error!: cannot remove ubi1" \
    "$(head -n 1 "$KT_RESULTS/up.err")"
  if grep -qF 'Umount ai partition more than 30.' "$KT_RESULTS/up.err"; then
    kt_ok "give-up text"
  else
    kt_fail "no give-up text"
  fi
  kt_check_eq "stderr ends with the outcome" "update faild!" "$(tail -n 1 "$KT_RESULTS/up.err")"
  if grep -q avserver /mnt/nand/lsof.txt; then
    kt_ok "lsof.txt names avserver"
  else
    kt_fail "lsof.txt: $(cat /mnt/nand/lsof.txt)"
  fi
  if pidof avserver >/dev/null; then kt_fail "avserver still runs"; else kt_ok "avserver killed"; fi
  kt_check_eq "no section written" 0 "$(grep -c '^Update .* partition:$' "$KT_RESULTS/up.out")"
  nanddump -q -f /tmp/ker2-after.bin "/dev/mtd$(kt_mtdnum ker2)"
  kt_check_eq "ker2 untouched" "$(md5sum </tmp/ker2-before.bin)" "$(md5sum </tmp/ker2-after.bin)"
  cp /mnt/nand/upfw.log /tmp/log.bin
  kt_check_hex "upfw.log" /tmp/log.bin 0 "$(kt_text_hex '-1
' 256)$(kt_text_hex 'update faild!
' 256)"
}
