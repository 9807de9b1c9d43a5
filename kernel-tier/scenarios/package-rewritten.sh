# shellcheck shell=sh
# Another process rewrites the package in place while `update -u` writes it:
# as bld's erase starts, bld's first bytes; as ker2's erase starts, bytes
# 1000000 into the kernel (its 16th 64 KiB piece). bld is written from the
# copy taken before the first write and holds the verified image; the kernel
# is written piece by piece, each piece checked before it is programmed, so
# ker2 holds the verified first 15 pieces and then erased flash, never the
# rewritten bytes. The kernel is not recorded, the command line not switched;
# status 248 (-8).
# shellcheck disable=SC2034 # read by the tier's runner
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  kt_ptb
  kt_package pkg.bin
}

F=/kt/files
BLD_AT=2048
KER_AT=$((2048 + 200001))

# The erase command first rewrites the package for the partition it erases.
hook_eraseall() {
  mv /usr/sbin/flash_eraseall /usr/sbin/flash_eraseall.real
  cat >/usr/sbin/flash_eraseall <<HOOK
#!/bin/sh
case "\$(grep "^\${1#/dev/}:" /proc/mtd)" in
*'"bld"'*) printf EVILEVIL | dd of=/dev/shm/updateFW.bin bs=1 seek=$BLD_AT conv=notrunc 2>/dev/null ;;
*'"ker2"'*) printf EVILEVIL | dd of=/dev/shm/updateFW.bin bs=1 seek=$((KER_AT + 1000000)) conv=notrunc 2>/dev/null ;;
esac
exec /usr/sbin/flash_eraseall.real "\$@"
HOOK
  chmod +x /usr/sbin/flash_eraseall
}

guest_run() {
  kt_dump_ptb /tmp/ptb0.bin
  cp $F/pkg.bin /dev/shm/updateFW.bin
  hook_eraseall
  kt_run up -u
  kt_check_status up 248
  kt_check_eq "the kernel's closing lines" \
    "Package bytes for /dev/mtd$(kt_mtdnum ker2) differ from the verified package, not written|Data was only partially written due to error|update kernel partition faild!" \
    "$(tail -n 3 "$KT_RESULTS"/up.err | tr '\n' '|' | sed 's/|$//')"
  kt_check_eq "bld rewritten in the package" EVILEVIL \
    "$(dd if=/dev/shm/updateFW.bin bs=1 skip=$BLD_AT count=8 2>/dev/null)"
  kt_check_partition bld $F/bld.bin
  head -c 983040 $F/ker.bin >/tmp/ker-pieces.bin
  kt_check_partition ker2 /tmp/ker-pieces.bin
  kt_dump_mtd ker2 /tmp/ker2.bin
  kt_check_eq "no rewritten byte in ker2" 0 "$(grep -c EVILEVIL /tmp/ker2.bin)"
  kt_check_partition fs2 /dev/null
  kt_dump_ptb /tmp/ptb1.bin
  kt_check_ptb_crc /tmp/ptb1.bin
  kt_check_failed_update ker2 7 -8 'update kernel partition faild!'
}
