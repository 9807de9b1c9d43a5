# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# Benchmark scenario of the real-kernel tier (run by bench/run through
# kernel-tier/run; not one of the tier's test scenarios):
#  - write: the section writer's page loop against `nandwrite -p`, each
#    writing the same 32 MiB (section 2 of one package) into the same
#    pre-erased fs2 partition, alternately, BENCH_REPS times; the writer's
#    erase and read-back are timed apart on the seam (kt-bench write);
#  - rss: the peak resident set of the real `update -u` of a 16 MiB and a
#    256 MiB package (kt-rusage --sample).
# Every figure lands in /results as a small report file; bench/run reads them.
# The host hands over the helpers in KT_BENCH_TOOL and KT_RUSAGE.
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  cp "$KT_BENCH_TOOL" kt-bench
  cp "$KT_RUSAGE" kt-rusage
  echo "${BENCH_REPS:-5}" >reps
}

B=/kt/files/kt-bench
U=/kt/files/kt-rusage
R=/results

bench_write() {
  local dev reps rep
  dev=/dev/mtd$(kt_mtdnum fs2)
  reps=$(cat /kt/files/reps)
  $B package /dev/shm/w.bin 2:fs_cv:33554432:31.7.0.90 || kt_fail "write: cannot make the package"
  head -c 33556480 /dev/shm/w.bin | tail -c 33554432 >/dev/shm/w.section
  rep=1
  while [ "$rep" -le "$reps" ]; do
    flash_erase -q "$dev" 0 0 || kt_fail "write: flash_erase"
    $U $R/nandwrite.$rep -- nandwrite -q -p --input-skip=2048 --input-size=33554432 "$dev" /dev/shm/w.bin ||
      kt_fail "write: nandwrite $rep"
    if [ "$rep" = 1 ]; then
      nanddump -q -l 33554432 -f /tmp/back.bin "$dev"
      if cmp -s /tmp/back.bin /dev/shm/w.section; then
        kt_ok "nandwrite wrote the section"
      else
        kt_fail "nandwrite: differs"
      fi
      rm -f /tmp/back.bin
    fi
    $B write /dev/shm/w.bin 2 "$dev" fs2 $R/writer.$rep >$R/writer.$rep.console 2>&1 ||
      kt_fail "write: the section writer $rep: $(cat $R/writer.$rep.console)"
    if [ "$rep" = 1 ]; then
      nanddump -q -l 33554432 -f /tmp/back.bin "$dev"
      if cmp -s /tmp/back.bin /dev/shm/w.section; then
        kt_ok "the writer wrote the section"
      else
        kt_fail "writer: differs"
      fi
      rm -f /tmp/back.bin
    fi
    rep=$((rep + 1))
  done
  rm -f /dev/shm/w.bin /dev/shm/w.section
  flash_erase -q "$dev" 0 0
}

# bench_rss NAME SECTION...: `update -u` of the package, under kt-rusage.
bench_rss() {
  local name=$1
  shift
  $B package /dev/shm/updateFW.bin "$@" || kt_fail "$name: cannot make the package"
  echo "$name package: $(stat -c %s /dev/shm/updateFW.bin) bytes"
  $U --sample "$R/$name" -- update -u >"$R/$name.out" 2>"$R/$name.err"
  kt_check_eq "$name: update -u status" 0 "$(awk '$1 == "status" { print $2 }' "$R/$name")"
  rm -f /dev/shm/updateFW.bin
}

guest_run() {
  bench_write
  # For reference: the measuring program with busybox alone, and the tool
  # printing its version.
  $U $R/rss-floor -- true
  $U --sample $R/rss-version -- update -v >/dev/null 2>&1
  # 16 MiB: kernel and root file system. 256 MiB: the same two (larger)
  # and a named section at entry 7 that is verified and checksummed but
  # not written.
  bench_rss rss16 1:ker:4194304:31.7.0.90 2:fs_cv:12580864:31.7.0.90
  bench_rss rss256 1:ker:6291456:31.7.0.90 2:fs_cv:50331648:31.7.0.90 7:data:211810304:1.0.0.0
}
