# shellcheck shell=bash
# Host side of the real-kernel tier: helpers for a scenario's host_prepare,
# which runs in the folder that becomes /kt/files in the guest.
# KT_MAKE_PTB and KT_MKUPFW name the host tools (see kernel-tier/run).

# kt_ptb [make-ptb arguments]: ptb.img, the PTB the guest writes to /dev/mtd2
# before the scenario starts (the tests' default table unless changed).
kt_ptb() { "$KT_MAKE_PTB" ptb.img "$@"; }

# The mkupfw that integrations/mender/upfw-artifact verifies packages with.
export MKUPFW=${MKUPFW:-$KT_MKUPFW}

# kt_mkupfw ARGS...: the package builder; its command line is kept in
# mkupfw.cmd. Unchecked unless KT_MKUPFW_CHECKED is set: the scenarios also
# make packages that the device is meant to refuse.
kt_mkupfw() {
  local rules=(--unchecked)
  [[ -n ${KT_MKUPFW_CHECKED:-} ]] && rules=()
  echo "mkupfw ${rules[*]:+${rules[*]} }$*" >mkupfw.cmd
  "$KT_MKUPFW" "${rules[@]}" "$@"
}

# kt_random FILE SIZE [SEED]: SIZE bytes that differ from section to section
# (a counter-mode stream from sha256sum, so nothing needs to be checked in).
kt_random() {
  local seed=${3:-$1} i=0
  : >"$1"
  while (($(stat -c %s "$1") < $2)); do
    printf '%s %d' "$seed" "$i" | sha256sum | head -c 64 | xxd -r -p >>"$1"
    i=$((i + 1))
  done
  truncate -s "$2" "$1"
}

# kt_bytes FILE SIZE: SIZE random bytes.
kt_bytes() { head -c "$2" /dev/urandom >"$1"; }

# kt_xor_byte FILE OFFSET MASK: the byte at OFFSET XORed with MASK (non-zero,
# so the byte always changes).
kt_xor_byte() {
  local value hex
  value=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf -v hex '%02x' $((value ^ $3))
  printf '%b' "\\x$hex" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# kt_corrupt PACKAGE SECTION OFFSET: one bit of PACKAGE flipped at OFFSET, or
# at the first byte after it where mkupfw --verify finds SECTION's digest
# changed: the package digest does not see every change, so the change is
# chosen to be one it is known to see. Prints where; fails when none of 64
# bytes is seen.
kt_corrupt() {
  local package=$1 section=$2 at=$3 end=$(($3 + 64)) report
  for ((; at < end; at++)); do
    kt_xor_byte "$package" "$at" 0x01
    report=$("$KT_MKUPFW" --verify "$package" --unchecked || true)
    if grep -q "^$section: .*digest differs" <<<"$report"; then
      echo "kt_corrupt: bit 0 of byte $at flipped, $section's digest differs"
      return 0
    fi
    kt_xor_byte "$package" "$at" 0x01
  done
  echo "kt_corrupt: no change of one bit at $3..$((end - 1)) is seen by $section's digest" >&2
  return 1
}

# kt_fdt FILE SIZE: a flattened device tree of SIZE bytes (format version
# 17): the header, an empty reservation map, an empty root node, no
# strings, then random bytes up to SIZE.
kt_fdt() {
  local be32=(0xd00dfeed "$2" 56 72 40 17 16 0 0 16 0 0 0 0 1 0 2 9)
  {
    printf '%08x' "${be32[@]}" | xxd -r -p
    head -c $(($2 - 72)) /dev/urandom
  } >"$1"
}

# kt_package PACKAGE [mkupfw --section arguments...]: the sections of a whole
# update (bld, ker, fs_cv, bst, tool, ai; files NAME.bin, sizes not page
# multiples, bld and bst newer than the default PTB records), then the
# package of them and any further sections given.
kt_package() {
  local package=$1
  shift
  [[ -e bld.bin ]] || kt_bytes bld.bin 200001
  [[ -e ker.bin ]] || kt_bytes ker.bin 1500003
  [[ -e fs.bin ]] || kt_bytes fs.bin 3000005
  [[ -e bst.bin ]] || kt_bytes bst.bin 70007
  [[ -e tool.bin ]] || kt_fdt tool.bin 3001
  [[ -e ai.bin ]] || kt_bytes ai.bin 1000009
  kt_mkupfw -o "$package" \
    --section bld=bld.bin,version=2.1.0.4,date=2022/6/1,addr=0x81000000,flag=0x11 \
    --section ker=ker.bin,version=31.7.0.90,date=2022/6/2,addr=0x80080000,flag=0x12 \
    --section fs_cv=fs.bin,version=31.7.0.90,date=2022/6/3,addr=0,flag=0x13 \
    --section bst=bst.bin,version=1.0.0.2,date=2022/6/4,addr=0x100,flag=0x14 \
    --section tool=tool.bin,version=1.0.0.0,date=2022/6/5 \
    --section ai=ai.bin,version=2.0.0.1,date=2022/6/6,addr=0x200,flag=0x16 "$@"
}

# --- the boot loader of a persistent device (kernel-tier/run) -----------------
# The disk a guest saved its chip to (kernel-tier/guest/lib.sh): erase block
# b of the chip with its OOB bytes at unit b (64 pages of 2048 + 64 bytes),
# the archive with the list of bad blocks at unit 2048.
KT_UNIT=$((64 * 2112))
KT_PTB_BLOCKS="24 25 26 27 28 29 30 31" # mtd2, 3 MiB into the chip

# kt_bad_blocks DISK: the chip's bad erase blocks saved on the disk (tar
# stops reading at the end of its archive, which ends the reading of the
# disk early).
kt_bad_blocks() { { tail -c +$((2048 * KT_UNIT + 1)) "$1" || true; } | tar -xOf - badblocks; }

# kt_saved_ptb DISK FILE: the 40960 bytes of the table in the first good
# block of mtd2 (the data of its first 20 pages); fails when mtd2 has none.
kt_saved_ptb() {
  local bad block page
  bad=$(kt_bad_blocks "$1") || return 1
  for block in $KT_PTB_BLOCKS; do
    grep -qx "$block" <<<"$bad" && continue
    : >"$2"
    for page in $(seq 0 19); do
      tail -c +$((block * KT_UNIT + page * 2112 + 1)) "$1" | head -c 2048 >>"$2"
    done
    return 0
  done
  echo "mtd2 has no good block" >&2
  return 1
}

# kt_boot_word DISK: what the board's boot loader does with the saved chip:
# the PTB's magic and checksum (CRC-32 of bytes 8..40959, taken from gzip's
# trailer) checked, then the ubi.mtd= word of its command line, which names
# the slot to boot. Fails with the reason on stderr when the board would not
# boot.
kt_boot_word() {
  local table stored computed cmdline word
  table=$(mktemp)
  kt_saved_ptb "$1" "$table" || { rm -f "$table"; return 1; }
  stored=$(od -An -tx4 -j4 -N4 "$table" | tr -d ' ')
  computed=$(tail -c +9 "$table" | gzip -c | tail -c 8 | od -An -tx4 -N4 | tr -d ' ')
  if [[ $(od -An -tx4 -N4 "$table" | tr -d ' ') != 524f4e47 ]]; then
    echo "no PTB magic in the first good block of mtd2" >&2
  elif [[ $stored != "$computed" ]]; then
    echo "PTB checksum 0x$stored, the table's is 0x$computed" >&2
  else
    cmdline=$(tail -c +3266 "$table" | head -c 256 | tr '\0' '\n' | head -n 1)
    word=$(grep -o 'ubi\.mtd=[^ ]*' <<<"$cmdline" | head -n 1) || true
    [[ -n $word ]] || echo "the PTB command line names no slot: $cmdline" >&2
  fi
  rm -f "$table"
  [[ -n ${word:-} ]] && echo "$word"
}
