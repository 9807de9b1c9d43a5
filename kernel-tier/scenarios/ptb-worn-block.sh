# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A PTB block whose program fails (nandsim weakpages) is marked bad and the
# table goes to the next good block, where nanddump (bad blocks skipped, the
# boot loader's rule) finds it. Chip page 1541 (page 5 of /dev/mtd2's block
# 0) fails from its second program on (the first is the set-up's table), so
# the setter's store retires block 0; chip page 1605 (page 5 of block 1)
# fails from its second program on, so the full update's first store (the
# bld record) retires block 1 and every later store goes to block 2.
kt_cmdline=ubi.mtd=fs1
kt_nandsim=weakpages=1541:1,1605:1

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files

# check_home BLOCK: /dev/mtd2's blocks before BLOCK are bad (nanddump with
# --bb=skipbad leaves them out), the first good block is BLOCK and holds the
# table read by the boot loader's rule, with a valid checksum.
check_home() {
  nanddump -q --bb=dumpbad -l $((($1 + 1) * 131072)) -f /tmp/raw.bin /dev/mtd2
  kt_dump_ptb /tmp/home.bin
  dd if=/tmp/raw.bin of=/tmp/block.bin bs=131072 skip="$1" count=1 2>/dev/null
  kt_check_eq "the first good block is block $1" "$(md5sum </tmp/block.bin)" "$(md5sum </tmp/home.bin)"
  kt_check_ptb_crc /tmp/home.bin
  kt_check_hex "PTB magic" /tmp/home.bin 0 474e4f52
}

guest_run() {
  echo "== setter: block 0 fails its program"
  kt_run set -D 7
  kt_check_status set 0
  check_home 1
  kt_expect_printf set.out 'fdt is in the PTB block \nThe header crc32 is 0x%s \nThe header crc32 is 0x%s \n' \
    "$(kt_crc_hex /tmp/home.bin)" "$(kt_crc_hex /tmp/home.bin)"
  kt_expect set.err <<'ERR'
pwrite PTB: Input/output error
PTB block 0x00000000 failed and is marked bad.
ERR
  kt_check_hex "bootdelay" /tmp/home.bin 3200 07
  kt_check_ff "block 0, erased by its marking" /tmp/raw.bin 0 131072
  cp /tmp/home.bin /tmp/ptb0.bin

  echo "== full update: block 1 fails its program at the first store"
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_check_status up 0
  grep -c '^pwrite PTB: Input/output error$' "$KT_RESULTS/up.err" >/tmp/count
  kt_check_eq "up: one failed PTB program" 1 "$(cat /tmp/count)"
  if grep -qxF 'PTB block 0x00020000 failed and is marked bad.' "$KT_RESULTS/up.err"; then
    kt_ok "up: block 1 retired"
  else
    kt_fail "up: no retirement line for block 1"
  fi
  tail -n 1 "$KT_RESULTS/up.err" >/tmp/last
  kt_check_eq "up: last line" "update success!" "$(cat /tmp/last)"
  check_home 2
  kt_check_hex "cmdline switched" /tmp/home.bin 3289 32
  kt_check_hex "bootdelay kept" /tmp/home.bin 3200 07
  kt_check_eq "bld recorded" "$(kt_le32 200001)" "$(kt_hex /tmp/home.bin $((64 + 28 + 12)) 4)"
  kt_check_partition ker2 $F/ker.bin
}
