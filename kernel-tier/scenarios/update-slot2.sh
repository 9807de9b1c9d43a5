# A whole update with slot 2 running (the kernel booted with
# "ubi.mtd=fs2"): kernel and root file system go to ker1 and fs1, bld, bst,
# the device tree and ai as from slot 1, and the PTB command line switches
# to fs1.
kt_cmdline=ubi.mtd=fs2

host_prepare() {
  kt_ptb cmdline="console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs"
  kt_package pkg.bin
}

F=/kt/files

guest_run() {
  local crc
  crc=$(crc32 <$F/pkg.bin)
  kt_dump_ptb /tmp/ptb0.bin
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_status up 0
  grep -qxF '  current is fs2 ' $KT_RESULTS/up.out && kt_ok "current is fs2" || kt_fail "no 'current is fs2'"
  kt_check_eq "sections in order" "bld ker1 fs1 bst  ai" \
    "$(sed -n 's/^Update \(.*\) partition:$/\1/p' $KT_RESULTS/up.out | tr '\n' ' ' | sed 's/ $//')"
  kt_check_partition bld $F/bld.bin
  kt_check_partition ker1 $F/ker.bin
  kt_check_partition fs1 $F/fs.bin
  kt_check_partition bst $F/bst.bin
  kt_check_partition ai $F/ai.bin
  kt_check_partition ker2 /dev/null
  kt_check_partition fs2 /dev/null
  kt_check_record up /tmp/ptb1.bin 5 0x$crc 0x1F07005A 0x07E60602 1500003 0x80080000 0x12
  kt_check_record up /tmp/ptb1.bin 11 0x$crc 0x1F07005A 0x07E60603 3000005 0 0x13
  kt_check_record up /tmp/ptb1.bin 1 0x$crc 0x02010004 0x07E60601 200001 0x81000000 0x11
  kt_check_record up /tmp/ptb1.bin 0 0x$crc 0x01000002 0x07E60604 70007 0x100 0x14
  kt_check_record up /tmp/ptb1.bin 9 0x$crc 0x02000001 0x07E60606 1000009 0x200 0x16
  kt_check_hex "device tree" /tmp/ptb1.bin 6208 "$(xxd -p $F/tool.bin | tr -d '\n')"
  kt_check_hex "cmdline" /tmp/ptb1.bin 3265 \
    "$(kt_text_hex 'console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs' 256)"
  kt_check_only_changed "PTB" /tmp/ptb0.bin /tmp/ptb1.bin "4-7 64-119 204-231 316-343 372-399 3289-3289 6208-9208"
  kt_check_ptb_crc /tmp/ptb1.bin
  cp /mnt/nand/upfw.log /tmp/log.bin
  kt_check_hex "upfw.log" /tmp/log.bin 0 "$(kt_text_hex '0
' 256)$(kt_text_hex 'update success!
' 256)"
  kt_check_ai_released
}
