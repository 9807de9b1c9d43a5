#!/bin/sh
# The honest peer of the timed benchmark (bench/kernel-timed.sh): the work of
# `update -u` as a careful shell script would do it with mtd-utils, run in
# the guest as one process:
#   mtd-utils-peer.sh DROPS PACKAGE SECTIONS RUSAGE CMP
# md5sum of PACKAGE, then for each line "PART DEVICE OFFSET SIZE" of
# SECTIONS: (with DROPS 1) the cache drop and sync the tool makes before a
# section, flash_erase of the whole partition, nandwrite -p of the section
# out of the package, nanddump of the written length compared in large
# blocks with CMP against /dev/shm/section.PART, and (with DROPS 1) the cache
# drop and sync after it. Each step is timed by RUSAGE; standard output gets
# one "PHASE SECONDS" line per step (md5, drops, erase, write, readback).
# Exits 1 at the first step that fails.
set -eu
drops=$1 package=$2 sections=$3 rusage=$4 cmp_tool=$5
seconds() { awk '$1 == "seconds" { print $2; exit }' /tmp/peer.t; }
# step PHASE COMMAND...: runs the command timed, prints its phase line.
step() {
  phase=$1
  shift
  "$rusage" /tmp/peer.t -- "$@" || { echo "peer: $phase failed: $*" >&2; exit 1; }
  echo "$phase $(seconds)"
}
drop() { step drops sh -c 'echo 3 >/proc/sys/vm/drop_caches; sync'; }

step md5 sh -c "md5sum $package >/dev/null"
while read -r part dev offset size; do
  [ "$drops" = 1 ] && drop
  step erase flash_erase -q "$dev" 0 0
  step write nandwrite -q -p --input-skip="$offset" --input-size="$size" "$dev" "$package"
  step readback sh -c "nanddump -q -l $size -f /tmp/back.bin $dev && $cmp_tool /tmp/back.bin /dev/shm/section.$part && rm /tmp/back.bin"
  [ "$drops" = 1 ] && drop
done <"$sections"
exit 0
