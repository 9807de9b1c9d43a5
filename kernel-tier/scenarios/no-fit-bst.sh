# shellcheck shell=sh
# A section that does not fit the good blocks: bst (1 MiB, 8 blocks) with
# chip blocks 1 and 5 bad leaves 6 good blocks (786432 bytes) for a 900000
# byte section. It is refused before the update's first write, with the fit
# lines before any request line: bst keeps what it held, bld, kernel and root
# file system (earlier in the write order) are not written either, no erase
# command runs, the PTB records stay, the command line is not switched;
# status 239 (-17).
# shellcheck disable=SC2034 # the settings are read by the tier's runner
kt_cmdline=ubi.mtd=fs1
# shellcheck disable=SC2034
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
  if grep -qF 'Input file does not fit into device' "$KT_RESULTS"/up.err; then
    kt_ok "fit refusal reported"
  else
    kt_fail "no 'Input file does not fit into device'"
  fi
  kt_check_eq "no erase command" 0 "$(grep -c 'flash_eraseall has been replaced' "$KT_RESULTS"/up.err)"
  kt_check_eq "no request line" 0 "$(grep -c '^Update .* partition:$' "$KT_RESULTS"/up.out)"
  kt_check_eq "PTB unchanged" "$(md5sum </tmp/ptb0.bin)" "$(kt_dump_ptb /tmp/ptb1.bin && md5sum </tmp/ptb1.bin)"
  kt_check_failed_update bst 0 -17 'unknow error!'
}
