#!/usr/bin/env bash
# scripts/check-layering on copies of the module folders: it passes on the
# project as it is and fails on each planted violation.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A fresh copy of the folders the check reads, in $work/copy.
fresh_copy() {
  rm -rf "$work/copy"
  mkdir -p "$work/copy/scripts"
  cp -r "$project"/{cli,ptb,flash,package,update,common,platform} "$work/copy/"
  cp -r "$project/scripts/check-layering" "$work/copy/scripts/"
}

# expect_failure NAME FILE LINE: the check fails once LINE is added to FILE.
expect_failure() {
  local name=$1 file=$2 line=$3
  fresh_copy
  printf '%s\n' "$line" >>"$work/copy/$file"
  if "$work/copy/scripts/check-layering" >"$work/out" 2>&1; then
    echo "FAIL $name: check-layering passed with '$line' in $file"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# expect_pass NAME: the check passes on the copy as it stands.
expect_pass() {
  if "$work/copy/scripts/check-layering" >"$work/out" 2>&1; then
    echo "ok   $1"
  else
    echo "FAIL $1:"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

fresh_copy
expect_pass "project as it is"

expect_failure std-system update/storage_quiescing.cpp 'void f() { std::system("sync"); }'
expect_failure global-sleep update/storage_quiescing.cpp 'void f() { ::sleep(1); }'
expect_failure std-printf ptb/reports.cpp 'void f() { std::printf("x\n"); }'
expect_failure getenv cli/options.cpp 'const char *f() { return getenv("HOME"); }'
expect_failure std-getenv cli/options.cpp 'const char *f() { return std::getenv("HOME"); }'
expect_failure setenv cli/options.cpp 'int f() { return setenv("A", "1", 1); }'
expect_failure unsetenv cli/options.cpp 'int f() { return ::unsetenv("A"); }'
expect_failure ioctl flash/nand_writer.cpp 'int f(int fd) { return ioctl(fd, 0); }'
expect_failure fopen common/crc32.cpp 'void f() { std::fopen("/x", "r"); }'
expect_failure raise update/update_sequence.cpp 'void f() { std::raise(15); }'
expect_failure sigprocmask cli/run_control.cpp 'void f() { ::sigprocmask(0, nullptr, nullptr); }'
expect_failure banned-header package/verify.cpp '#include <unistd.h>'
expect_failure sim-header update/update_sequence.cpp '#include "platform/sim/sim_platform.h"'
expect_failure linux-header cli/options.cpp '#include "platform/linux/linux_platform.h"'
expect_failure cycle ptb/layout.h '#include "flash/flash.h"'
expect_failure cycle-through-platform platform/sim/nand_sim.cpp '#include "update/update.h"'

# Not calls of the C library: members, other namespaces, words in texts and comments.
fresh_copy
cat >>"$work/copy/update/storage_quiescing.cpp" <<'PLANTED'
void g() { (void)platform::os().sleep(1); (void)os->exit_status(); }
const char *h() { return "ioctl(MEMGETBADBLOCK) and system(x)"; }
// sleep(2) between passes
PLANTED
expect_pass "members, texts and comments"

((failures == 0))
