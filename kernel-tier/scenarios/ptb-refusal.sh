# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A PTB whose DeviceInfo magic is wrong is never written: the setter fails
# with the dev-magic message, the option's message, the usage text and
# status 255, and /dev/mtd2 is unchanged down to the last byte.
kt_cmdline=ubi.mtd=fs1

host_prepare() { kt_ptb devmagic=0; }

guest_run() {
  nanddump -q --bb=dumpbad -f /tmp/mtd2-before.bin /dev/mtd2
  kt_run sn -N KT-SERIAL
  kt_check_status sn 255
  kt_expect_printf sn.err 'Invalid dev magic: 0x00000000(0x8732dfe6)\nflprog_set_part_table failed!\nupdate sn faild.\n'
  if [ "$(head -n 1 "$KT_RESULTS/sn.out")" = "fdt is in the PTB block " ]; then
    kt_ok "read before the refusal"
  else
    kt_fail "stdout does not start with the fdt line"
  fi
  if grep -qx 'Usage:' "$KT_RESULTS/sn.out"; then kt_ok "usage text"; else kt_fail "no usage text"; fi
  nanddump -q --bb=dumpbad -f /tmp/mtd2-after.bin /dev/mtd2
  kt_check_eq "/dev/mtd2 unchanged" "$(md5sum </tmp/mtd2-before.bin)" "$(md5sum </tmp/mtd2-after.bin)"
}
