# shellcheck shell=sh disable=SC2034 # the settings are read by kernel-tier/run and the guest
# A PTB block whose first page fails to program (nandsim weakpages: chip page
# 1536, /dev/mtd2's first page, from its second program on; the first is the
# set-up's table): the setter's store fails there, and so does the bad-block
# marker's program into that page's spare area. nandsim programs a weak page
# before it reports the failure, so the marker is on flash: read back raw, it
# retires the block and the table goes to block 1. After a reboot (the chip
# reloaded from its saved image, bad blocks taken from the markers on flash,
# as the kernel's scan takes them) block 0 reads bad and the boot loader's
# first good block holds the table.
kt_cmdline=ubi.mtd=fs1
kt_nandsim=weakpages=1536:1
kt_persistent=1

host_prepare() { kt_ptb; }

# check_home: /dev/mtd2's block 0 is bad, block 1 is the first good block
# and holds a valid table with the boot delay given.
check_home() {
  kt_check_eq "boot $KT_BOOT: bad PTB blocks" 24 "$(kt_bad_blocks 2 | tr '\n' ' ' | sed 's/ $//')"
  kt_dump_ptb /tmp/home.bin
  nanddump -q --bb=dumpbad -s 131072 -l 131072 -f /tmp/block1.bin /dev/mtd2
  kt_check_eq "boot $KT_BOOT: the first good block is block 1" "$(md5sum </tmp/block1.bin)" \
    "$(md5sum </tmp/home.bin)"
  kt_check_ptb_crc /tmp/home.bin
  kt_check_hex "boot $KT_BOOT: PTB magic" /tmp/home.bin 0 474e4f52
  kt_check_hex "boot $KT_BOOT: bootdelay" /tmp/home.bin 3200 "$1"
}

guest_run() {
  case $KT_BOOT in
  1)
    kt_run set -D 7
    kt_check_status set 0
    kt_expect set.err <<'ERR'
pwrite PTB: Input/output error
PTB MEMSETBADBLOCK: Input/output error
PTB block 0x00000000 failed and is marked bad.
ERR
    kt_check_eq "the marker of block 0 is on flash" 24 "$(kt_marked_blocks 2 | tr '\n' ' ' | sed 's/ $//')"
    check_home 07
    kt_reboot
    ;;
  2)
    check_home 07
    kt_run set -D 8
    kt_check_status set 0
    kt_check_eq "boot 2: set.err" "" "$(cat "$KT_RESULTS/set.err")"
    check_home 08
    ;;
  esac
}
