# shellcheck shell=sh disable=SC2034 # the settings are read by kernel-tier/run and the guest
# A PTB on a small-page chip (512-byte pages, 16 KiB erase blocks: the table
# spans /dev/mtd2's blocks 0..2) whose second block is worn (nandsim
# weakblocks: chip block 33 fails its first erase). The setter's store
# retires block 1 and block 0 before it, and stores the whole span from block
# 2 on, where the boot loader looks (the first block without a bad-block
# marker on flash); a second setter finds it there.
kt_cmdline=ubi.mtd=fs1
kt_chip=small
kt_nandsim=weakblocks=33:0

host_prepare() { kt_ptb; }

# check_home BOOTDELAY: the blocks carrying a marker on flash are chip blocks
# 32 and 33, and the 40960 bytes from the first good block on are a valid
# table with the boot delay given.
check_home() {
  kt_check_eq "marked PTB blocks" "32 33" "$(kt_marked_blocks 2 | tr '\n' ' ' | sed 's/ $//')"
  nanddump -q -l 40960 -f /tmp/home.bin /dev/mtd2
  kt_check_ptb_crc /tmp/home.bin
  kt_check_hex "PTB magic" /tmp/home.bin 0 474e4f52
  kt_check_hex "bootdelay" /tmp/home.bin 3200 "$1"
}

guest_run() {
  kt_run set -D 7
  kt_check_status set 0
  nanddump -q -l 40960 -f /tmp/home.bin /dev/mtd2
  kt_expect_printf set.out 'fdt is in the PTB block \nThe header crc32 is 0x%s \n' "$(kt_crc_hex /tmp/home.bin)"
  kt_expect set.err <<'ERR'
PTB MEMERASE: Input/output error
PTB block 0x00004000 failed and is marked bad.
PTB block 0x00000000 is marked bad to move the table past block 0x00004000.
ERR
  check_home 07
  kt_run again -D 8
  kt_check_status again 0
  kt_check_eq "again.err" "" "$(cat "$KT_RESULTS/again.err")"
  check_home 08
}
