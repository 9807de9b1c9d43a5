# A section that does not fit the good blocks: bst (1 MiB, 8 blocks) with
# chip blocks 1 and 5 bad leaves 6 good blocks (786432 bytes) for a 900000
# byte section. It is refused before the erase: bst keeps what it held, its
# PTB record stays, the command line is not switched; bld, kernel and root
# file system (written before bst) stay written; status 239 (-17).
kt_cmdline=ubi.mtd=fs1
kt_nandsim=badblocks=1,5

host_prepare() {
  kt_ptb
  kt_bytes bst.bin 900000
  kt_bytes old-bst.bin 131072
  kt_package pkg.bin
}

F=/kt/files

guest_run() {
  nandwrite -q -p /dev/mtd0 $F/old-bst.bin
  nanddump -q --bb=dumpbad -f /tmp/bst-before.bin /dev/mtd0
  kt_dump_ptb /tmp/ptb0.bin
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_check_status up 239
  nanddump -q --bb=dumpbad -f /tmp/bst-after.bin /dev/mtd0
  kt_check_eq "bst untouched (not erased)" "$(md5sum </tmp/bst-before.bin)" "$(md5sum </tmp/bst-after.bin)"
  grep -qF 'Input file does not fit into device' $KT_RESULTS/up.err && kt_ok "fit refusal reported" ||
    kt_fail "no 'Input file does not fit into device'"
  kt_check_eq "bst not erased: three erase commands (bld, ker2, fs2)" 3 \
    "$(grep -c 'flash_eraseall has been replaced' $KT_RESULTS/up.err)"
  kt_check_partition ker2 $F/ker.bin
  kt_check_failed_update bst 0 -17 'unknow error!'
}
