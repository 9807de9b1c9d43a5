# shellcheck shell=dash
# Guest side of the real-kernel tier: the device set-up every scenario
# starts from and the checks scenarios are written with. POSIX sh (busybox
# ash) and architecture-neutral: it only names kernel modules, never a CPU.
#
# A scenario file (/kt/scenario.sh) sets, for host and guest alike:
#   kt_cmdline   the slot word on the kernel command line ("ubi.mtd=fs1")
#   kt_nandsim   extra nandsim parameters (badblocks=, weakpages=, ...)
#   kt_chip      "small" for a small-page chip (32 MiB, 512-byte pages, 16 KiB
#                erase blocks, KT_MTDPARTS_SMALL) without the AI partition's
#                UBI; the default is the 256 MiB chip of 128 KiB blocks
# and defines guest_run, which uses the kt_* helpers below. Files that the
# host prepared for it are in /kt/files.
#
# A scenario with kt_persistent=1 may end a boot's guest_run with kt_reboot:
# the device (every partition with its OOB bytes, the bad blocks, the data
# store $KT_KEEP) is saved to the disk $KT_DISK, the host boots the slot the
# PTB names, and the next boot restores the device before anything else.
# guest_run runs on every boot; KT_BOOT is the boot's number (1, 2, ...).
# A function guest_restored, when the scenario has one, runs right after the
# restore, before UBI attaches the AI partition.

KT_FILES=/kt/files
# shellcheck disable=SC2034 # KT_SCENARIOS, KT_TTY: for the scenarios
KT_SCENARIOS=/kt/scenarios
KT_RESULTS=/results
# shellcheck disable=SC2034
KT_TTY=/dev/ttyS2 # a terminal, as the device's console is; the host keeps its output
KT_FAILS=0
KT_MODULES=/lib/modules/$(uname -r)
KT_BOOT=$(sed -n 's/.* kt\.boot=\([0-9]*\).*/\1/p' /proc/cmdline)
KT_BOOT=${KT_BOOT:-1}

# 17 partitions on the 256 MiB chip; ptb is mtd2, ai mtd9, raw mtd16.
KT_MTDPARTS='NAND 256MiB 3,3V 8-bit:1m(bst),2m(bld),1m(ptb),1m(atf),1m(pba),8m(ker1),1m(sec),8m(ker2),64m(fs2),16m(ai),1m(dsp),64m(fs1),1m(cfg),1m(oem),1m(rsd),1m(cfg2),-(raw)'
KT_NAND_ID=0xec,0xda,0x10,0x95
# The small-page chip: ptb is chip blocks 32..95.
KT_MTDPARTS_SMALL='NAND 32MiB 3,3V 8-bit:256k(bst),256k(bld),1m(ptb),256k(atf),256k(pba),2m(ker1),256k(sec),2m(ker2),8m(fs2),4m(ai),256k(dsp),8m(fs1),256k(cfg),256k(oem),256k(rsd),256k(cfg2),-(raw)'
KT_NAND_ID_SMALL=0xec,0x75

kt_die() {
  echo "SETUP FAILED: $*"
  exit 2
}

kt_insmod() { # module path below /lib/modules/<release>, parameters...
  local module=$1
  shift
  insmod "$KT_MODULES/$module" "$@" || kt_die "insmod $module $*"
}

# The MTD number of partition NAME in /proc/mtd ("mtd9" -> 9).
kt_mtdnum() {
  awk -v name="\"$1\"" '$4 == name { sub(/^mtd/, "", $1); sub(/:$/, "", $1); print $1; exit }' /proc/mtd
}

# The fresh device: nandsim with the named partitions, the PTB image the host
# prepared (if any) on /dev/mtd2, UBI device 1 on ai mounted at /mnt/nand4.
kt_setup_device() {
  local parts=$KT_MTDPARTS id=$KT_NAND_ID
  if [ "${kt_chip:-}" = small ]; then parts=$KT_MTDPARTS_SMALL id=$KT_NAND_ID_SMALL; fi
  kt_insmod kernel/drivers/mtd/mtd.ko
  kt_insmod extra/cmdlinepart.ko "mtdparts=\"$parts\""
  kt_insmod kernel/lib/bch.ko
  kt_insmod kernel/drivers/mtd/nand/nandcore.ko
  kt_insmod kernel/drivers/mtd/nand/raw/nand.ko
  local nandsim_params=${kt_nandsim:-}
  if [ "$KT_BOOT" != 1 ]; then
    nandsim_params=$(kt_restored_nandsim_params) || kt_die "no saved device to restore"
  fi
  # shellcheck disable=SC2086 # the parameters are words
  kt_insmod kernel/drivers/mtd/nand/raw/nandsim.ko id_bytes=$id $nandsim_params
  [ "$(kt_mtdnum ptb)" = 2 ] || kt_die "ptb is not mtd2: $(cat /proc/mtd)"
  [ "$(grep -c '^mtd' /proc/mtd)" = 17 ] || kt_die "not 17 partitions: $(cat /proc/mtd)"
  if [ "$KT_BOOT" != 1 ]; then
    kt_restore_device
    # The scenario's look at the restored chip, before UBI touches it.
    if command -v guest_restored >/dev/null; then guest_restored; fi
  elif [ -e $KT_FILES/ptb.img ]; then
    nandwrite -q -p /dev/mtd2 $KT_FILES/ptb.img || kt_die "nandwrite ptb.img"
  fi
  [ "${kt_chip:-}" != small ] || return 0
  # UBI is loaded without parameters: "ubi.mtd=fs1" on the kernel command
  # line is UBI's own parameter too, and only ai is to be attached.
  kt_insmod kernel/drivers/mtd/ubi/ubi.ko
  ubiattach /dev/ubi_ctrl -m "$(kt_mtdnum ai)" -d 1 || kt_die "ubiattach ai"
  [ "$KT_BOOT" != 1 ] || ubimkvol /dev/ubi1 -N ai -m || kt_die "ubimkvol ai"
  kt_insmod kernel/lib/crc16.ko
  kt_insmod kernel/lib/zstd/zstd_compress.ko
  kt_insmod kernel/crypto/zstd.ko
  kt_insmod kernel/fs/ubifs/ubifs.ko
  mount -t ubifs ubi1:ai /mnt/nand4 || kt_die "mount ubi1:ai"
  [ "$KT_BOOT" != 1 ] || echo "AI data" >/mnt/nand4/model.bin
  sync
}

# --- the persistent device -------------------------------------------------------
# The disk, in units of one erase block with its OOB bytes (64 pages of 2048
# + 64 bytes): erase block b of the chip at unit b, raw pages each followed
# by its OOB bytes (0xFF for a bad block; nand-image); at unit 2048 a tar archive
# of badblocks (the chip's erase blocks with a bad-block marker on flash, one
# number a line, those set at load and those marked since, as the next boot's
# scan finds them) and keep.tar (the data store: the client's
# store below /data and the outcome log's /mnt/nand).
KT_DISK=/dev/vda
KT_UNIT=135168
# shellcheck disable=SC2034 # for the scenarios
KT_BLOCK=131072
KT_CHIP_BLOCKS=2048
KT_KEEP="data mnt/nand"
KT_SAVED=/tmp/kt-saved

kt_reboot() { : >/tmp/kt-reboot; } # at the end of guest_run: reboot the device

# kt_first_block N: the chip erase block where /dev/mtdN starts.
kt_first_block() { echo $(($(cat "/sys/class/mtd/mtd$1/offset") / $(cat "/sys/class/mtd/mtd$1/erasesize"))); }

# kt_bad_blocks N: the bad erase blocks of /dev/mtdN, numbered in the chip.
kt_bad_blocks() {
  mtdinfo -M /dev/mtd"$1" | awk -v first="$(kt_first_block "$1")" '
    /^Eraseblock map:/ { map = 1; next }
    map { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+:$/ && $(i + 2) == "BAD") print first + substr($i, 1, length($i) - 1) }'
}

kt_chip_bad_blocks() { for n in $(seq 0 16); do kt_bad_blocks "$n"; done; }

# kt_marked_blocks N: the erase blocks of /dev/mtdN, numbered in the chip,
# whose bad-block marker is on flash: what the next boot's scan (and the
# boot loader) finds bad. The kernel's in-memory table (kt_bad_blocks) also
# holds a block whose marking failed until then.
kt_marked_blocks() {
  local first b
  first=$(kt_first_block "$1")
  nand-image marked "/dev/mtd$1" >/tmp/kt-marked || return 1
  while read -r b; do echo $((first + b)); done </tmp/kt-marked
}

kt_chip_marked_blocks() { for n in $(seq 0 16); do kt_marked_blocks "$n" || return 1; done; }

# The disk's driver (virtio over PCI), and the disk.
kt_load_modules_disk() {
  local m i=0
  for m in virtio/virtio_ring virtio/virtio virtio/virtio_pci_legacy_dev virtio/virtio_pci_modern_dev \
    virtio/virtio_pci block/virtio_blk; do
    [ -e "$KT_MODULES/kernel/drivers/$m.ko" ] && kt_insmod "kernel/drivers/$m.ko"
  done
  while [ ! -b $KT_DISK ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  [ -b $KT_DISK ] || kt_die "no disk $KT_DISK"
}

# kt_save_device: the AI partition unmounted and detached, then every
# partition, the bad blocks and the data store onto the disk.
kt_save_device() {
  if grep -q ' /mnt/nand4 ' /proc/mounts; then umount /mnt/nand4 || kt_die "umount /mnt/nand4"; fi
  if [ -e /sys/class/ubi/ubi1 ]; then ubidetach -d 1 || kt_die "ubidetach ai"; fi
  [ -b $KT_DISK ] || kt_load_modules_disk
  rm -rf $KT_SAVED
  mkdir -p $KT_SAVED
  for n in $(seq 0 16); do
    nand-image save "/dev/mtd$n" $KT_DISK $(($(kt_first_block "$n") * KT_UNIT)) || kt_die "saving mtd$n"
  done
  kt_chip_marked_blocks >$KT_SAVED/badblocks || kt_die "reading the bad-block markers"
  local keep="" dir
  for dir in $KT_KEEP; do [ -e "/$dir" ] && keep="$keep $dir"; done
  # shellcheck disable=SC2086 # the folders are words
  tar -cf $KT_SAVED/keep.tar -C / $keep || kt_die "tar of the data store"
  (
    set -o pipefail
    tar -cf - -C $KT_SAVED badblocks keep.tar | dd of=$KT_DISK bs=$KT_UNIT seek=$KT_CHIP_BLOCKS 2>/dev/null
  ) || kt_die "saving the bad blocks and the data store"
  sync
  echo "saved: 17 partitions, bad blocks: $(tr '\n' ' ' <$KT_SAVED/badblocks)"
}

# The archive behind the chip on the disk, unpacked into $KT_SAVED.
kt_read_saved() {
  [ -d $KT_SAVED ] && return
  kt_load_modules_disk
  mkdir -p $KT_SAVED
  dd if=$KT_DISK bs=$KT_UNIT skip=$KT_CHIP_BLOCKS 2>/dev/null | tar -xf - -C $KT_SAVED ||
    kt_die "no saved device on $KT_DISK"
}

# The scenario's nandsim parameters with the saved bad blocks in place of
# its own badblocks=.
kt_restored_nandsim_params() {
  kt_read_saved >&2
  local params="" word
  for word in $kt_nandsim; do
    case $word in badblocks=*) ;; *) params="$params $word" ;; esac
  done
  [ -s $KT_SAVED/badblocks ] && params="$params badblocks=$(tr '\n' , <$KT_SAVED/badblocks | sed 's/,$//')"
  echo "$params"
}

# kt_restore_device: every partition written back raw with its OOB bytes
# (bad blocks, which nandsim already has, skipped; erased pages left alone),
# then the data store.
kt_restore_device() {
  local n
  for n in $(seq 0 16); do
    nand-image restore "/dev/mtd$n" $KT_DISK $(($(kt_first_block "$n") * KT_UNIT)) || kt_die "restoring mtd$n"
  done
  tar -xf $KT_SAVED/keep.tar -C / || kt_die "restoring the data store"
  echo "restored boot $KT_BOOT: 17 partitions, bad blocks: $(tr '\n' ' ' <$KT_SAVED/badblocks)"
}

# --- running the tool ------------------------------------------------------------

# kt_run NAME ARGS...: runs the tool with stdout, stderr and status in
# /results/NAME.{out,err,status}.
kt_run() {
  local name=$1 start
  shift
  start=$(cut -d' ' -f1 /proc/uptime)
  update "$@" >"$KT_RESULTS/$name.out" 2>"$KT_RESULTS/$name.err"
  echo $? >"$KT_RESULTS/$name.status"
  echo "ran: update $* -> status $(cat "$KT_RESULTS/$name.status")" \
    "($(awk -v s="$start" '{ printf "%.1f", $1 - s }' /proc/uptime) s)"
}

# --- checks ----------------------------------------------------------------------

kt_fail() {
  echo "FAIL: $*"
  KT_FAILS=$((KT_FAILS + 1))
}
kt_ok() { echo "ok: $*"; }

kt_check_eq() { # what expected actual
  if [ "$2" = "$3" ]; then kt_ok "$1"; else kt_fail "$1: expected [$2], got [$3]"; fi
}

kt_check_status() { # NAME expected-status
  kt_check_eq "$1 status" "$2" "$(cat "$KT_RESULTS/$1.status")"
}

# kt_expect FILE: FILE (a results file such as name.out) holds exactly the
# bytes on standard input.
kt_expect() {
  cat >/tmp/kt_expected
  if cmp -s /tmp/kt_expected "$KT_RESULTS/$1"; then
    kt_ok "$1 byte-exact"
  else
    kt_fail "$1 differs from the expected text:"
    diff /tmp/kt_expected "$KT_RESULTS/$1" | sed 's/^/    /'
  fi
}

# kt_expect_printf FILE FORMAT ARGS...: the same, with the expected text given
# as printf arguments (for trailing blanks and tabs). No pipeline: ash runs a
# pipeline's last command in a subshell, which would lose a failure's count.
kt_expect_printf() {
  local file=$1
  shift
  # shellcheck disable=SC2059 # the format is the argument
  printf "$@" >/tmp/kt_expected_text
  kt_expect "$file" </tmp/kt_expected_text
}

# kt_hex FILE OFFSET LENGTH: the bytes as lower-case hex without blanks.
kt_hex() { xxd -p -s "$2" -l "$3" "$1" | tr -d '\n'; }

kt_check_hex() { # what FILE OFFSET expected-hex
  kt_check_eq "$1 (bytes $3..$(($3 + ${#4} / 2 - 1)))" "$4" "$(kt_hex "$2" "$3" $((${#4} / 2)))"
}

# kt_changed_ranges A B: the byte ranges (first-last, 0-based) in which two
# files of equal size differ, space separated.
kt_changed_ranges() {
  cmp -l "$1" "$2" | awk '
    { o = $1 - 1
      if (o == last + 1) { last = o } else { if (have) printf "%d-%d ", first, last; first = o; last = o; have = 1 } }
    END { if (have) printf "%d-%d", first, last }'
}

# kt_check_only_changed WHAT A B "FIRST-LAST ...": every byte in which the
# files differ lies in one of the ranges (0-based, inclusive).
kt_check_only_changed() {
  local outside
  outside=$(cmp -l "$2" "$3" | awk -v allowed="$4" '
    BEGIN { n = split(allowed, r, " "); for (i = 1; i <= n; i++) { split(r[i], p, "-"); lo[i] = p[1]; hi[i] = p[2] } }
    { o = $1 - 1; ok = 0; for (i = 1; i <= n; i++) if (o >= lo[i] && o <= hi[i]) ok = 1; if (!ok) printf "%d ", o }' |
    head -c 300)
  if [ -z "$outside" ]; then
    kt_ok "$1: nothing changed outside $4"
  else
    kt_fail "$1: bytes changed outside $4: $outside"
  fi
}

# kt_text_hex TEXT SIZE: a text field's bytes as hex, NUL-padded to SIZE
# (a text of SIZE bytes or more fills it without a terminator).
kt_text_hex() {
  { printf '%s' "$1" | head -c "$2"; head -c "$2" /dev/zero; } | head -c "$2" | xxd -p | tr -d '\n'
}

# kt_check_ff WHAT FILE OFFSET LENGTH: the range holds only 0xFF bytes.
kt_check_ff() {
  local other
  other=$(dd if="$2" bs=2048 skip=$(($3 / 2048)) count=$(($4 / 2048)) 2>/dev/null | tr -d '\377' | wc -c)
  kt_check_eq "$1: only 0xFF in $3..$(($3 + $4 - 1))" 0 "$other"
}

# kt_check_ff_at WHAT FILE OFFSET LENGTH: the same for any byte range.
kt_check_ff_at() {
  local other
  other=$(tail -c +$(($3 + 1)) "$2" | head -c "$4" | tr -d '\377' | wc -c)
  kt_check_eq "$1: only 0xFF in $3..$(($3 + $4 - 1))" 0 "$other"
}

# kt_le32 NUMBER: the four bytes of a little-endian u32, as hex.
kt_le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }

# kt_mtdsize NAME: the partition's size in bytes, from /proc/mtd.
kt_mtdsize() { printf '%d' "0x$(awk -v name="\"$1\"" '$4 == name { print $2; exit }' /proc/mtd)"; }

# kt_check_partition NAME SECTION [whole]: the partition read back (bad
# blocks skipped) starts with the section, then 0xFF: up to the end of the
# erase block after the section's last one, or with "whole" up to the end of
# the partition.
kt_check_partition() {
  local size total
  size=$(stat -c %s "$2")
  total=$(kt_mtdsize "$1")
  if [ "${3:-}" != whole ] && [ $((size / 131072 * 131072 + 262144)) -lt "$total" ]; then
    total=$((size / 131072 * 131072 + 262144))
    kt_dump_mtd "$1" /tmp/part.bin "$total"
  else
    kt_dump_mtd "$1" /tmp/part.bin
  fi
  total=$(stat -c %s /tmp/part.bin)
  if cmp -s -n "$size" "$2" /tmp/part.bin; then
    kt_ok "$1 holds ${2##*/} ($size bytes)"
  else
    kt_fail "$1 does not hold ${2##*/}: $(cmp -n "$size" "$2" /tmp/part.bin 2>&1)"
  fi
  kt_check_ff_at "$1 behind the section" /tmp/part.bin "$size" $((total - size))
  rm -f /tmp/part.bin
}

# kt_check_record WHAT PTB INDEX CRC VER DATE LEN ADDR FLAG: PartitionEntry
# INDEX (at 64 + 28 x INDEX) holds these words and the record magic.
kt_check_record() {
  kt_check_hex "$1 record $3" "$2" $((64 + 28 * $3)) \
    "$(kt_le32 "$4")$(kt_le32 "$5")$(kt_le32 "$6")$(kt_le32 "$7")$(kt_le32 "$8")$(kt_le32 "$9")e6df3287"
}

# kt_crc_hex FILE: the PTB checksum that a table in FILE must carry (CRC-32 of
# bytes 8..40959), as eight lower-case hex digits.
# (head and tail rather than dd with 8-byte blocks: 10000 system calls cost
# most of a second in an emulated arm64 guest.)
kt_crc_hex() { head -c 40960 "$1" | tail -c +9 | crc32; }

# kt_dump_mtd NAME FILE [LENGTH]: nanddump of partition NAME (bad blocks
# skipped, no OOB), the whole partition or its first LENGTH bytes.
kt_dump_mtd() {
  local dev
  dev=/dev/mtd$(kt_mtdnum "$1")
  if [ -n "${3:-}" ]; then
    nanddump -q -l "$3" -f "$2" "$dev"
  else
    nanddump -q -f "$2" "$dev"
  fi
}

# kt_dump_ptb FILE: the first good erase block of /dev/mtd2.
kt_dump_ptb() { nanddump -q -l 131072 -f "$1" /dev/mtd2; }

# kt_check_ptb_crc FILE: the header's crc32 (bytes 4..7, little-endian) is the
# CRC-32 of bytes 8..40959, computed here by busybox.
kt_check_ptb_crc() {
  local stored computed
  stored=$(xxd -p -s 4 -l 4 "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
  computed=$(kt_crc_hex "$1")
  kt_check_eq "PTB header crc32" "$computed" "$stored"
}

# kt_check_ai_released: after an update the AI partition is unmounted and
# its UBI device detached.
kt_check_ai_released() {
  if grep -q nand4 /proc/mounts; then kt_fail "the AI partition is still mounted"; else kt_ok "AI unmounted"; fi
  if [ -e /sys/class/ubi/ubi1 ]; then kt_fail "UBI device 1 still attached"; else kt_ok "UBI device 1 detached"; fi
}

# kt_check_failed_update NAME INDEX CODE MESSAGE: after a failed update, the
# PTB (read again into /tmp/ptb1.bin) still holds partition NAME's record
# INDEX as /tmp/ptb0.bin did and the command line is not switched (slot digit
# at 3289 still '1'); /mnt/nand/upfw.log holds CODE and MESSAGE.
kt_check_failed_update() {
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_hex "$1 record unchanged" /tmp/ptb1.bin $((64 + 28 * $2)) "$(kt_hex /tmp/ptb0.bin $((64 + 28 * $2)) 28)"
  kt_check_hex "cmdline not switched" /tmp/ptb1.bin 3289 31
  cp /mnt/nand/upfw.log /tmp/log.bin
  kt_check_hex "upfw.log code" /tmp/log.bin 0 "$(kt_text_hex "$3
" 256)"
  kt_check_hex "upfw.log message" /tmp/log.bin 256 "$(kt_text_hex "$4
" 256)"
}

# --- checks of a whole update ------------------------------------------------------

# kt_check_line WHAT FILE LINE: the results file FILE (name.out) has the
# whole line LINE.
kt_check_line() {
  if grep -qxF "$3" "$KT_RESULTS/$2"; then kt_ok "$1"; else kt_fail "$1: no line [$3] in $2"; fi
}

# kt_check_current NAME SLOT: the run NAME found root file system SLOT running.
kt_check_current() { kt_check_line "$1: current is fs$2" "$1.out" "  current is fs$2 "; }

# kt_check_sections NAME "PARTITION ...": the partitions the run NAME
# announced ("Update ... partition:"), in order, blank-separated.
kt_check_sections() {
  kt_check_eq "$1: sections in order" "$2" \
    "$(sed -n 's/^Update \(.*\) partition:$/\1/p' "$KT_RESULTS/$1.out" | tr '\n' ' ' | sed 's/ $//')"
}

# kt_check_cmdline NAME PTB SLOT: the table's command line is the standard
# one with the slot word of root file system SLOT.
kt_check_cmdline() {
  kt_check_hex "$1 cmdline" "$2" 3265 \
    "$(kt_text_hex "console=ttyS0 ubi.mtd=fs$3 root=ubi0:rootfs rootfstype=ubifs" 256)"
}

# kt_record_range INDEX: the bytes of PartitionEntry INDEX in the table, as
# kt_check_only_changed takes them.
kt_record_range() { echo "$((64 + 28 * $1))-$((64 + 28 * $1 + 27))"; }

# kt_check_outcome_log CODE MESSAGE: /mnt/nand/upfw.log holds exactly its two
# 256-byte records, the line CODE and the line MESSAGE.
kt_check_outcome_log() {
  cp /mnt/nand/upfw.log /tmp/log.bin
  kt_check_eq "upfw.log size" 512 "$(stat -c %s /tmp/log.bin)"
  kt_check_hex "upfw.log code record" /tmp/log.bin 0 "$(kt_text_hex "$1
" 256)"
  kt_check_hex "upfw.log message record" /tmp/log.bin 256 "$(kt_text_hex "$2
" 256)"
}

# kt_check_full_update NAME BEFORE AFTER CRC SLOT: the run NAME wrote the
# host's standard package (kt_package, CRC its checksum) with root file
# system SLOT (1 or 2) running; BEFORE and AFTER are the PTB blocks around
# it. bld, bst, ai and the other slot's kernel and root file system hold
# their sections, the running slot's are as the device started (erased);
# the five records, the device tree and the command line naming the other
# slot are in the table, nothing else of it changed, its checksum holds; the
# outcome log says success and the AI partition is released.
kt_check_full_update() {
  local name=$1 before=$2 after=$3 crc=$4 slot=$5 other ker fs tree
  if [ "$slot" = 1 ]; then other=2 ker=7 fs=8; else other=1 ker=5 fs=11; fi
  kt_check_current "$name" "$slot"
  kt_check_sections "$name" "bld ker$other fs$other bst  ai"
  kt_check_partition bld $KT_FILES/bld.bin
  kt_check_partition "ker$other" $KT_FILES/ker.bin
  kt_check_partition "fs$other" $KT_FILES/fs.bin
  kt_check_partition bst $KT_FILES/bst.bin
  kt_check_partition ai $KT_FILES/ai.bin
  kt_check_partition "ker$slot" /dev/null
  kt_check_partition "fs$slot" /dev/null
  kt_check_record "$name" "$after" 1 "0x$crc" 0x02010004 0x07E60601 200001 0x81000000 0x11
  kt_check_record "$name" "$after" "$ker" "0x$crc" 0x1F07005A 0x07E60602 1500003 0x80080000 0x12
  kt_check_record "$name" "$after" "$fs" "0x$crc" 0x1F07005A 0x07E60603 3000005 0 0x13
  kt_check_record "$name" "$after" 0 "0x$crc" 0x01000002 0x07E60604 70007 0x100 0x14
  kt_check_record "$name" "$after" 9 "0x$crc" 0x02000001 0x07E60606 1000009 0x200 0x16
  kt_check_hex "$name device tree" "$after" 6208 "$(xxd -p $KT_FILES/tool.bin | tr -d '\n')"
  kt_check_cmdline "$name" "$after" "$other"
  # Records 0 and 1, the kernel's, the root file system's and ai's, the
  # device tree, the slot digit (3265 + 24) and the checksum; nothing else.
  tree=$(stat -c %s $KT_FILES/tool.bin)
  kt_check_only_changed "$name PTB" "$before" "$after" \
    "4-7 64-119 $(kt_record_range "$ker") $(kt_record_range "$fs") $(kt_record_range 9) 3289-3289 6208-$((6208 + tree - 1))"
  kt_check_ptb_crc "$after"
  kt_check_outcome_log 0 'update success!'
  kt_check_ai_released
}

# --- main ------------------------------------------------------------------------

kt_main() {
  # shellcheck source=/dev/null # the scenario of this boot, one of kernel-tier/scenarios
  . /kt/scenario.sh
  (kt_setup_device) >$KT_RESULTS/setup.log 2>&1 || {
    echo 2 >$KT_RESULTS/status
    kt_report
    return
  }
  (
    guest_run
    [ "$KT_FAILS" = 0 ]
  ) >$KT_RESULTS/scenario.log 2>&1
  echo $? >$KT_RESULTS/status
  if [ -e /tmp/kt-reboot ] && [ "$(cat $KT_RESULTS/status)" = 0 ]; then
    if (kt_save_device) >$KT_RESULTS/save.log 2>&1; then
      : >$KT_RESULTS/reboot
    else
      echo 2 >$KT_RESULTS/status
    fi
  fi
  kt_report
}

# Hands /results to the host as one framed base64 block on /dev/ttyS1.
kt_report() {
  dmesg >$KT_RESULTS/dmesg
  {
    echo "==KT-RESULTS-BEGIN=="
    tar -cf - -C $KT_RESULTS . | base64
    echo "==KT-RESULTS-END=="
  } >/dev/ttyS1
  sync
}
