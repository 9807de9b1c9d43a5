#!/usr/bin/env bash
# scripts/check-symbols on one small object per planted line: it fails on each
# call that reaches the operating system around platform/ and passes on an
# object that uses only what the domain may. With ARCHIVE_DIR, it also passes on
# the domain archives of that build.
#   check_symbols_test.sh CXX NM [ARCHIVE_DIR]
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
cxx=$1 nm=$2 archives=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# planted NAME CODE: $work/NAME.o compiled from CODE as the Release build
# compiles the domain (-O3), with the headers the planted line needs.
planted() {
  cat >"$work/$1.cpp" <<CODE
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include "platform/platform.h"
$2
CODE
  "$cxx" -std=c++20 -O3 -DNDEBUG -I"$project" -c "$work/$1.cpp" -o "$work/$1.o"
}

# expect_failure NAME SYMBOL CODE: the check fails on CODE's object and names SYMBOL.
expect_failure() {
  planted "$1" "$3"
  if NM=$nm "$project/scripts/check-symbols" "$work/$1.o" >"$work/out" 2>&1; then
    echo "FAIL $1: check-symbols passed"
    failures=$((failures + 1))
  elif ! grep -qE ": ($2)\$" "$work/out"; then
    echo "FAIL $1: check-symbols did not name $2:"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

# expect_pass NAME FILE...: the check passes on the files.
expect_pass() {
  local name=$1
  shift
  if NM=$nm "$project/scripts/check-symbols" "$@" >"$work/out" 2>&1; then
    echo "ok   $name"
  else
    echo "FAIL $name:"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

expect_failure global-write write 'void planted() { (void)::write(1, "x", 1); }'
expect_failure usleep usleep 'void planted() { (void)::usleep(1); }'
expect_failure pointer-to-open open 'int (*planted)(const char *, int, ...) = ::open;'
expect_failure unlisted-libc qsort \
  'void planted(int *v, size_t n) { std::qsort(v, n, sizeof *v, [](const void *, const void *) { return 0; }); }'
expect_failure this-thread-sleep 'nanosleep|std::this_thread::__sleep_for.*' \
  'void planted() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }'

# What the domain may use: memory and text functions, the platform's interface.
planted allowed 'size_t planted(char *d, const char *s, size_t n) {
  std::memcpy(d, s, n);
  return std::strlen(d) + (size_t)std::snprintf(d, n, "%zu", n) + (size_t)platform::os().sleep(1);
}'
expect_pass "allowed symbols" "$work/allowed.o"

if [[ -n $archives ]]; then
  expect_pass "domain archives as they are" "$archives"
fi

((failures == 0))
