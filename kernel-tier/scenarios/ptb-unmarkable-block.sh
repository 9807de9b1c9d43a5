# A PTB block whose first page fails to program (nandsim weakpages: chip page
# 1536, /dev/mtd2's first page, from its second program on; the first is the
# set-up's table): the setter's store fails there, and the bad-block marker,
# which the kernel programs into that page's spare area, cannot be written
# either. The store fails as one whose block cannot be marked and nothing is
# written elsewhere: the device holds no table (an accepted loss).
kt_cmdline=ubi.mtd=fs1
kt_nandsim=weakpages=1536:1

host_prepare() { kt_ptb; }

guest_run() {
  kt_run set -D 7
  kt_check_status set 255
  kt_expect set.err <<'ERR'
pwrite PTB: Input/output error
PTB MEMSETBADBLOCK: Input/output error
PTB block erase failed and could not be marked bad.
flprog_set_part_table failed!
update bootdelay faild.
ERR
  nanddump -q --bb=dumpbad -f /tmp/raw.bin /dev/mtd2
  kt_check_ff "block 0, erased by the marking" /tmp/raw.bin 0 131072
  kt_check_ff "the rest of /dev/mtd2" /tmp/raw.bin 131072 $((1048576 - 131072))
  # The kernel's in-memory table holds the block bad although its marker
  # failed (scenario mtd-model): the first good block is now block 1, which
  # holds no table; the report shows the erased bytes.
  kt_run show --show_info
  kt_check_status show 0
  head -c 17 $KT_RESULTS/show.err >/tmp/first
  kt_check_eq "show: no device tree" "No FDT behind PTB" "$(cat /tmp/first)"
}
