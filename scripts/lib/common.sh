# shellcheck shell=bash
# Shell functions shared by the project's scripts; sourced, never run.

# install_packages [--no-install-recommends] PACKAGE...: installs those of
# the Debian packages that are not installed yet, with apt-get (through sudo
# unless run as root). apt's own output goes to standard error. Safe to run
# again: nothing is fetched when every package is there. Another apt holding
# the package lock (a fresh machine's daily apt run, unattended upgrades) is
# waited for, up to apt_lock_wait seconds.
apt_lock_wait=(-o DPkg::Lock::Timeout=600)
install_packages() {
  local apt_options=(-y -q "${apt_lock_wait[@]}")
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
  local as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  "${as_root[@]}" apt-get update -q "${apt_lock_wait[@]}" >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${missing[@]}" >&2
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
