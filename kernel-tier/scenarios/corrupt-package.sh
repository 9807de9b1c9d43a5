# A package whose root file-system section was changed after it was built:
# unsealed, verification fails at fs_cv (status 254); sealed, the seal
# refuses it first (status 237). Nothing is written either way (every
# partition the update would write and the whole of /dev/mtd2 unchanged).
# Before them, a package whose device tree has a sound header over a
# structure block of garbage: refused with -16 (status 240), nothing written.
# On the arm64 guest the seal pass runs the ARMv8 SHA-256 instructions, and
# the sealed packages of the other scenarios pass their seal check there.
# shellcheck shell=bash disable=SC2034 # a fragment: kernel-tier/run reads kt_cmdline
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg.bin --no-seal
  kt_package sealed.bin
  # One bit in the middle of fs_cv (which starts behind bld and ker): where
  # the package digest sees it in the unsealed package; the seal sees any.
  local at=$((2048 + 200001 + 1500003 + 123456))
  kt_corrupt pkg.bin fs_cv "$at"
  kt_xor_byte sealed.bin "$at" 0x01
  # The same sections with a tree whose header kt_fdt writes and whose
  # structure block is bytes 0x5a (no token).
  mv tool.bin good-tool.bin
  {
    printf '%08x' 0xd00dfeed 3001 56 72 40 17 16 0 0 16 0 0 0 0 | xxd -r -p
    head -c $((3001 - 56)) /dev/zero | tr '\0' '\132'
  } >tool.bin
  kt_package tree.bin
}

F=/kt/files

guest_run() {
  nanddump -q --bb=dumpbad -f /tmp/mtd2-before.bin /dev/mtd2
  kt_dump_mtd ai /tmp/ai-before.bin 262144
  cp $F/tree.bin /dev/shm/updateFW.bin
  kt_run tree -u
  kt_check_status tree 240
  kt_expect_printf tree.err 'Device tree section holds no valid device tree, nothing written!\nunknow error!\n'
  cp /mnt/nand/upfw.log /tmp/tree-log.bin
  kt_check_hex "tree: upfw.log code record" /tmp/tree-log.bin 0 "$(kt_text_hex "-16
" 256)"
  # The log of a failed update makes the next one say "Has update, update again!".
  rm /mnt/nand/upfw.log
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_check_status up 254
  kt_expect_printf up.err 'check_img_md5 fs_cv failed\nVerify update firmware faild!\nverify update firmware faild!\n'
  if [ "$(uname -m)" = aarch64 ]; then
    # The seal pass runs the ARMv8 SHA-256 instructions where the processor has them.
    if grep -qw sha2 /proc/cpuinfo; then kt_ok "the processor reports sha2"; else kt_fail "no sha2 in /proc/cpuinfo"; fi
  fi
  cp $F/sealed.bin /dev/shm/updateFW.bin
  kt_run sealed -u
  kt_check_status sealed 237
  seal='Package seal does not match the package, update exit.\n'
  kt_expect_printf sealed.err "$seal$seal"
  kt_expect sealed.out </dev/null
  nanddump -q --bb=dumpbad -f /tmp/mtd2-after.bin /dev/mtd2
  kt_check_eq "/dev/mtd2 unchanged" "$(md5sum </tmp/mtd2-before.bin)" "$(md5sum </tmp/mtd2-after.bin)"
  for part in bld ker2 fs2 bst; do
    kt_check_partition $part /dev/null
  done
  kt_dump_mtd ai /tmp/ai-after.bin 262144
  kt_check_eq "ai (UBI) unchanged" "$(md5sum </tmp/ai-before.bin)" "$(md5sum </tmp/ai-after.bin)"
  if grep -q nand4 /proc/mounts; then
    kt_ok "AI still mounted (never quiesced)"
  else
    kt_fail "AI was unmounted"
  fi
}
