# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# The device comes up: 17 named partitions, the PTB, UBI on ai.
kt_cmdline=ubi.mtd=fs1

host_prepare() { kt_ptb; }

guest_run() {
  cat /proc/mtd
  cat /proc/cmdline
  grep nand4 /proc/mounts
  kt_dump_ptb /tmp/ptb.bin
  kt_check_hex "PTB magic" /tmp/ptb.bin 0 474e4f52
  kt_check_ptb_crc /tmp/ptb.bin
}
