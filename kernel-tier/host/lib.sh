# Host side of the real-kernel tier: helpers for a scenario's host_prepare,
# which runs in the folder that becomes /kt/files in the guest.
# KT_MAKE_PTB and KT_MKUPFW name the host tools (see kernel-tier/run).

# kt_ptb [make-ptb arguments]: ptb.img, the PTB the guest writes to /dev/mtd2
# before the scenario starts (the tests' default table unless changed).
kt_ptb() { "$KT_MAKE_PTB" ptb.img "$@"; }

# kt_mkupfw ARGS...: the package builder.
kt_mkupfw() { "$KT_MKUPFW" "$@"; }

# kt_random FILE SIZE [SEED]: SIZE bytes that differ from section to section
# (a counter-mode stream from sha256sum, so nothing needs to be checked in).
kt_random() {
  local seed=${3:-$1} i=0
  : >"$1"
  while (($(stat -c %s "$1") < $2)); do
    printf '%s %d' "$seed" "$i" | sha256sum | head -c 64 | xxd -r -p >>"$1"
    i=$((i + 1))
  done
  truncate -s "$2" "$1"
}

# kt_bytes FILE SIZE: SIZE random bytes.
kt_bytes() { head -c "$2" /dev/urandom >"$1"; }

# kt_fdt FILE SIZE: a device tree of SIZE bytes: the big-endian magic
# 0xD00DFEED at 0, its size at 4, version 17 at 20, random bytes elsewhere.
kt_fdt() {
  {
    printf '\xd0\x0d\xfe\xed'
    printf '%08x' "$2" | xxd -r -p
    head -c 12 /dev/zero
    printf '\x00\x00\x00\x11'
    head -c $(($2 - 24)) /dev/urandom
  } >"$1"
}
