#!/bin/sh
# kt-cmp (bench/kt_cmp.cpp), the benchmark's block comparison: equal files
# pass; a changed last byte, a changed first byte of the second block and a
# short file on either side fail with status 1 and cmp's wording; a missing
# file is trouble (2). Runs in the benchmark's guests too (bench/kernel-timed.sh).
#   kt_cmp_test.sh KT-CMP
set -u
cmp_tool=$1
dir=$(mktemp -d /tmp/kt-cmp-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failed=0
# expect NAME STATUS STDERR FILE1 FILE2
expect() {
  "$cmp_tool" "$4" "$5" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" != "$2" ] || [ "$(cat "$dir/err")" != "$3" ] || [ -s "$dir/out" ]; then
    echo "kt_cmp_test: $1: status $status, stderr [$(cat "$dir/err")], expected $2 [$3]" >&2
    failed=1
  fi
}
# 300000 bytes: two whole 128 KiB blocks and a part.
head -c 300000 /dev/zero | tr '\0' 'a' >"$dir/a"
cp "$dir/a" "$dir/same"
{ head -c 299999 "$dir/a"; printf b; } >"$dir/last"
{ head -c 131072 "$dir/a"; printf b; tail -c +131074 "$dir/a"; } >"$dir/block"
head -c 299999 "$dir/a" >"$dir/short"
head -c 262144 "$dir/a" >"$dir/blocks"
expect "equal files" 0 "" "$dir/a" "$dir/same"
expect "changed last byte" 1 "$dir/a $dir/last differ: byte 300000" "$dir/a" "$dir/last"
expect "changed first byte of the second block" 1 "$dir/block $dir/a differ: byte 131073" "$dir/block" "$dir/a"
expect "short second file" 1 "kt-cmp: EOF on $dir/short after byte 299999" "$dir/a" "$dir/short"
expect "short first file" 1 "kt-cmp: EOF on $dir/short after byte 299999" "$dir/short" "$dir/a"
expect "short by whole blocks" 1 "kt-cmp: EOF on $dir/blocks after byte 262144" "$dir/blocks" "$dir/a"
expect "missing file" 2 "kt-cmp: $dir/none: No such file or directory" "$dir/none" "$dir/a"
[ "$failed" = 0 ] && echo "kt_cmp_test: passed"
exit "$failed"
