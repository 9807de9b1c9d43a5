# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# Every boot-parameter option, one run each, on the real MTD stack: the PTB
# read back with nanddump holds the new value at the field's offset (written
# here as numbers), nothing else in the 128 KiB block changed but the header
# checksum, the checksum is right, and the console shows the read and write.
kt_cmdline=ubi.mtd=fs1
KT_PTB_BLOCK=0 # the erase block of /dev/mtd2 that holds the table

host_prepare() { kt_ptb; }

# option|argument|table offset|expected bytes (hex)
setter_table() {
  cat <<'TABLE'
-N|KT-SERIAL-0001|964|4b542d53455249414c2d30303031000000000000000000000000000000000000
--sn|0123456789abcdef0123456789abcdefXYZ|964|3031323334353637383961626364656630313233343536373839616263646566
-C|console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs|3265|TEXT256
-D|7|3200|07
-D|300|3200|2c
--auto_boot|0|997|00
--auto_dl|1|2136|01000000
--pri_addr|0x80000000|2144|0000008000000000
--pri_addr|-1|2144|ffffffff00000000
--pri_file|kernel.itb|2152|TEXT32
--serverip|10.0.0.2|2140|0a000002
-E|00:11:22:aa:BB:cc|2028|001122aabbcc
--eth0_ip|10.0.0.1|2034|0a000001
--eth0_mask|255.255.0.0|2038|ffff0000
--eth0_gw|10.0.0.254|2042|0a0000fe
-W|0:1:2:3:4:5|2064|000102030405
--wifi0_ip|172.16.0.9|2070|ac100009
--wifi0_mask|255.255.255.128|2074|ffffff80
--wifi0_gw|172.16.0.1|2078|ac100001
TABLE
}

guest_run() {
  local n=0 option argument offset expected size
  setter_table >/tmp/table
  while IFS='|' read -r option argument offset expected; do
    n=$((n + 1))
    case $expected in
    TEXT256) expected=$(kt_text_hex "$argument" 256) ;;
    TEXT32) expected=$(kt_text_hex "$argument" 32) ;;
    esac
    size=$((${#expected} / 2))
    echo "== $option $argument"
    kt_dump_ptb /tmp/before.bin
    kt_run set$n "$option" "$argument"
    kt_dump_ptb /tmp/after.bin
    kt_check_status set$n 0
    kt_expect_printf set$n.out 'fdt is in the PTB block \nThe header crc32 is 0x%s \n' "$(kt_crc_hex /tmp/after.bin)"
    kt_expect set$n.err </dev/null
    kt_check_hex "$option" /tmp/after.bin "$offset" "$expected"
    kt_check_only_changed "$option" /tmp/before.bin /tmp/after.bin "4-7 $offset-$((offset + size - 1))"
    kt_check_ptb_crc /tmp/after.bin
    kt_check_hex "PTB magic" /tmp/after.bin 0 474e4f52
    kt_check_hex "PTB version" /tmp/after.bin 8 26081920
  done </tmp/table

  echo "== /dev/mtd2 holds the table in block $KT_PTB_BLOCK and nothing else"
  nanddump -q --bb=dumpbad -f /tmp/mtd2.bin /dev/mtd2
  if [ "$KT_PTB_BLOCK" -gt 0 ]; then
    kt_check_ff "mtd2 before the table" /tmp/mtd2.bin 0 $((KT_PTB_BLOCK * 131072))
  fi
  dd if=/tmp/mtd2.bin of=/tmp/table.bin bs=131072 skip="$KT_PTB_BLOCK" count=1 2>/dev/null
  kt_check_eq "mtd2 block $KT_PTB_BLOCK is the table" "$(md5sum </tmp/after.bin)" "$(md5sum </tmp/table.bin)"
  kt_check_ff "mtd2 behind the table" /tmp/mtd2.bin $(((KT_PTB_BLOCK + 1) * 131072)) \
    $((1048576 - (KT_PTB_BLOCK + 1) * 131072))
}
