// The firmware update: storage quiescing and the A/B update sequence.
#pragma once

namespace package {
class PackageHashes;
} // namespace package

namespace update {

// Writes "3" to /proc/sys/vm/drop_caches; silent when it cannot be opened.
void drop_caches();
// drop_caches, then the "sync" command. Returns 0 always: neither step's
// failure is looked at.
int drop_caches_and_sync();
// 0 when the AI partition is free; -21 when the mount table cannot be read
// or the AI mount was still seen at the 16th sighting.
int umount_ai_partition();
// The last resort of umount_ai_partition: logs the holders of /mnt/nand to
// /mnt/nand/lsof.txt, kills avserver, waits 2 seconds and detaches UBI
// device 1. Returns 0 always: no command's status is looked at.
int force_release_ai_partition();
// Whether /proc/mounts lists an AI mount (a mount directory containing
// "nand4"); a table that cannot be read cannot show the partition free, so
// it counts as mounted. Prints nothing.
bool ai_partition_mounted();

// 1 or 2: the running slot from /proc/cmdline; -1 when it cannot be told.
int get_running_slot();
// A step boundary of the tool: the held signal that is pending, after the
// line "update stopped by <name>\n" on standard error; 0 when none is.
int stop_signal();

// The whole update from a package; 0 or a negative code. A held signal is
// acted on between its steps only: before the first section, between
// sections and before the command-line switch it stops the update with
// failed (-1), leaving the signal pending.
[[nodiscard]] int update_firmware(const char *path);
// update_firmware of a package whose seal pass took `sealed` (its hashes,
// header and whole-file CRC-32): the update decides from that header, checks
// what it writes against those hashes and records that CRC-32, with no pass
// of its own over the whole file. Null: as update_firmware(path).
[[nodiscard]] int update_firmware(const char *path, const package::PackageHashes *sealed);

} // namespace update
