# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A whole A/B update from slot 1 on the real MTD stack, then, with the
# kernel command line of the next boot ("ubi.mtd=fs2", bound over
# /proc/cmdline), a second one from slot 2 on the same flash:
# every written partition read back with nanddump against its section
# (0xFF behind it), every PTB record at its literal offset, the device tree
# in the FDT area, the switched command line, the outcome log, and the AI
# partition released.
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg1.bin
  # The second package: a new kernel and root file system; bld and bst of
  # the same versions as now installed (not written again), no ai.
  kt_bytes ker_b.bin 1200001
  kt_bytes fs_b.bin 2500001
  kt_mkupfw -o pkg2.bin \
    --section bld=bld.bin,version=2.1.0.4,date=2022/6/1 \
    --section ker=ker_b.bin,version=31.7.0.91,date=2022/7/2,addr=0x80080000,flag=0x22 \
    --section fs_cv=fs_b.bin,version=31.7.0.91,date=2022/7/3,flag=0x23 \
    --section bst=bst.bin,version=1.0.0.2,date=2022/6/4
}

F=/kt/files

# Cache drops by the update program so far, as the kernel logs them.
count_drops() { dmesg | grep -c '^\[[ 0-9.]*\] update ([0-9]*): drop_caches: 3$'; }

# The PTB report that ends the first update, byte for byte.
check_up1_report() {
  sed -n '/^Get new ptb information!$/,$p' "$KT_RESULTS/up1.out" >"$KT_RESULTS/up1.report"
  kt_expect_printf up1.report '%s' "Get new ptb information!
fdt is in the PTB block 
bst: 
	version = 1.0.0.2 
	size = 0x00011177 (68 K) 
	date = 2022/6/4 
bld: 
	version = 2.1.0.4 
	size = 0x00030d41 (195 K) 
	date = 2022/6/1 
ker1: 
	version = 31.7.0.80 
	size = 0x00123456 (1165 K) 
	date = 2021/12/31 
ker2: 
	version = 31.7.0.90 
	size = 0x0016e363 (1464 K) 
	date = 2022/6/2 
fs2:(current) 
	version = 31.7.0.90 
	size = 0x002dc6c5 (2929 K) 
	date = 2022/6/3 
ai: 
	version = 2.0.0.1 
	size = 0x000f4249 (976 K) 
	date = 2022/6/6 
fs1: 
	version = 31.7.0.80 
	size = 0x02400000 (36864 K) 
	date = 2021/12/31 

More info: 
cmdline	= console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs
chipinfo = A53 quad 1.2GHz NAND 256MiB
"
}

guest_run() {
  local crc1 crc2
  crc1=$(crc32 <$F/pkg1.bin)
  crc2=$(crc32 <$F/pkg2.bin)

  echo "== update 1, slot 1 running"
  cp $F/pkg1.bin /dev/shm/updateFW.bin
  kt_dump_ptb /tmp/ptb0.bin
  drops=$(count_drops)
  kt_run up1 -u
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_status up1 0
  # The kernel logs "update (PID): drop_caches: 3" for every drop it does:
  # one before and one after each of the six sections written (the five
  # partitions and the device tree in the PTB).
  kt_check_eq "up1: caches dropped" 12 "$(($(count_drops) - drops))"
  kt_check_full_update up1 /tmp/ptb0.bin /tmp/ptb1.bin "$crc1" 1
  kt_check_line "up1: report marks fs2" up1.out 'fs2:(current) '
  kt_check_eq "up1: erase commands" 5 "$(grep -c 'Erasing 128 Kibyte\|Erasing .* Kibyte @ 0 -- 100 % complete' "$KT_RESULTS/up1.out")"
  # shellcheck disable=SC2016 # the backquotes are the tool's own text
  eraseall='flash_eraseall has been replaced by `flash_erase <mtddev> 0 0`; please use it\n'
  kt_expect_printf up1.err "$eraseall$eraseall$eraseall$eraseall${eraseall}update success!\n"
  check_up1_report

  echo "== update 2, slot 2 running (the command line of the next boot)"
  echo "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs" >/tmp/cmdline
  mount --bind /tmp/cmdline /proc/cmdline || kt_fail "cannot bind /proc/cmdline"
  cp $F/pkg2.bin /dev/shm/updateFW.bin
  kt_run up2 -u
  kt_dump_ptb /tmp/ptb2.bin
  kt_check_status up2 0
  kt_check_eq "up2: Has update first" "Has update, update again!" "$(head -c 25 "$KT_RESULTS/up2.err")"
  kt_check_current up2 2
  kt_check_sections up2 "ker1 fs1"
  # UBI device 1 was detached by the first update: the detach command's own
  # complaint shows between the tool's lines (its status is not looked at).
  ubidetach_gone='ubidetach: error!: cannot remove ubi1\n           error 22 (Invalid argument)\n'
  kt_expect_printf up2.err "Has update, update again!$ubidetach_gone$eraseall${eraseall}update success!\n"
  kt_check_partition ker1 $F/ker_b.bin
  kt_check_partition fs1 $F/fs_b.bin
  kt_check_partition ker2 $F/ker.bin
  kt_check_partition fs2 $F/fs.bin
  kt_check_partition bld $F/bld.bin
  kt_check_record up2 /tmp/ptb2.bin 5 "0x$crc2" 0x1F07005B 0x07E60702 1200001 0x80080000 0x22
  kt_check_record up2 /tmp/ptb2.bin 11 "0x$crc2" 0x1F07005B 0x07E60703 2500001 0 0x23
  kt_check_cmdline up2 /tmp/ptb2.bin 1
  kt_check_only_changed "up2 PTB" /tmp/ptb1.bin /tmp/ptb2.bin \
    "4-7 $(kt_record_range 5) $(kt_record_range 11) 3289-3289"
  kt_check_ptb_crc /tmp/ptb2.bin
  kt_check_outcome_log 0 'update success!'
}
