# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A whole update with slot 2 running (the kernel booted with
# "ubi.mtd=fs2"): kernel and root file system go to ker1 and fs1, bld, bst,
# the device tree and ai as from slot 1, and the PTB command line switches
# to fs1.
kt_cmdline=ubi.mtd=fs2

host_prepare() {
  kt_ptb cmdline="console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs"
  kt_package pkg.bin
}

F=/kt/files

guest_run() {
  local crc
  crc=$(crc32 <$F/pkg.bin)
  kt_dump_ptb /tmp/ptb0.bin
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_status up 0
  kt_check_full_update up /tmp/ptb0.bin /tmp/ptb1.bin "$crc" 2
}
