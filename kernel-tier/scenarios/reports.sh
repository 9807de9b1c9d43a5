# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# --show_info and -v on a real /proc/mtd, byte for byte, with the marks:
# "(current)" by plain substring of the PTB command line, "(nfs)" in the
# version report, and a record listed by one report only.
kt_cmdline=ubi.mtd=fs1

host_prepare() {
  # ai: ver_num 0 with an image (only --show_info lists it); sec: a version
  # without an image (only -v lists it); rootwait marks ai current.
  kt_ptb cmdline="console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs rootwait" \
    entry=9,0,0x07E60203,0x00800000 entry=6,0x01020304,0x07E6020A,0
}

# version_records FS2-MARK FS1-MARK: the records of this table as -v lists
# them (sec with its version, ai without), with the marks of fs2 and fs1.
version_records() {
  printf '%s' "bst:
	version = 1.0.0.1
	size    = 64 K
	date    = 2021/1/5
bld:
	version = 2.1.0.3
	size    = 256 K
	date    = 2021/3/17
ker1:
	version = 31.7.0.80
	size    = 1165 K
	date    = 2021/12/31
sec:
	version = 1.2.3.4
	size    = 0 K
	date    = 2022/2/10
ker2:
	version = 31.7.0.79
	size    = 1152 K
	date    = 2021/11/30
fs2:$1
	version = 31.7.0.79
	size    = 32768 K
	date    = 2021/11/30
fs1:$2
	version = 31.7.0.80
	size    = 36864 K
	date    = 2021/12/31
"
}

guest_run() {
  kt_run info --show_info
  kt_check_status info 0
  kt_expect_printf info.out '%s' "fdt is in the PTB block 
bst: 
	version = 1.0.0.1 
	size = 0x00010000 (64 K) 
	date = 2021/1/5 
bld: 
	version = 2.1.0.3 
	size = 0x00040000 (256 K) 
	date = 2021/3/17 
ker1: 
	version = 31.7.0.80 
	size = 0x00123456 (1165 K) 
	date = 2021/12/31 
ker2: 
	version = 31.7.0.79 
	size = 0x00120000 (1152 K) 
	date = 2021/11/30 
fs2: 
	version = 31.7.0.79 
	size = 0x02000000 (32768 K) 
	date = 2021/11/30 
ai:(current) 
	version = 0.0.0.0 
	size = 0x00800000 (8192 K) 
	date = 2022/2/3 
fs1:(current) 
	version = 31.7.0.80 
	size = 0x02400000 (36864 K) 
	date = 2021/12/31 

More info: 
cmdline	= console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs rootwait
chipinfo = A53 quad 1.2GHz NAND 256MiB
"
  kt_expect info.err </dev/null

  kt_run version -v
  kt_check_status version 0
  kt_expect_printf version.out '%s' "Korvalune update version: 0.1.0.1
fdt is in the PTB block 
$(version_records "" "(current)")
"
  kt_expect version.err </dev/null

  # --ver is --version; with nfs in the command line fs1 and fs2 are "(nfs)".
  kt_run nfs -C "console=ttyS0 root=/dev/nfs nfsroot=10.0.0.2:/srv/rootfs" --ver
  kt_check_status nfs 0
  kt_dump_ptb /tmp/ptb.bin
  kt_expect_printf nfs.out '%s' "fdt is in the PTB block 
The header crc32 is 0x$(kt_crc_hex /tmp/ptb.bin) 
Korvalune update version: 0.1.0.1
fdt is in the PTB block 
$(version_records "(nfs)" "(nfs)")
"
  kt_expect nfs.err </dev/null
}
