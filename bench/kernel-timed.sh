# Benchmark scenario of the real-kernel tier with a real chip's timings (run
# by bench/run through kernel-tier/run; not one of the tier's test scenarios).
# nandsim delays each operation as the datasheet of the Samsung K9F1G08U0B
# (1 Gbit SLC NAND, 2 KiB pages, 128 KiB erase blocks) gives it:
#   tR 25 us (page read, max)        access_delay=25
#   tPROG 200 us (page program, typ) programm_delay=200
#   tBERS 2 ms (block erase, typ)    erase_delay=2
#   tRC = tWC 25 ns (byte cycle)     input_cycle=25 (reads), output_cycle=25 (programs)
# Measures, BENCH_REPS times in turn (every time a whole process's wall
# time, from the same page-cache state: caches dropped and synced before it):
#  - erase100: 100 block erases with flash_erase (the delays act: >= 0.2 s);
#  - update:   a full `update -u` of six sections (bld, kernel, a 62 MiB root
#              file system, bst, device tree, ai) of the package built with
#              --no-seal, timed whole (wall) and by phase in-process
#              (kt-bench update, with its timeline in update.N.trace);
#  - sealed:   the same update of the same package sealed (its sections are
#              the same bytes; only the header differs), before or after the
#              unsealed one in turn;
#  - mtdutils: the same work done by a careful shell script with mtd-utils:
#              md5sum of the package, then for each written partition the
#              cache drop and sync the tool makes before and after each
#              section, flash_erase 0 0, nandwrite -p of its section, and
#              nanddump of the written length compared with kt-cmp (128 KiB
#              blocks, memcmp; bench/kt_cmp.cpp) against the section, copied
#              out of the package into /dev/shm for these rounds only;
#  - nodrop:   the same without the cache drops and syncs.
# The peer runs before ours in even rounds and after it in odd ones. The
# physical limit of the same work comes from the delays (physical file).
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
  cp "$KT_CMP" kt-cmp
  cp "$KT_CMP_TEST" kt-cmp-test
  cp "$KT_PEER" mtd-utils-peer.sh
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

# The work of `update -u` done with mtd-utils by bench/mtd-utils-peer.sh,
# with the cache drops and syncs when DROPS is 1; REPORT gets its wall time
# as one process (seconds) and the sums of its phases: md5_s, drops_s,
# erase_s, write_s and readback_s.
mtdutils_work() {
  local report=$1 drops=$2
  $U /tmp/peer.wall -- sh /kt/files/mtd-utils-peer.sh "$drops" /dev/shm/updateFW.bin /tmp/peer.sections \
    $U /kt/files/kt-cmp >/tmp/peer.phases || kt_fail "the mtd-utils peer"
  awk -v total="$(value /tmp/peer.wall seconds)" '{ s[$1] += $2 } END {
    printf "md5_s %.6f\ndrops_s %.6f\nerase_s %.6f\nwrite_s %.6f\nreadback_s %.6f\nseconds %.6f\n",
      s["md5"], s["drops"], s["erase"], s["write"], s["readback"], total }' /tmp/peer.phases >"$report"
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

# Each section's bytes, for the comparison after nanddump (in /dev/shm
# during the peer's rounds only, so that our cache drops never walk them).
extract_sections() {
  local part offset size
  while read -r part offset size; do
    tail -c +$((offset + 1)) /dev/shm/updateFW.bin | head -c "$size" >"/dev/shm/section.$part"
  done </kt/files/sections
}

# The same page-cache state before every timed run.
settle() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

# One timed `update -u` of the package in /dev/shm with HEADER as its
# header, from the same starting PTB; its reports are $R/NAME.REP (phases,
# in-process), $R/NAME.REP.trace (the timeline) and $R/NAME.REP.wall.
timed_update() {
  local name=$1 rep=$2 header=$3
  dd if="$header" of=/dev/shm/updateFW.bin bs=2048 count=1 conv=notrunc 2>/dev/null || kt_fail "header $name"
  # The same starting PTB every time, so that bld, bst and the device tree
  # are newer and written in every round.
  { flash_erase -q /dev/mtd2 0 0 && nandwrite -q -p /dev/mtd2 /kt/files/ptb.img; } || kt_fail "PTB reset"
  settle
  $U $R/"$name.$rep.wall" -- $B update $R/"$name.$rep" -u >$R/"$name.$rep.out" 2>$R/"$name.$rep.err"
  kt_check_eq "$name $rep status" 0 "$(value $R/"$name.$rep" status)"
}

# Both runs of the peer (with and without the cache drops), the section
# copies present only meanwhile.
peer_rounds() {
  local rep=$1
  extract_sections
  settle
  mtdutils_work "$R/mtdutils.$rep" 1
  settle
  mtdutils_work "$R/nodrop.$rep" 0
  rm -f /dev/shm/section.*
}

guest_run() {
  local reps rep dev
  reps=$(cat /kt/files/reps)
  dev=/dev/mtd$(kt_mtdnum fs1)
  # The peer's comparison fails on a changed last byte and on a short file.
  sh /kt/files/kt-cmp-test /kt/files/kt-cmp >$R/kt-cmp-test 2>&1 || kt_fail "kt-cmp: $(cat $R/kt-cmp-test)"
  cp /kt/files/pkg.bin /dev/shm/updateFW.bin
  head -c 2048 /kt/files/pkg.bin >/tmp/unsealed.hdr
  physical_limit
  local part offset size
  while read -r part offset size; do
    echo "$part /dev/mtd$(kt_mtdnum "$part") $offset $size"
  done </kt/files/sections >/tmp/peer.sections
  # The AI partition is released beforehand, so that every round quiesces
  # the same way (one pass over the mount table and the detach command);
  # with it mounted, the tool waits 2 s for each sighting, as documented.
  { umount /mnt/nand4 && ubidetach -d 1 /dev/ubi_ctrl; } || kt_fail "releasing the AI partition"
  rep=1
  while [ "$rep" -le "$reps" ]; do
    $U $R/erase100.$rep -- flash_erase -q "$dev" 0 100 || kt_fail "erase100"
    if [ $((rep % 2)) -eq 0 ]; then
      peer_rounds "$rep"
      timed_update sealed "$rep" /kt/files/sealed.hdr
    fi
    timed_update update "$rep" /tmp/unsealed.hdr
    if [ $((rep % 2)) -eq 1 ]; then
      timed_update sealed "$rep" /kt/files/sealed.hdr
      peer_rounds "$rep"
    fi
    rep=$((rep + 1))
  done
  tail -n 3 $R/update.1.err
}
