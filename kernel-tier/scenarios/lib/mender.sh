# shellcheck shell=dash
# What the scenarios of the deployment client share (sourced by them, on the
# host for host_prepare and in the guest): the packages and artifacts they
# install, the client's root files, the client and module runs and the checks
# on them.

F=/kt/files
MODULE=/usr/share/mender/modules/v3/upfw
# shellcheck disable=SC2034 # for the scenarios
TREE=/var/lib/mender/modules/v3/payloads/0000/tree
# shellcheck disable=SC2034 # for the scenarios
PTB_LINE_1="console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"

# --- host ----------------------------------------------------------------------

# sections NAME...: ker_NAME.bin and fs_NAME.bin of random sizes for each.
sections() {
  for p in "$@"; do
    kt_bytes "ker_$p.bin" $((300001 + $(od -An -N2 -tu2 /dev/urandom)))
    kt_bytes "fs_$p.bin" $((700001 + $(od -An -N2 -tu2 /dev/urandom)))
  done
}

package() { # NAME VERSION: NAME/updateFW.bin of ker_NAME.bin and fs_NAME.bin
  mkdir -p "$1"
  kt_mkupfw -o "$1/updateFW.bin" \
    --section ker="ker_$1.bin,version=$2,date=2022/6/2,addr=0x80080000" \
    --section fs_cv="fs_$1.bin,version=$2,date=2022/6/3"
}

artifact() { # NAME PACKAGE DEVICE_TYPE [KEY]: NAME.mender
  "$KT_SCENARIOS/../../integrations/mender/upfw-artifact" -t "$3" -n "release-$1" \
    ${4:+-k "$4"} -o "$1.mender" "$2/updateFW.bin" >/dev/null
}

# client_root VERIFY_KEY: root/, copied over the guest's root: the module and
# the inventory script by their install rules (the host build that made
# mkupfw), the example configuration with the key, the factory artifact name.
client_root() {
  DESTDIR=$PWD/root cmake --install "$(dirname "$KT_MKUPFW")/../.." --component mender --prefix /usr >/dev/null
  mkdir -p root/etc/mender
  cp "$KT_SCENARIOS/../../integrations/mender/mender.conf" root/etc/mender/mender.conf
  cp "$1" root/etc/mender/artifact-verify-key.pem
  echo artifact_name=factory >root/etc/mender/artifact_info
}

# --- guest ---------------------------------------------------------------------

# kt_mender NAME ARGS...: the client, its output and status in results (its
# log lines, on stderr, carry what the module printed).
kt_mender() {
  local name=$1
  shift
  mender "$@" >"$KT_RESULTS/$name.out" 2>"$KT_RESULTS/$name.err"
  echo $? >"$KT_RESULTS/$name.status"
  echo "ran: mender $* -> status $(cat "$KT_RESULTS/$name.status")"
}

# kt_module NAME STATE FOLDER: the module called as the client calls it.
kt_module() {
  $MODULE "$2" "$3" >"$KT_RESULTS/$1.out" 2>"$KT_RESULTS/$1.err"
  echo $? >"$KT_RESULTS/$1.status"
  echo "ran: upfw $2 $3 -> status $(cat "$KT_RESULTS/$1.status")"
}

check_said() { # NAME TEXT: the client's log of run NAME holds TEXT
  if grep -qF "$2" "$KT_RESULTS/$1.err"; then kt_ok "$1 says: $2"; else kt_fail "$1 does not say: $2"; fi
}

check_not_said() { # NAME TEXT: the client's log of run NAME lacks TEXT
  if grep -qF "$2" "$KT_RESULTS/$1.err"; then kt_fail "$1 says: $2"; else kt_ok "$1 does not say: $2"; fi
}

check_running() { # SLOT: the kernel's own command line names it
  kt_check_eq "boot $KT_BOOT runs slot $1" "ubi.mtd=fs$1" "$(grep -o 'ubi\.mtd=fs[0-9]' /proc/cmdline)"
}

check_slot_holds() { # SLOT PACKAGE: ker and fs of the slot hold its sections
  kt_check_partition "ker$1" "$F/ker_$2.bin"
  kt_check_partition "fs$1" "$F/fs_$2.bin"
}

# check_boot_slot WHAT SLOT: what the board's boot loader reads in the first
# good block of /dev/mtd2: the PTB's magic, its checksum, and a command line
# whose one ubi.mtd= word names SLOT.
check_boot_slot() {
  local line
  nanddump -q --bb=skipbad -l 131072 -f /tmp/boot-ptb.bin /dev/mtd2
  kt_check_hex "$1: PTB magic" /tmp/boot-ptb.bin 0 474e4f52
  kt_check_ptb_crc /tmp/boot-ptb.bin
  line=$(tail -c +3266 /tmp/boot-ptb.bin | head -c 256 | tr '\0' '\n' | head -n 1)
  kt_check_eq "$1: the boot loader boots" "ubi.mtd=fs$2 (1 slot word)" \
    "$(printf '%s\n' "$line" | grep -o 'ubi\.mtd=[^ ]*' | head -n 1) ($(printf '%s\n' "$line" | grep -o 'ubi\.mtd=' | wc -l) slot word)"
}
