# Processes of the tool at the same time on the real MTD stack, serialised
# by their lock on /dev/mtd2: two setter loops at once (12 pairs), a setter
# loop during an update, and two updates at once, the first one stopped
# (SIGSTOP) while it holds the lock so that the second one's 10 s wait ends
# with -18 on every run. Afterwards no block of /dev/mtd2 is bad, the table
# is where the boot loader looks (the first good block) with its magic and
# checksum, and every record holds what its last writer wrote.
# shellcheck shell=dash # busybox ash on the guest, sourced by the host's bash
# shellcheck disable=SC2034 # read by the tier's host and guest
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files
WAITING='update: waiting for another update process'
REFUSED='update: another update process is using the PTB, nothing written.'

# check_table WHAT: no bad block in /dev/mtd2, block 0 (its first good
# block) holds the table with its magic and checksum; the table in
# /tmp/ptb.bin.
check_table() {
  kt_check_eq "$1: bad blocks of /dev/mtd2" "" "$(kt_bad_blocks 2 | tr '\n' ' ')"
  kt_dump_ptb /tmp/ptb.bin
  kt_check_hex "$1: PTB magic" /tmp/ptb.bin 0 474e4f52
  kt_check_ptb_crc /tmp/ptb.bin
}

# holds_lock PID: /proc/locks shows the process's exclusive flock, on the
# inode of /dev/mtd2.
holds_lock() {
  grep -q "FLOCK *ADVISORY *WRITE *$1 [0-9a-f:]*:$(stat -c %i /dev/mtd2) " /proc/locks
}

# wait_until WHAT COMMAND...: polls the command every 10 ms for 20 s at most.
wait_until() {
  local what=$1 n=0
  shift
  while ! "$@"; do
    n=$((n + 1))
    if [ $n -gt 2000 ]; then
      kt_fail "never: $what"
      return 1
    fi
    usleep 10000
  done
}

# check_setter NAME: a setter that ran beside others: status 0, the read and
# write on stdout, at most the waiting line on stderr.
check_setter() {
  kt_check_status "$1" 0
  grep -q '^The header crc32 is 0x[0-9a-f]\{8\} $' "$KT_RESULTS/$1.out" || kt_fail "$1: no store on stdout"
  if [ -s "$KT_RESULTS/$1.err" ]; then kt_expect_printf "$1.err" '%s\n' "$WAITING"; fi
}

# setter_loop NAME OPTION VALUE-PREFIX COUNT: the setter COUNT times in a
# row, each value the prefix and the run's number.
setter_loop() {
  local n=1
  while [ $n -le "$4" ]; do
    update "$2" "$3$n" >"$KT_RESULTS/$1$n.out" 2>"$KT_RESULTS/$1$n.err"
    echo $? >"$KT_RESULTS/$1$n.status"
    n=$((n + 1))
  done
}

two_setter_loops() {
  echo "== two setter loops at once, 12 pairs"
  setter_loop delay -D "" 12 &
  local delays=$!
  setter_loop serial -N SN- 12 &
  wait $delays
  wait $!
  local n=1
  while [ $n -le 12 ]; do
    check_setter delay$n
    check_setter serial$n
    n=$((n + 1))
  done
  echo "waits: $(cat "$KT_RESULTS"/delay*.err "$KT_RESULTS"/serial*.err | grep -c "$WAITING")"
  check_table "setter loops"
  kt_check_hex "bootdelay of the last -D" /tmp/ptb.bin 3200 0c
  kt_check_hex "serial number of the last -N" /tmp/ptb.bin 964 "$(kt_text_hex SN-12 32)"
}

# The commands the tool runs inherit no descriptor of /dev/mtd2: the erase
# command notes what its shell was handed.
hook_eraseall() {
  mv /usr/sbin/flash_eraseall /usr/sbin/flash_eraseall.real
  cat >/usr/sbin/flash_eraseall <<'EOF'
#!/bin/sh
echo "== $*" >>/tmp/eraseall.fds
for fd in /proc/$$/fd/*; do readlink "$fd"; done >>/tmp/eraseall.fds
exec /usr/sbin/flash_eraseall.real "$@"
EOF
  chmod +x /usr/sbin/flash_eraseall
}

setters_during_update() {
  echo "== a setter loop during an update"
  local crc up n last=none
  crc=$(crc32 <$F/pkg.bin)
  cp $F/pkg.bin /dev/shm/updateFW.bin
  hook_eraseall
  update -u >"$KT_RESULTS/up.out" 2>"$KT_RESULTS/up.err" &
  up=$!
  wait_until "the update holds the lock" holds_lock $up && kt_ok "the update holds the lock on /dev/mtd2"
  setter_loop during -D 2 6 # values 21..26
  wait $up
  echo $? >"$KT_RESULTS/up.status"
  kt_check_status up 0
  kt_check_eq "up: last line" "update success!" "$(tail -n 1 "$KT_RESULTS/up.err")"
  kt_check_eq "up: PTB lines on stderr" 0 "$(grep -c PTB "$KT_RESULTS/up.err")"
  # A setter that found the update still running after 10 s wrote nothing;
  # the last one that stored is the bootdelay's last writer.
  n=1
  while [ $n -le 6 ]; do
    case $(cat "$KT_RESULTS/during$n.status") in
    0)
      check_setter during$n
      last=2$n
      ;;
    238) kt_expect_printf during$n.err '%s\n%s\n' "$WAITING" "$REFUSED" ;;
    *) kt_fail "during$n: status $(cat "$KT_RESULTS/during$n.status")" ;;
    esac
    n=$((n + 1))
  done
  echo "setters: statuses $(cat "$KT_RESULTS"/during?.status | tr '\n' ' ')waits $(cat "$KT_RESULTS"/during?.err | grep -c "$WAITING")"
  echo "last setter that stored: $last"
  kt_check_eq "erase commands run" 5 "$(grep -c '^== ' /tmp/eraseall.fds)"
  kt_check_eq "erase commands see no /dev/mtd2" 0 "$(grep -c '^/dev/mtd2$' /tmp/eraseall.fds)"
  check_table "setters during the update"
  [ "$last" = none ] || kt_check_hex "bootdelay of the last setter" /tmp/ptb.bin 3200 "$(printf '%02x' "$last")"
  kt_check_hex "serial number kept" /tmp/ptb.bin 964 "$(kt_text_hex SN-12 32)"
  kt_check_hex "cmdline switched" /tmp/ptb.bin 3289 32
  kt_check_record up /tmp/ptb.bin 1 "0x$crc" 0x02010004 0x07E60601 200001 0x81000000 0x11
  kt_check_record up /tmp/ptb.bin 7 "0x$crc" 0x1F07005A 0x07E60602 1500003 0x80080000 0x12
  kt_check_record up /tmp/ptb.bin 8 "0x$crc" 0x1F07005A 0x07E60603 3000005 0 0x13
  kt_check_record up /tmp/ptb.bin 0 "0x$crc" 0x01000002 0x07E60604 70007 0x100 0x14
  kt_check_record up /tmp/ptb.bin 9 "0x$crc" 0x02000001 0x07E60606 1000009 0x200 0x16
}

two_updates() {
  echo "== two updates at once, the first stopped while it holds the lock"
  local a c
  update -u >"$KT_RESULTS/a.out" 2>"$KT_RESULTS/a.err" &
  a=$!
  wait_until "update A holds the lock" holds_lock $a || return
  kill -STOP $a
  kt_dump_ptb /tmp/before.bin
  cp /mnt/nand/upfw.log /tmp/log-before.bin 2>/dev/null || : >/tmp/log-before.bin
  kt_run b -u
  kt_check_status b 238
  kt_expect b.out </dev/null
  kt_expect_printf b.err '%s\n%s\n' "$WAITING" "$REFUSED"
  kt_dump_ptb /tmp/after.bin
  kt_check_eq "b: PTB untouched" "$(md5sum </tmp/before.bin)" "$(md5sum </tmp/after.bin)"
  cp /mnt/nand/upfw.log /tmp/log-after.bin 2>/dev/null || : >/tmp/log-after.bin
  kt_check_eq "b: outcome log untouched" "$(md5sum </tmp/log-before.bin)" "$(md5sum </tmp/log-after.bin)"

  echo "== a stop signal ends a waiting setter"
  update -D 5 >"$KT_RESULTS/c.out" 2>"$KT_RESULTS/c.err" &
  c=$!
  wait_until "setter C waits" grep -qsxF "$WAITING" "$KT_RESULTS/c.err"
  kill -TERM $c
  wait $c
  kt_check_eq "c: ended by SIGTERM" 143 $?
  kt_expect_printf c.err '%s\nupdate stopped by SIGTERM\n' "$WAITING"

  kill -CONT $a
  wait $a
  kt_check_eq "a: status" 0 $?
  kt_check_eq "a: last line" "update success!" "$(tail -n 1 "$KT_RESULTS/a.err")"
  check_table "after both updates"
  kt_check_hex "bootdelay not 5" /tmp/ptb.bin 3200 "$(kt_hex /tmp/before.bin 3200 1)"
  cp /mnt/nand/upfw.log /tmp/log.bin
  kt_check_hex "a: upfw.log code" /tmp/log.bin 0 "$(kt_text_hex "0
" 256)"
}

guest_run() {
  two_setter_loops
  setters_during_update
  two_updates
}
