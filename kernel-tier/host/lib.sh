# Host side of the real-kernel tier: helpers for a scenario's host_prepare,
# which runs in the folder that becomes /kt/files in the guest.
# KT_MAKE_PTB and KT_MKUPFW name the host tools (see kernel-tier/run).

# kt_ptb [make-ptb arguments]: ptb.img, the PTB the guest writes to /dev/mtd2
# before the scenario starts (the tests' default table unless changed).
kt_ptb() { "$KT_MAKE_PTB" ptb.img "$@"; }

# kt_mkupfw ARGS...: the package builder; its command line is kept in
# mkupfw.cmd. Unchecked unless KT_MKUPFW_CHECKED is set: the scenarios also
# make packages that the device is meant to refuse.
kt_mkupfw() {
  local rules=(--unchecked)
  [[ -n ${KT_MKUPFW_CHECKED:-} ]] && rules=()
  echo "mkupfw ${rules[*]:+${rules[*]} }$*" >mkupfw.cmd
  "$KT_MKUPFW" "${rules[@]}" "$@"
}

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

# kt_fdt FILE SIZE: a flattened device tree of SIZE bytes (format version
# 17): the header, an empty reservation map, an empty root node, no
# strings, then random bytes up to SIZE.
kt_fdt() {
  local be32=(0xd00dfeed "$2" 56 72 40 17 16 0 0 16 0 0 0 0 1 0 2 9)
  {
    printf '%08x' "${be32[@]}" | xxd -r -p
    head -c $(($2 - 72)) /dev/urandom
  } >"$1"
}

# kt_package PACKAGE [mkupfw --section arguments...]: the sections of a whole
# update (bld, ker, fs_cv, bst, tool, ai; files NAME.bin, sizes not page
# multiples, bld and bst newer than the default PTB records), then the
# package of them and any further sections given.
kt_package() {
  local package=$1
  shift
  [[ -e bld.bin ]] || kt_bytes bld.bin 200001
  [[ -e ker.bin ]] || kt_bytes ker.bin 1500003
  [[ -e fs.bin ]] || kt_bytes fs.bin 3000005
  [[ -e bst.bin ]] || kt_bytes bst.bin 70007
  [[ -e tool.bin ]] || kt_fdt tool.bin 3001
  [[ -e ai.bin ]] || kt_bytes ai.bin 1000009
  kt_mkupfw -o "$package" \
    --section bld=bld.bin,version=2.1.0.4,date=2022/6/1,addr=0x81000000,flag=0x11 \
    --section ker=ker.bin,version=31.7.0.90,date=2022/6/2,addr=0x80080000,flag=0x12 \
    --section fs_cv=fs.bin,version=31.7.0.90,date=2022/6/3,addr=0,flag=0x13 \
    --section bst=bst.bin,version=1.0.0.2,date=2022/6/4,addr=0x100,flag=0x14 \
    --section tool=tool.bin,version=1.0.0.0,date=2022/6/5 \
    --section ai=ai.bin,version=2.0.0.1,date=2022/6/6,addr=0x200,flag=0x16 "$@"
}
