# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# The demonstration: a whole A/B update on the VM device, with the PTB
# report before and after, as the device's console would show it, and the
# update's progress as `pv -d PID` shows it from a second shell.
# shellcheck shell=sh
# shellcheck disable=SC2034 # kt_cmdline and kt_nandsim are read by kernel-tier/run
kt_cmdline=ubi.mtd=fs1
# A real chip's program, read and erase times (those of bench/kernel-timed.sh),
# so that the update takes the seconds a device's would and pv has them to show.
kt_nandsim="do_delays=1 access_delay=25 programm_delay=200 erase_delay=2 input_cycle=25 output_cycle=25"

host_prepare() {
  kt_ptb
  KT_MKUPFW_CHECKED=1 kt_package updateFW.bin # a release package: checked as one
}

guest_run() {
  exec >"$KT_TTY" 2>&1 # the tool's streams on a terminal, in the order a console shows them
  cp /kt/files/updateFW.bin /dev/shm/updateFW.bin
  echo "### /proc/mtd"
  cat /proc/mtd
  echo "### /proc/cmdline: $(cat /proc/cmdline)"
  echo
  echo "### # update --show_info   (before)"
  update --show_info 2>&1
  echo
  echo "### # update -u /dev/shm/updateFW.bin"
  # Meanwhile a second shell follows it by the package's read position:
  # pv -d reads /proc/PID/fdinfo (here twice a second: the package is small)
  # and ends with the update.
  update -u /dev/shm/updateFW.bin 2>&1 &
  pid=$!
  pv -f -i 0.5 -d "$pid" 2>/tmp/pv.log
  wait "$pid"
  echo "### exit status $?"
  echo
  echo "### meanwhile, in a second shell: # pv -i 0.5 -d $pid   (its display each time the position moved)"
  tr '\r' '\n' </tmp/pv.log | tr -d '\033' | sed 's/\[A//g' | grep 'updateFW.bin' |
    awk '$1 " " $2 " " $3 != last { print } { last = $1 " " $2 " " $3 }' | grep . || { echo "(pv saw no read of the package; it printed:)"; cat -v /tmp/pv.log; }
  echo
  echo "### # update --show_info   (after)"
  update --show_info 2>&1
  echo
  echo "### /mnt/nand/upfw.log"
  tr '\0' ' ' </mnt/nand/upfw.log | tr -s ' '
  echo
}
