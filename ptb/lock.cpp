// The lock that serialises the tool's processes on the PTB.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/result.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "ptb/ptb.h"

namespace ptb {
namespace {

// The device itself is the lock's file: every process of the tool on the
// device finds it under this one name, no file system has to be writable and
// nothing is left behind.
constexpr const char *lock_device = "/dev/mtd2";
constexpr int64_t lock_wait_ms = 10'000;
constexpr unsigned lock_poll_ms = 100;

// The process the lock was sought for; its descriptor stays open (and the
// lock held) until that process ends.
bool sought = false;
uint64_t sought_by = 0;

enum class Attempt { held, busy, unusable };

// One flock that does not wait: held, busy (another description holds it),
// or unusable (flock fails otherwise).
Attempt try_lock(int fd) {
  if (platform::os().flock(fd, platform::lock_exclusive | platform::lock_no_wait) == 0) {
    return Attempt::held;
  }
  return errno == EWOULDBLOCK ? Attempt::busy : Attempt::unusable;
}

// Between polls as between requests: a held stop signal ends the process.
void end_if_stopped() {
  if (const int signal = platform::os().pending_stop_signal(); signal != 0) {
    platform::err("update stopped by %s\n", platform::signal_name(signal));
    platform::os().end_by_signal(signal);
  }
}

// Polls the lock another process holds until it is had: held, or unusable
// when flock fails otherwise. Ends the process after 10 s.
Attempt wait_for_lock(int fd) {
  platform::err("update: waiting for another update process\n");
  const int64_t start = platform::os().monotonic_milliseconds();
  for (;;) {
    const int64_t waited = platform::os().monotonic_milliseconds() - start;
    if (waited >= lock_wait_ms) {
      platform::err("update: another update process is using the PTB, nothing written.\n");
      platform::exit_process(common::ptb_lock_busy);
    }
    platform::os().sleep_milliseconds(
        static_cast<unsigned>(std::min<int64_t>(lock_poll_ms, lock_wait_ms - waited)));
    end_if_stopped();
    if (const Attempt attempt = try_lock(fd); attempt != Attempt::busy) {
      return attempt;
    }
  }
}

} // namespace

void lock_ptb_device() {
  if (sought && sought_by == platform::process_generation()) {
    return;
  }
  sought = true;
  sought_by = platform::process_generation();
  // What errno holds is printed by the table's read where nothing failed
  // ("No FDT behind PTB"): the lock leaves it as it found it.
  const int entry_errno = errno;
  const int fd = platform::os().open(lock_device, platform::open_read | platform::open_close_on_exec);
  if (fd < 0) {
    errno = entry_errno;
    return; // the table's own open reports the device, where it is documented
  }
  Attempt attempt = try_lock(fd);
  if (attempt == Attempt::busy) {
    attempt = wait_for_lock(fd);
  }
  if (attempt == Attempt::unusable) {
    // The lock is advisory: a device that takes none is still written as
    // before, by one process at a time as the caller runs them.
    (void)platform::os().close(fd); // nothing was locked on it
  }
  errno = entry_errno;
}

} // namespace ptb
