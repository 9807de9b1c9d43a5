# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# The persistent device across a real reboot: bad blocks set at load
# (chip blocks 100 in ker1 and 1990 in raw) and one marked at run time (the
# PTB's first block 24, whose erase fails when the command line is set, so
# the table moves to block 25). After the reboot the chip reads back equal,
# partition by partition with its OOB bytes, with the same bad blocks; the
# boot loader found the PTB in block 25 and booted the slot it names; the
# data store and the AI partition's files are back.
kt_cmdline=ubi.mtd=fs1
kt_nandsim="badblocks=100,1990 weakblocks=24:0"
kt_persistent=1

host_prepare() {
  kt_ptb
  kt_bytes ker2.bin 300001
}

# The chip as it reads back: one line per partition, the digest of its raw
# pages with OOB bytes (bad blocks as 0xFF), then the bad blocks.
chip_state() {
  for n in $(seq 0 16); do
    echo "mtd$n $(nanddump --noecc --oob --bb=padbad -q "/dev/mtd$n" | md5sum | cut -d' ' -f1)"
  done
  echo "bad: $(kt_chip_bad_blocks | tr '\n' ' ')"
}

# After the restore, before UBI attaches the AI partition (and writes to it).
guest_restored() { chip_state >/tmp/chip-after; }

guest_run() {
  case $KT_BOOT in
  1)
    nandwrite -q -p /dev/mtd7 /kt/files/ker2.bin || kt_fail "nandwrite ker2"
    kt_run cmdline -C "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs"
    kt_check_status cmdline 0
    kt_check_eq "bad blocks before the reboot" "24 100 1990" "$(kt_chip_bad_blocks | tr '\n' ' ' | sed 's/ $//')"
    mkdir -p /data/kt
    echo "kept" >/data/kt/note
    # UBI writes on detach: the state is taken once the AI partition is free.
    { umount /mnt/nand4 && ubidetach -d 1; } || kt_fail "freeing the AI partition"
    chip_state >/data/kt/chip-before
    kt_reboot
    ;;
  2)
    kt_check_eq "boot 2 runs the slot of the PTB in block 25" "ubi.mtd=fs2" \
      "$(grep -o 'ubi\.mtd=fs[0-9]' /proc/cmdline)"
    if cmp -s /data/kt/chip-before /tmp/chip-after; then
      kt_ok "the restored chip reads back equal, with the same bad blocks"
    else
      kt_fail "the restored chip differs:"
      diff /data/kt/chip-before /tmp/chip-after | sed 's/^/    /'
    fi
    kt_check_eq "data store kept" kept "$(cat /data/kt/note)"
    kt_check_eq "AI partition's file" "AI data" "$(cat /mnt/nand4/model.bin)"
    ;;
  esac
}
