# shellcheck shell=dash
# Signals to a running `update -u` on the real MTD stack, each named by the
# console line after which it is sent. The tool writes out its console
# before every command it runs, so a hooked command (the UBI detach, the
# erase command) sends the armed signal as it starts once the line is on
# file: the same moment inside the update on every run. Between runs the
# flash is put back as the set-up left it.
#
# SIGTERM stops the update at the next step boundary: the step in progress
# completes (an erase is never cut short), the slot is not switched, the
# stop is named on standard error, -1 is logged, and the tool ends by the
# signal (the shell sees 128 + 15). Once bld is begun the boundary is the
# device tree's install: a signal during the kernel or root file system
# write ends the update after the tree, before ai. SIGINT to the whole
# process group, the erase command included, does the same. SIGHUP at every
# one of these moments changes nothing: the update completes.
# shellcheck disable=SC2034 # read by the tier's libraries
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files
ARMED=/tmp/armed
FIRED=/tmp/fired

# hook PATH: the command at PATH first sends what is armed for it.
hook() {
  mv "$1" "$1.real"
  # shellcheck disable=SC2016 # the hook's own words, expanded when it runs
  printf '#!/bin/sh\nkt-fire "$0 $*"\nexec "$0.real" "$@"\n' >"$1"
  chmod +x "$1"
}

# kt-fire COMMAND-LINE: sends every armed signal whose command pattern the
# line matches and whose console line the tool has written; each once. The
# target "pid" is the tool, "group" its process group (itself, the shell,
# the hooked command), "after" the tool once the hooked command has ended
# and 20 ms more have passed.
install_fire() {
  cat >/usr/bin/kt-fire <<'EOF'
#!/bin/sh
tool=$(cat /tmp/tool.pid)
out=$(cat /tmp/out.path)
: >/tmp/armed.left
while IFS='|' read -r command line signal target; do
  if ! echo "$1" | grep -q "$command" || ! grep -qxF "$line" "$out"; then
    echo "$command|$line|$signal|$target" >>/tmp/armed.left
    continue
  fi
  echo "SIG$signal to $target at: $1" >>/tmp/fired
  case $target in
  pid) kill -s "$signal" "$tool" ;;
  group) kill -s "$signal" "-$tool" ;;
  after)
    hooked=$PPID
    (
      while [ -d /proc/$hooked ]; do usleep 1000; done
      usleep 20000
      kill -s "$signal" "$tool"
    ) </dev/null >/dev/null 2>&1 &
    ;;
  esac
done <${ARMED:-/tmp/armed}
mv /tmp/armed.left /tmp/armed
EOF
  chmod +x /usr/bin/kt-fire
}

arm() { echo "$1|$2|$3|$4" >>$ARMED; } # COMMAND-PATTERN LINE SIGNAL TARGET

# run_update NAME: `update -u` in a session of its own (its process group
# is its process id), outputs and status in the results.
run_update() {
  : >$FIRED
  echo "$KT_RESULTS/$1.out" >/tmp/out.path
  setsid update -u >"$KT_RESULTS/$1.out" 2>"$KT_RESULTS/$1.err" &
  echo $! >/tmp/tool.pid
  wait $!
  echo $? >"$KT_RESULTS/$1.status"
  echo "ran: update -u -> status $(cat "$KT_RESULTS/$1.status")"
  sed 's/^/  sent /' $FIRED
  [ -s $ARMED ] && kt_fail "$1: signals never sent: $(cat $ARMED)"
  rm -f $ARMED
}

# The flash as the set-up left it: the PTB image, the written partitions
# erased, no outcome log.
restore_flash() {
  local p
  if ! flash_erase -q /dev/mtd2 0 0 || ! nandwrite -q -p /dev/mtd2 $F/ptb.img; then kt_fail "PTB not restored"; fi
  for p in bld ker2 fs2 bst ai; do
    flash_erase -q "/dev/mtd$(kt_mtdnum "$p")" 0 0 || kt_fail "$p not erased"
  done
  rm -f /mnt/nand/upfw.log
}

CRC=

record_bld() { kt_check_record "$1" /tmp/ptb1.bin 1 "0x$CRC" 0x02010004 0x07E60601 200001 0x81000000 0x11; }
record_ker2() { kt_check_record "$1" /tmp/ptb1.bin 7 "0x$CRC" 0x1F07005A 0x07E60602 1500003 0x80080000 0x12; }
record_fs2() { kt_check_record "$1" /tmp/ptb1.bin 8 "0x$CRC" 0x1F07005A 0x07E60603 3000005 0 0x13; }
record_bst() { kt_check_record "$1" /tmp/ptb1.bin 0 "0x$CRC" 0x01000002 0x07E60604 70007 0x100 0x14; }
record_ai() { kt_check_record "$1" /tmp/ptb1.bin 9 "0x$CRC" 0x02000001 0x07E60606 1000009 0x200 0x16; }

# check_stopped NAME STATUS SIGNAL CHANGED-PTB-RANGES: the tool ended by the
# signal after naming it, -1 logged, the PTB valid with nothing changed but
# the ranges, the command line not switched.
check_stopped() {
  kt_check_status "$1" "$2"
  kt_check_eq "$1: last lines on stderr" "update stopped by $3|update faild!" \
    "$(tail -n 2 "$KT_RESULTS/$1.err" | tr '\n' '|' | sed 's/|$//')"
  if grep -q 'Fail on erase' "$KT_RESULTS/$1.err"; then kt_fail "$1: an erase was cut short"; fi
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_ptb_crc /tmp/ptb1.bin
  kt_check_hex "$1: cmdline not switched" /tmp/ptb1.bin 3289 31
  kt_check_only_changed "$1 PTB" /tmp/ptb0.bin /tmp/ptb1.bin "4-7 $4"
  cp /mnt/nand/upfw.log /tmp/log.bin
  kt_check_hex "$1: upfw.log code" /tmp/log.bin 0 "$(kt_text_hex "-1
" 256)"
  kt_check_hex "$1: upfw.log message" /tmp/log.bin 256 "$(kt_text_hex "update faild!
" 256)"
}

# check_stopped_after_tree NAME STATUS SIGNAL: bld, ker2, fs2 and bst
# written and recorded and the device tree installed (bld never without its
# tree), ai not.
check_stopped_after_tree() {
  check_stopped "$1" "$2" "$3" "64-119 260-315 6208-9208"
  kt_check_eq "$1: sections begun" "bld ker2 fs2 bst " \
    "$(sed -n 's/^Update \(.*\) partition:$/\1/p' "$KT_RESULTS/$1.out" | tr '\n' ' ' | sed 's/ $//')"
  record_bld "$1"
  record_ker2 "$1"
  record_fs2 "$1"
  record_bst "$1"
  kt_check_hex "$1 device tree" /tmp/ptb1.bin 6208 "$(xxd -p $F/tool.bin | tr -d '\n')"
  kt_check_partition fs2 $F/fs.bin
  kt_check_partition bst $F/bst.bin
  kt_check_partition ai /dev/null
}

guest_run() {
  CRC=$(crc32 <$F/pkg.bin)
  cp $F/pkg.bin /dev/shm/updateFW.bin
  install_fire
  hook /usr/sbin/flash_eraseall
  hook /usr/sbin/ubidetach
  kt_dump_ptb /tmp/ptb0.bin

  echo "== SIGTERM after 'Verify image': stops at once, nothing written"
  arm ubidetach "Verify image /dev/shm/updateFW.bin " TERM pid
  run_update term-verify
  check_stopped term-verify 143 SIGTERM ""
  kt_expect_printf term-verify.err 'update stopped by SIGTERM\nupdate faild!\n'
  kt_check_eq "term-verify: no section begun" 0 "$(grep -c '^Update .* partition:$' "$KT_RESULTS/term-verify.out")"
  for p in bld ker2 fs2; do kt_check_partition "$p" /dev/null; done
  restore_flash

  echo "== SIGTERM during the kernel's erase: the update ends after the device tree, no switch"
  arm flash_eraseall "Update ker2 partition:" TERM pid
  run_update term-ker2-erase
  check_stopped_after_tree term-ker2-erase 143 SIGTERM
  restore_flash

  echo "== SIGTERM after 'Update fs2 partition:' (during its erase): ends after the device tree, no switch"
  arm flash_eraseall "Update fs2 partition:" TERM pid
  run_update term-fs2-erase
  check_stopped_after_tree term-fs2-erase 143 SIGTERM
  restore_flash

  echo "== SIGTERM in the middle of fs2's pages: ends after the device tree, no switch"
  arm flash_eraseall "Update fs2 partition:" TERM after
  run_update term-fs2-pages
  check_stopped_after_tree term-fs2-pages 143 SIGTERM
  restore_flash

  echo "== SIGINT to the process group during fs2's erase: the erase completes, ends after the device tree"
  arm flash_eraseall "Update fs2 partition:" INT group
  run_update int-fs2-erase
  check_stopped_after_tree int-fs2-erase 130 SIGINT
  restore_flash

  echo "== SIGTERM during the last section (ai): every section written, no switch"
  arm flash_eraseall "Update ai partition:" TERM pid
  run_update term-ai
  check_stopped term-ai 143 SIGTERM "64-119 260-343 6208-9208"
  record_bld term-ai
  record_ker2 term-ai
  record_fs2 term-ai
  record_bst term-ai
  record_ai term-ai
  kt_check_hex "term-ai device tree" /tmp/ptb1.bin 6208 "$(xxd -p $F/tool.bin | tr -d '\n')"
  kt_check_partition ai $F/ai.bin
  restore_flash

  echo "== SIGHUP at each of those moments: the update completes"
  arm ubidetach "Verify image /dev/shm/updateFW.bin " HUP pid
  arm flash_eraseall "Update fs2 partition:" HUP pid
  arm flash_eraseall "Update fs2 partition:" HUP after
  arm flash_eraseall "Update ai partition:" HUP group
  run_update hup
  kt_check_status hup 0
  kt_check_eq "hup: last line on stderr" "update success!" "$(tail -n 1 "$KT_RESULTS/hup.err")"
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_ptb_crc /tmp/ptb1.bin
  kt_check_hex "hup: cmdline switched" /tmp/ptb1.bin 3289 32
  kt_check_only_changed "hup PTB" /tmp/ptb0.bin /tmp/ptb1.bin "4-7 64-119 260-343 3289-3289 6208-9208"
  record_fs2 hup
  record_ai hup
  kt_check_partition fs2 $F/fs.bin
  kt_check_partition ai $F/ai.bin
}
