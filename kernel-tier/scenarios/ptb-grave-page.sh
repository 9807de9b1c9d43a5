# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A page inside the table that reads back garbled (nandsim gravepages: chip
# page 1539, page 3 of /dev/mtd2's block 0, from its second read on; the
# first is this scenario's own dump): the kernel hands the bytes back and
# counts an uncorrectable ECC error, the setter refuses the table, and
# nothing is erased or programmed on /dev/mtd2, as nandsim's own log
# (log=1, its debug messages enabled) shows; every other page reads back as
# before.
kt_cmdline=ubi.mtd=fs1
kt_nandsim='gravepages=1539:1 log=1 dyndbg=+p'

host_prepare() { kt_ptb; }

guest_run() {
  nanddump -q --bb=dumpbad -f /tmp/before.bin /dev/mtd2
  dmesg -c >/dev/null # nandsim's log of the set-up fills the ring: start afresh
  kt_run set -D 7
  dmesg >/tmp/during
  kt_check_status set 255
  kt_expect set.err <<'ERR'
PTB read hit an uncorrectable ECC error, the table is not used.
flprog_get_part_table failed!
update bootdelay faild.
ERR
  if grep -q 'log: read page 1539$' /tmp/during; then
    kt_ok "nandsim logged the setter's read of the grave page"
  else
    kt_fail "no nandsim log of the grave page's read"
  fi
  # /dev/mtd2 is chip pages 1536..2047, erase blocks ("sectors") 24..31.
  awk '/log: programm page / && $NF >= 1536 && $NF <= 2047 { print }
       /log: erase sector / && $NF >= 24 && $NF <= 31 { print }' /tmp/during >/tmp/touched
  kt_check_eq "no erase or program of /dev/mtd2" "" "$(head -c 300 /tmp/touched)"
  nanddump -q --bb=dumpbad -f /tmp/after.bin /dev/mtd2
  kt_check_only_changed "/dev/mtd2 outside the grave page" /tmp/before.bin /tmp/after.bin "6144-8191"
}
