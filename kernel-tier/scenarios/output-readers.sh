# shellcheck shell=dash
# Readers of a whole `update -u`'s standard output that go away or stop
# reading, on the real MTD stack. Each run is checked on flash by the boot
# loader's rule (the first good block of mtd2 with its magic and checksum):
# the new slot named, bld holding its new image and record, never an erased
# one, the device tree with it, every section written. Between runs the
# flash is put back as the set-up left it.
#
# A reader that exits at a byte count (at once, inside the bld erase's
# progress, inside the root file system's write) ends nothing: the erase command keeps
# SIGPIPE ignored and writes to the tool, which reads it; the update
# succeeds, and the reader got exactly the first bytes of the output of a
# run whose reader keeps up.
#
# A reader that stops reading for 10 s once the pipe is full (inside the
# root file system's write, between bld and its device tree) holds nothing
# up until the tree is installed: at the end of the pause bld, the kernel,
# the root file system, bst and the tree are on flash while ai is not yet;
# then the reader gets the whole output, byte for byte as the run that kept
# up.
# shellcheck disable=SC2034 # read by the tier's libraries
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files
CRC=
PIPE_SIZE=65536

# The flash as the set-up left it: the PTB image, the written partitions
# erased, the AI partition attached and mounted again, no outcome log.
restore_flash() {
  local p
  if ! flash_erase -q /dev/mtd2 0 0 || ! nandwrite -q -p /dev/mtd2 $F/ptb.img; then kt_fail "PTB not restored"; fi
  for p in bld ker2 fs2 bst ai; do
    flash_erase -q "/dev/mtd$(kt_mtdnum "$p")" 0 0 || kt_fail "$p not erased"
  done
  if ! ubiattach /dev/ubi_ctrl -m "$(kt_mtdnum ai)" -d 1 >/dev/null || ! ubimkvol /dev/ubi1 -N ai -m >/dev/null ||
    ! mount -t ubifs ubi1:ai /mnt/nand4; then
    kt_fail "ai not mounted again"
  fi
  rm -f /mnt/nand/upfw.log
}

# offset_of FILE TEXT: the byte offset of the first TEXT in FILE.
offset_of() { awk -v t="$2" 'BEGIN { RS = "\001" } { print index($0, t) - 1; exit }' "$1"; }

record_bld() { kt_check_record "$1" "$2" 1 "0x$CRC" 0x02010004 0x07E60601 200001 0x81000000 0x11; }
record_fs2() { kt_check_record "$1" "$2" 8 "0x$CRC" 0x1F07005A 0x07E60603 3000005 0 0x13; }
check_tree() { kt_check_hex "$1 device tree" "$2" 6208 "$(xxd -p $F/tool.bin | tr -d '\n')"; }

# check_done NAME: a complete update, checked on flash, its standard error
# that of the run whose reader kept up.
check_done() {
  kt_check_status "$1" 0
  kt_expect "$1.err" <"$KT_RESULTS/ref.err"
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_hex "$1: PTB magic" /tmp/ptb1.bin 0 474e4f52
  kt_check_ptb_crc /tmp/ptb1.bin
  kt_check_hex "$1: cmdline names the new slot" /tmp/ptb1.bin 3289 32
  record_bld "$1" /tmp/ptb1.bin
  check_tree "$1" /tmp/ptb1.bin
  kt_check_partition bld $F/bld.bin
  kt_check_partition ker2 $F/ker.bin
  kt_check_partition fs2 $F/fs.bin
  kt_check_partition bst $F/bst.bin
  kt_check_partition ai $F/ai.bin
}

# gone_at NAME COUNT: the reader exits after COUNT bytes.
gone_at() {
  { update -u 2>"$KT_RESULTS/$1.err"; echo $? >"$KT_RESULTS/$1.status"; } | head -c "$2" >"$KT_RESULTS/$1.out"
  echo "ran: update -u | head -c $2 -> status $(cat "$KT_RESULTS/$1.status")"
  head -c "$2" "$KT_RESULTS/ref.out" >/tmp/expected.out
  kt_expect "$1.out" </tmp/expected.out
  check_done "$1"
  restore_flash
}

guest_run() {
  local erase fs2 pause_at ai_record
  CRC=$(crc32 <$F/pkg.bin)
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_dump_ptb /tmp/ptb0.bin

  echo "== a reader that keeps up"
  kt_run ref -u
  # shellcheck disable=SC2016 # the command's own words
  eraseall='flash_eraseall has been replaced by `flash_erase <mtddev> 0 0`; please use it\n'
  kt_expect_printf ref.err "$eraseall$eraseall$eraseall$eraseall${eraseall}update success!\n"
  check_done ref
  restore_flash

  erase=$(offset_of "$KT_RESULTS/ref.out" "Erasing")
  fs2=$(offset_of "$KT_RESULTS/ref.out" "Update fs2 partition:")
  kt_check_eq "the bld erase's progress comes before fs2's lines" 1 "$((erase > 0 && erase < fs2))"

  echo "== readers that exit: at once, inside the bld erase, inside the fs2 write"
  gone_at gone-0 0
  gone_at gone-bld "$((erase + 10))"
  gone_at gone-fs2 "$((fs2 + 300))"

  echo "== a reader that stops for 10 s once the pipe is full"
  # The pipe is filled ahead of the tool but for the bytes up to fs2's
  # request lines: the tool's output fills it inside fs2's write.
  pause_at=$((fs2 + 100))
  {
    head -c $((PIPE_SIZE - pause_at)) /dev/zero
    update -u 2>"$KT_RESULTS/stall.err"
    echo $? >"$KT_RESULTS/stall.status"
  } | {
    sleep 10
    kt_dump_ptb /tmp/ptb-pause.bin
    cat
  } >/tmp/stall.raw
  echo "ran: update -u | (pause of 10 s) -> status $(cat "$KT_RESULTS/stall.status")"
  tail -c +$((PIPE_SIZE - pause_at + 1)) /tmp/stall.raw >"$KT_RESULTS/stall.out"
  kt_expect stall.out <"$KT_RESULTS/ref.out"
  echo "at the end of the pause:"
  kt_check_ptb_crc /tmp/ptb-pause.bin
  record_bld pause /tmp/ptb-pause.bin
  record_fs2 pause /tmp/ptb-pause.bin
  check_tree pause /tmp/ptb-pause.bin
  ai_record=$(kt_hex /tmp/ptb0.bin $((64 + 28 * 9)) 28)
  kt_check_hex "pause: ai not recorded yet" /tmp/ptb-pause.bin $((64 + 28 * 9)) "$ai_record"
  check_done stall
}
