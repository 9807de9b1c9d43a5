// Storage quiescing: dropping caches and flushing around each write, and
// taking the AI partition (mounted at /mnt/nand4, UBI device 1) out of use.
#include <cstring>

#include "common/result.h"
#include "platform/console.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "update/outcome_log.h"
#include "update/update.h"

namespace update {
namespace {

constexpr const char *mount_table = "/proc/mounts";
constexpr const char *ai_mount_mark = "nand4";
constexpr const char *ai_mount_dir = "/mnt/nand4";
constexpr const char *detach_command = "ubidetach -d 1 /dev/ubi_ctrl";
// Sightings of an AI mount allowed before giving up: 15 waits of 2 seconds.
constexpr int sightings_allowed = 15;
constexpr unsigned wait_seconds = 2;

bool is_ai_mount(const platform::MountEntry &entry) {
  return entry.dir != nullptr && std::strstr(entry.dir, ai_mount_mark) != nullptr;
}

} // namespace

void drop_caches() {
  platform::Platform &os = platform::os();
  // Write-only (stream mode "w"): the kernel refuses any read of this
  // mode-0200 file, even to root, so a read-write open would always fail.
  // A control file that cannot be opened is not reported.
  const platform::Descriptor control(
      os.open("/proc/sys/vm/drop_caches",
              platform::open_write | platform::open_create | platform::open_truncate, 0666));
  if (!control.is_open()) {
    return;
  }
  (void)os.write(control.get(), "3", 1); // the kernel takes the byte; nothing to report
}

int drop_caches_and_sync() {
  drop_caches();
  (void)platform::os().run_command("sync"); // status never looked at
  return 0;
}

int umount_ai_partition() {
  platform::Platform &os = platform::os();
  int sightings = 0; // counted over all passes of this call
  for (;;) {
    auto mounts = os.open_mount_table(mount_table, "r");
    if (!mounts) {
      platform::err("Open /proc/mounts failed.");
      return common::ai_partition_busy;
    }
    bool seen = false;
    while (const platform::MountEntry *entry = mounts->next()) {
      platform::out("====== mnt_dir:[%s] ======= \n", entry->dir);
      if (!is_ai_mount(*entry)) {
        continue;
      }
      // Whatever directory carries the mark, the one unmounted is /mnt/nand4.
      if (os.access(ai_mount_dir) == 0) {
        (void)os.umount(ai_mount_dir); // a busy mount is seen again next pass
      }
      seen = true;
      if (++sightings > sightings_allowed) {
        mounts.reset();
        (void)write_upfw_log(255, "Umount ai part more than 30.");
        (void)force_release_ai_partition();
        platform::err("Umount ai partition more than 30.");
        return common::ai_partition_busy;
      }
      (void)os.sleep(wait_seconds);
    }
    mounts.reset();
    if (!seen) {
      break;
    }
  }
  (void)os.run_command(detach_command); // status never looked at
  return 0;
}

bool ai_partition_mounted() {
  auto mounts = platform::os().open_mount_table(mount_table, "r");
  if (!mounts) {
    return true;
  }
  while (const platform::MountEntry *entry = mounts->next()) {
    if (is_ai_mount(*entry)) {
      return true;
    }
  }
  return false;
}

int force_release_ai_partition() {
  platform::Platform &os = platform::os();
  // No status of these commands is looked at: this is the last resort.
  (void)os.run_command("lsof | grep nand > /mnt/nand/lsof.txt");
  (void)os.run_command("killall -9 avserver");
  (void)os.sleep(wait_seconds);
  (void)os.run_command(detach_command);
  return 0;
}

} // namespace update
