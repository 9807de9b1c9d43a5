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

fresh_copy
if "$work/copy/scripts/check-layering" >"$work/out" 2>&1; then
  echo "ok   project as it is"
else
  echo "FAIL project as it is:"
  cat "$work/out"
  failures=$((failures + 1))
fi

expect_failure cycle ptb/layout.h '#include "flash/flash.h"'
expect_failure cycle-through-platform platform/sim/nand_sim.cpp '#include "update/update.h"'

((failures == 0))
