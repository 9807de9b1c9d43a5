# shellcheck shell=sh disable=SC2034 # the settings are read by kernel-tier/run and the guest
# The kernel's MTD layer (nandsim behind /dev/mtdN) answers as the NAND
# simulator models it. mtd-probe asks on the raw partition (chip blocks
# 1376..2047), whose block 1 is bad, block 2 weak (its erase fails), block 3
# starts with a weak page (its program fails) and block 4 with a grave page
# (its read fails). The expected lines are the kernel's answers; where the
# simulator answered otherwise when this was written, the line below the
# table says what it answered.
kt_cmdline=ubi.mtd=fs1
kt_nandsim="badblocks=1377 weakblocks=1378:0 weakpages=88256:0 gravepages=88320:0"

guest_run() {
  mtd-probe "/dev/mtd$(kt_mtdnum raw)" >"$KT_RESULTS/probe.out" 2>&1
  kt_expect probe.out <<'MODEL'
geometry: 131072 2048 64 512
bad block query, good block: 0
bad block query, bad block: 1
bad block query, inside a bad block: 1
bad block query, last byte: 0
bad block query, at the end: -1 EINVAL
bad block query, negative: -1 EINVAL
ECCGETSTATS badblocks: 1
erase unaligned start: -1 EINVAL
erase unaligned length: -1 EINVAL
erase past the end: -1 EINVAL
erase a bad block: -1 EIO
program block 0 page 0: 2048
erase blocks 0..1 (1 bad): -1 EIO
  block 0 afterwards (erased = 255): 255
program block 2 page 0: 2048
erase a weak block: -1 EIO
  weak block afterwards: 255
  weak block bad afterwards: 0
write one page: 2048
write the page again (program twice): 2048
  page afterwards (AND = 48): 48
write a sub-page (512 bytes): 512
write a sub-page at 512: 512
write 100 bytes: -1 EINVAL
write 2048 bytes at offset 100: -1 EINVAL
write 2560 bytes (a page and a sub-page): 2560
write two pages: 4096
write 0 bytes: 0
write into a bad block: 2048
  bad block afterwards: 119
write the weak page: -1 EIO
  weak page afterwards: 136
write at the end: -1 ENOSPC
write across the end: 2048
read 300 bytes at offset 100: 300
read at the end: 0
read across the end: 2048
read a bad block: 2048
program the grave page: 2048
read the grave page: 2048
  ECC failures counted, 1 to one per 256-byte step: 1
mark a good block bad (block 6 programmed): 0
  marked block bad afterwards: 1
  marked block content afterwards: 255
  erase the marked block: -1 EIO
mark the block starting with the weak page: -1 EIO
  that block bad afterwards: 1
  raw marker of the marked block 6, page 0: 0
  raw marker of the marked block 6, page 1: 0
  raw marker of the weak-page block, page 0: 0
  raw marker of the weak-page block, page 1: 0
  raw marker of a good block, page 0: 255
  raw marker of the factory-bad block 1, page 0: 0
mark at the end: -1 EINVAL
ECCGETSTATS badblocks afterwards: 2
MODEL
  # The simulator (platform/sim/nand_sim.cpp) once answered otherwise on
  # "weak block afterwards", "weak page afterwards" and "ECC failures
  # counted"; it now answers as the kernel does on every line, the raw
  # markers included: the marker lands in both pages even where the weak
  # page fails the marking, while the in-memory table holds the block bad
  # either way (tests/platform/nand_sim_test.cpp, NandSimMarker).
}
