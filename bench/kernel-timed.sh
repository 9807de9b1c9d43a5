# Benchmark scenario of the real-kernel tier with a real chip's timings (run
# by bench/run through kernel-tier/run; not one of the tier's test scenarios).
# nandsim delays each operation as the datasheet of the Samsung K9F1G08U0B
# (1 Gbit SLC NAND, 2 KiB pages, 128 KiB erase blocks) gives it:
#   tR 25 us (page read, max)        access_delay=25
#   tPROG 200 us (page program, typ) programm_delay=200
#   tBERS 2 ms (block erase, typ)    erase_delay=2
#   tRC = tWC 25 ns (byte cycle)     input_cycle=25 (reads), output_cycle=25 (programs)
# Measures, BENCH_REPS times in turn:
#  - erase100: 100 block erases with flash_erase (the delays act: >= 0.2 s);
#  - update:   a full `update -u` of six sections (bld, kernel, a 62 MiB root
#              file system, bst, device tree, ai), timed by phase in-process
#              (kt-bench update), of the package built with --no-seal;
#  - sealed:   the same update of the same package sealed (its sections are
#              the same bytes; only the header differs), before or after the
#              unsealed one in turn;
#  - mtdutils: the same work with mtd-utils: md5sum of the package, then for
#              each written partition flash_erase 0 0, nandwrite -p of its
#              section and nanddump of the written length compared with cmp
#              (against the section, extracted from the package beforehand).
# The physical limit of the same work comes from the delays (physical file).
# shellcheck shell=bash
# shellcheck disable=SC2034 # kt_cmdline and kt_nandsim are read by kernel-tier/run
kt_cmdline=ubi.mtd=fs1
kt_nandsim="do_delays=1 access_delay=25 programm_delay=200 erase_delay=2 input_cycle=25 output_cycle=25"

# The six sections into the package PACKAGE, with the options that follow.
# (No arrays here: the guest's shell reads this file too.)
timed_package() {
  local package=$1
  shift
  kt_mkupfw -o "$package" "$@" \
    --section bld=bld.bin,version=2.1.0.4,date=2022/6/1,addr=0x81000000 \
    --section ker=ker.bin,version=31.7.0.90,date=2022/6/2,addr=0x80080000 \
    --section fs_cv=fs.bin,version=31.7.0.90,date=2022/6/3 \
    --section bst=bst.bin,version=1.0.0.2,date=2022/6/4 \
    --section tool=tool.bin,version=1.0.0.0,date=2022/6/5 \
    --section ai=ai.bin,version=2.0.0.1,date=2022/6/6
}

host_prepare() {
  kt_ptb
  cp "$KT_BENCH_TOOL" kt-bench
  cp "$KT_RUSAGE" kt-rusage
  echo "${BENCH_REPS:-5}" >reps
  kt_bytes bld.bin 1000001
  kt_bytes ker.bin 6000003
  kt_bytes fs.bin 65000005
  kt_bytes bst.bin 200007
  kt_fdt tool.bin 3001
  kt_bytes ai.bin 8000009
  timed_package pkg.bin --no-seal
  # The sealed package differs in its header alone: only that goes to the guest.
  timed_package sealed.bin
  head -c 2048 sealed.bin >sealed.hdr
  rm -f ./*.bin.tmp sealed.bin bld.bin ker.bin fs.bin bst.bin tool.bin ai.bin
  # Partition, package entry, offset and size of every NAND-written section.
  local entry
  for entry in bld:0 ker2:1 fs2:2 bst:3 ai:6; do
    echo "${entry%%:*} $(od -An -tu4 -j $((76 * ${entry##*:})) -N 8 pkg.bin)"
  done >sections
}

B=/kt/files/kt-bench
U=/kt/files/kt-rusage
R=/results

value() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }

# The work of `update -u` done with mtd-utils; REPORT gets md5_s, erase_s,
# write_s, readback_s and seconds (their sum).
mtdutils_work() {
  local report=$1 part offset size dev md5 erase write readback
  $U /tmp/t -- md5sum /dev/shm/updateFW.bin >/dev/null || kt_fail "md5sum"
  md5=$(value /tmp/t seconds) erase=0 write=0 readback=0
  while read -r part offset size; do
    dev=/dev/mtd$(kt_mtdnum "$part")
    $U /tmp/t -- flash_erase -q "$dev" 0 0 || kt_fail "flash_erase $part"
    erase=$(awk -v a="$erase" -v b="$(value /tmp/t seconds)" 'BEGIN { print a + b }')
    $U /tmp/t -- nandwrite -q -p --input-skip="$offset" --input-size="$size" "$dev" /dev/shm/updateFW.bin ||
      kt_fail "nandwrite $part"
    write=$(awk -v a="$write" -v b="$(value /tmp/t seconds)" 'BEGIN { print a + b }')
    $U /tmp/t -- sh -c "nanddump -q -l $size -f /tmp/back.bin $dev && cmp -s /tmp/back.bin /dev/shm/section.$part" ||
      kt_fail "read-back $part differs"
    readback=$(awk -v a="$readback" -v b="$(value /tmp/t seconds)" 'BEGIN { print a + b }')
    rm -f /tmp/back.bin
  done </kt/files/sections
  printf 'md5_s %s\nerase_s %s\nwrite_s %s\nreadback_s %s\nseconds %s\n' "$md5" "$erase" "$write" "$readback" \
    "$(awk -v a="$md5" -v b="$erase" -v c="$write" -v d="$readback" 'BEGIN { print a + b + c + d }')" >"$report"
}

# The time the chip itself needs for that work, from the delays: every block
# of each written partition erased, the pages of each section programmed and
# read once.
physical_limit() {
  local part offset size blocks=0 pages=0 bytes
  # shellcheck disable=SC2034 # offset: a column of the file
  while read -r part offset size; do
    bytes=$(awk -v n="\"$part\"" '$4 == n { print $2 }' /proc/mtd)
    blocks=$((blocks + 0x$bytes / 131072))
    pages=$((pages + (size + 2047) / 2048))
  done </kt/files/sections
  awk -v b="$blocks" -v p="$pages" 'BEGIN {
    erase = b * 0.002; program = p * (200e-6 + 2048 * 25e-9); read = p * (25e-6 + 2048 * 25e-9)
    printf "blocks %d\npages %d\nerase_s %.6f\nprogram_s %.6f\nread_s %.6f\nseconds %.6f\n", b, p, erase, program, read, erase + program + read
  }' >$R/physical
}

# Each section's bytes, for the comparison after nanddump.
extract_sections() {
  local part offset size
  while read -r part offset size; do
    tail -c +$((offset + 1)) /dev/shm/updateFW.bin | head -c "$size" >"/dev/shm/section.$part"
  done </kt/files/sections
}

# One timed `update -u` of the package in /dev/shm with HEADER as its
# header, from the same starting PTB; its report is $R/NAME.REP.
timed_update() {
  local name=$1 rep=$2 header=$3
  dd if="$header" of=/dev/shm/updateFW.bin bs=2048 count=1 conv=notrunc 2>/dev/null || kt_fail "header $name"
  # The same starting PTB every time, so that bld, bst and the device tree
  # are newer and written in every round.
  { flash_erase -q /dev/mtd2 0 0 && nandwrite -q -p /dev/mtd2 /kt/files/ptb.img; } || kt_fail "PTB reset"
  $B update $R/"$name.$rep" -u >$R/"$name.$rep.out" 2>$R/"$name.$rep.err"
  kt_check_eq "$name $rep status" 0 "$(value $R/"$name.$rep" status)"
}

guest_run() {
  local reps rep dev
  reps=$(cat /kt/files/reps)
  dev=/dev/mtd$(kt_mtdnum fs1)
  cp /kt/files/pkg.bin /dev/shm/updateFW.bin
  head -c 2048 /kt/files/pkg.bin >/tmp/unsealed.hdr
  extract_sections
  physical_limit
  # The AI partition is released beforehand, so that every round quiesces
  # the same way (one pass over the mount table and the detach command);
  # with it mounted, the tool waits 2 s for each sighting, as documented.
  { umount /mnt/nand4 && ubidetach -d 1 /dev/ubi_ctrl; } || kt_fail "releasing the AI partition"
  rep=1
  while [ "$rep" -le "$reps" ]; do
    $U $R/erase100.$rep -- flash_erase -q "$dev" 0 100 || kt_fail "erase100"
    if [ $((rep % 2)) -eq 0 ]; then
      timed_update sealed "$rep" /kt/files/sealed.hdr
    fi
    timed_update update "$rep" /tmp/unsealed.hdr
    mtdutils_work $R/mtdutils.$rep
    if [ $((rep % 2)) -eq 1 ]; then
      timed_update sealed "$rep" /kt/files/sealed.hdr
    fi
    rep=$((rep + 1))
  done
  tail -n 3 $R/update.1.err
}
