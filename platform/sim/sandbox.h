// The sandbox: a simulated device whose state lives in a directory, so that
// the whole program can run as a separate process on it (update-sandbox).
// The program finds the directory in the environment variable
// UPDATE_SANDBOX_DIR; the device program has no such variable.
//
// Directory layout (all text files are lines of blank-separated words; blank
// lines and lines starting with '#' are ignored):
//
//   root/              The machine's files, path for path: root/proc/mtd is
//                      /proc/mtd, root/mnt/nand/ is the directory /mnt/nand.
//                      Directories stay directories, files keep their
//                      permission bits, symbolic links stay links (the target
//                      text as it is, resolved inside the machine), FIFOs
//                      stay FIFOs (no process at their other end). Saved back
//                      whole: files removed in the run are gone, new ones
//                      appear. A fresh machine always has /, /dev, /dev/shm,
//                      /proc, /proc/sys, /proc/sys/vm, /proc/net, /mnt, /tmp
//                      and the file /proc/sys/vm/drop_caches.
//   mtd/NAME.geometry  One line "size erasesize writesize oobsize" (decimal or
//                      0x hex), optionally a fifth word: the smallest write
//                      (sub-page) size, by default 512 on 2048-byte pages and
//                      the page elsewhere. Declares the device /dev/NAME.
//   mtd/NAME.img       The chip's raw bytes; missing means all 0xFF, a short
//                      image is 0xFF after its end. A unit holding anything
//                      but 0xFF counts as programmed. Erase blocks of 0xFF
//                      take no memory in the machine.
//   mtd/NAME.bad       Optional: bad block numbers, one per line.
//                      Images and bad-block lists are saved back.
//   mounts             Optional: lines "fsname dir type", a fourth word
//                      "stuck" makes the entry survive umount. Saved back.
//   faults             Optional, read only. One fault per line; ERR is an
//                      errno name (EIO, EACCES, ...) or number:
//                        eraseall-fails DEV [STATUS]   flash_eraseall exits STATUS (256)
//                        fail-open PATH ERR            open() of PATH fails
//                        dir-unwritable DIR [ERR]      create/rename/unlink in DIR fails (EACCES)
//                        mount-table-fails [ERR]       setmntent fails (ENOENT)
//                        popen-fails [ERR]             popen fails (EMFILE)
//                        power-cut-after N             flash loses power after N mutations
//                        stick-erase DEV BLOCK         erase reports success, block unchanged
//                        fail-erase DEV BLOCK [ERR]    MEMERASE erases the block, then fails (EIO)
//                        corrupt-write DEV PAGE        write succeeds, page holds other bytes
//                        fail-write DEV PAGE [ERR]     pwrite programs up to the page, then fails (EIO)
//                        short-write DEV PAGE          pwrite covering the page returns half
//                        fail-read DEV OFFSET [ERR]    pread covering the offset fails (EIO)
//                        ecc-error DEV PAGE            reads of the page garble it, count ECC failures
//                        fail-bad-block-query DEV BLOCK [ERR]
//                      DEV is the device path (/dev/mtd5), BLOCK and PAGE
//                      are numbers inside that device.
//   commands           Written at exit: every command run or piped, one per
//                      line; a newline inside a command is written as the two
//                      characters \n, a backslash as \\.
//   violations         Written at exit: one NAND rule violation or unknown
//                      command per line, escaped the same way; empty when none.
//
// The console passes through to the real stdout and stderr. Process exit
// saves the state and ends the real process with the status. A flock on a
// device (/dev/NAME) is also a real flock on mtd/NAME.geometry, so that the
// program meets a lock that another process holds there; the machine's
// clock stays simulated, so a wait for it takes no time.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/sim/sim_platform.h"

namespace sim {

// A sandbox directory that cannot be read or written, with the reason.
struct SandboxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How the files of root/ come into the machine: all read into memory, or
// those of 64 KiB and more left in the directory and read on demand until
// the machine changes them (saving then links the unchanged ones back).
enum class SandboxFiles { in_memory, on_demand };

// Loads the directory into a fresh machine; throws SandboxError.
void load_sandbox(const std::filesystem::path &dir, SimPlatform &machine,
                  SandboxFiles files = SandboxFiles::in_memory);

// Writes the machine's state back (root/, mtd images and bad lists, mounts,
// commands, violations); throws SandboxError.
void save_sandbox(const std::filesystem::path &dir, SimPlatform &machine);

// Escapes a line for the commands and violations files.
std::string sandbox_escape(const std::string &text);

// The sandbox program's machine: loaded from $UPDATE_SANDBOX_DIR with the
// console passed through; saved when the process ends. A missing variable or
// a broken directory ends the process with status 125 and a line on stderr.
SimPlatform &sandbox_from_environment();

} // namespace sim
