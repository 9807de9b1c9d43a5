# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# -a on the real /dev/shm (tmpfs): the package's update program and device
# tree are unpacked whole, the program executable (0755); a symbolic link
# planted at /dev/shm/update is replaced, not followed; status 0, no log,
# flash untouched.
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_bytes cmd.bin 300001
  kt_package pkg.bin --section cmd=cmd.bin,version=0.1.0.2
}

F=/kt/files

guest_run() {
  echo "keep me" >/mnt/nand/victim
  ln -s /mnt/nand/victim /dev/shm/update
  nanddump -q --bb=dumpbad -f /tmp/mtd2-before.bin /dev/mtd2
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run an -a
  kt_check_status an 0
  kt_expect an.err </dev/null
  kt_check_eq "/dev/shm/update" "$(md5sum <$F/cmd.bin)" "$(md5sum </dev/shm/update)"
  kt_check_eq "/dev/shm/tools" "$(md5sum <$F/tool.bin)" "$(md5sum </dev/shm/tools)"
  if [ -L /dev/shm/update ]; then kt_fail "/dev/shm/update is still a link"; else kt_ok "/dev/shm/update is a file"; fi
  kt_check_eq "/dev/shm/update mode" 755 "$(stat -c %a /dev/shm/update)"
  kt_check_eq "the link's target untouched" "keep me" "$(cat /mnt/nand/victim)"
  if [ -e /mnt/nand/upfw.log ]; then kt_fail "a log was written"; else kt_ok "no log"; fi
  nanddump -q --bb=dumpbad -f /tmp/mtd2-after.bin /dev/mtd2
  kt_check_eq "/dev/mtd2 unchanged" "$(md5sum </tmp/mtd2-before.bin)" "$(md5sum </tmp/mtd2-after.bin)"
}
