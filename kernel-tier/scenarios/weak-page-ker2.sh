# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# A page of ker2 that fails to program (nandsim weakpages: chip page 7690,
# page 10 of ker2's first block): the write failure is reported, the kernel
# write fails (-8, status 248), ker2's PTB record and the command line stay.
kt_cmdline=ubi.mtd=fs1
kt_nandsim=weakpages=7690:0

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files

guest_run() {
  kt_dump_ptb /tmp/ptb0.bin
  cp $F/pkg.bin /dev/shm/updateFW.bin
  kt_run up -u
  kt_check_status up 248
  if grep -qx 'pwrite: Input/output error' "$KT_RESULTS/up.err"; then
    kt_ok "pwrite failure reported"
  else
    kt_fail "no 'pwrite: Input/output error'"
  fi
  if grep -qx 'Data was only partially written due to error' "$KT_RESULTS/up.err"; then
    kt_ok "partial write reported"
  else
    kt_fail "no 'Data was only partially written due to error'"
  fi
  kt_check_failed_update ker2 7 -8 'update kernel partition faild!'
}
