# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A bad erase block inside the written range of ker2 (chip block 123, the
# fourth block of ker2): the writer reports it once, no page goes into it,
# the data continues at the start of the next good block, the update
# succeeds.
kt_cmdline=ubi.mtd=fs1
kt_nandsim=badblocks=123

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files

guest_run() {
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_check_status up 0
  kt_check_eq "bad-block lines" "Bad block at 60000, 1 block(s) from 60000 will be skipped" \
    "$(grep '^Bad block' "$KT_RESULTS/up.err")"
  # skipbad: the good blocks hold the section without a gap.
  kt_check_partition ker2 $F/ker.bin whole
  # dumpbad: the bad block (0x60000..0x7ffff of ker2) was never programmed,
  # and the fourth block of the section starts at 0x80000.
  nanddump -q --bb=dumpbad -l $((1024 * 1024)) -f /tmp/ker2.bin "/dev/mtd$(kt_mtdnum ker2)"
  kt_check_ff_at "ker2's bad block" /tmp/ker2.bin $((0x60000)) $((0x20000))
  dd if=$F/ker.bin bs=131072 skip=3 count=1 2>/dev/null >/tmp/want.bin
  dd if=/tmp/ker2.bin bs=131072 skip=4 count=1 2>/dev/null >/tmp/got.bin
  kt_check_eq "ker2 block 4 holds the section's fourth block" "$(md5sum </tmp/want.bin)" "$(md5sum </tmp/got.bin)"
  kt_dump_ptb /tmp/ptb.bin
  kt_check_record up /tmp/ptb.bin 7 "0x$(crc32 <"$F/pkg.bin")" 0x1F07005A 0x07E60602 1500003 0x80080000 0x12
  kt_check_hex "cmdline switched" /tmp/ptb.bin 3289 32
}
