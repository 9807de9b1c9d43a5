# Cross build for the device: 64-bit ARM Linux, C library linked statically.
# Debian's g++-aarch64-linux-gnu compiles; Debian's qemu-user-static runs the
# test executables on the build machine. The emulator is named explicitly,
# since binfmt_misc may not be registered for aarch64 on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for the device binaries")

# Headers and libraries of the target come from the cross toolchain's own
# tree and from Debian's arm64 packages that scripts/install-cross-deps
# unpacks (GoogleTest, zlib for the tests); programs run during the build are
# the build machine's. Only static archives are looked for.
set(UPDATE_AARCH64_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../.cache/aarch64-sysroot)
get_filename_component(UPDATE_AARCH64_SYSROOT ${UPDATE_AARCH64_SYSROOT} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${UPDATE_AARCH64_SYSROOT})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Debian keeps the target-specific headers of its arm64 packages (OpenSSL's
# opensslconf.h, the tests' SHA-256 oracle) under the multiarch folder.
set(UPDATE_AARCH64_MULTIARCH_INCLUDE ${UPDATE_AARCH64_SYSROOT}/usr/include/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable is static: the device has no shared C++ library, and a
# static test executable runs under qemu-user without a target sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(UPDATE_AARCH64_EMULATOR qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_AARCH64_EMULATOR})
