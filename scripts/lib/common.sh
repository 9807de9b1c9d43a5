# shellcheck shell=bash
# Shell functions shared by the project's scripts; sourced, never run.

# install_packages [--no-install-recommends] PACKAGE...: installs those of
# the Debian packages that are not installed yet, with apt_get. Safe to run
# again: nothing is fetched when every package is there.
install_packages() {
  local apt_options=(-y -q)
  if [[ ${1:-} == --no-install-recommends ]]; then
    apt_options+=("$1")
    shift
  fi
  local missing=() package
  for package; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  apt_get update -q
  apt_get install "${apt_options[@]}" "${missing[@]}"
}

# apt_get ARG...: apt-get ARG... as root (through sudo unless run as root),
# all its output on standard error. Another apt holding a lock it needs (a
# fresh machine's daily apt run, unattended upgrades) is waited for, up to
# 10 minutes: dpkg's lock by apt's own timeout, the package lists' lock
# (which apt-get update takes without one) by trying again every 5 seconds.
apt_get() {
  local as_root=() errors status waited=0
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  errors=$(mktemp)
  while true; do
    status=0
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$errors" >&2 || status=$?
    if ((status)) && ((waited < 600)) && grep -q '^E: Could not get lock' "$errors"; then
      ((waited)) || echo "apt-get: waiting for another apt to release its lock" >&2
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return "$status"
  done
}

# kernel_tier_options ARG...: the leading options of a real-kernel tier
# command (-v, -j JOBS, ...), passed on to kernel-tier/run, into the array
# kt_options. The caller then drops them: shift "${#kt_options[@]}".
kernel_tier_options() {
  kt_options=()
  while (($#)) && [[ $1 == -* ]]; do
    kt_options+=("$1")
    if [[ $1 == -j ]]; then
      shift
      kt_options+=("${1:?-j needs a number of jobs}")
    fi
    shift
  done
}
