# The demonstration: a whole A/B update on the VM device, with the PTB
# report before and after, as the device's console would show it.
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  KT_MKUPFW_CHECKED=1 kt_package updateFW.bin # a release package: checked as one
}

guest_run() {
  exec >$KT_TTY 2>&1 # the tool's streams on a terminal, in the order a console shows them
  cp /kt/files/updateFW.bin /dev/shm/updateFW.bin
  echo "### /proc/mtd"
  cat /proc/mtd
  echo "### /proc/cmdline: $(cat /proc/cmdline)"
  echo
  echo "### # update --show_info   (before)"
  update --show_info 2>&1
  echo
  echo "### # update -u /dev/shm/updateFW.bin"
  update -u /dev/shm/updateFW.bin 2>&1
  echo "### exit status $?"
  echo
  echo "### # update --show_info   (after)"
  update --show_info 2>&1
  echo
  echo "### /mnt/nand/upfw.log"
  tr '\0' ' ' </mnt/nand/upfw.log | tr -s ' '
  echo
}
