/*
 * Keeps a list of holders for each file and answers lock requests against it at the caller's time.
 * Nothing here waits: a request that would have to is refused with an errno. Descriptors are
 * owners from 0 up and other processes count down from -1, so release and release_process can tell
 * them apart.
 */
#include "platform/sim/sim_locks.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace sim {

bool SimLocks::conflicts(const Holder &holder, int owner, bool exclusive, int64_t now) const {
  if (holder.owner == owner) {
    return false; // a second flock on one description converts its lock
  }
  // A hold until 500 still conflicts at 499 and is gone at 500; the expired entry stays listed but
  // no longer counts.
  if (holder.owner < 0 && holder.until >= 0 && now >= holder.until) {
    return false; // that process has let go by now
  }
  return exclusive || holder.exclusive;
}

int SimLocks::request(uint64_t file, int owner, unsigned operation, int64_t now) {
  std::vector<Holder> &holders = files_[file];
  const auto own = [owner](const Holder &holder) { return holder.owner == owner; };
  if ((operation & platform::lock_unlock) != 0) {
    std::erase_if(holders, own);
    return 0;
  }
  const bool exclusive = (operation & platform::lock_exclusive) != 0;
  if ((operation & (platform::lock_shared | platform::lock_exclusive)) == 0) {
    return EINVAL;
  }
  // Conflicts are looked for before the owner's old lock goes, so a refused conversion leaves that
  // lock in place.
  for (const Holder &holder : holders) {
    if (conflicts(holder, owner, exclusive, now)) {
      return (operation & platform::lock_no_wait) != 0 ? EWOULDBLOCK : EDEADLK;
    }
  }
  std::erase_if(holders, own);
  holders.push_back({owner, exclusive, -1});
  return 0;
}

void SimLocks::hold_elsewhere(uint64_t file, int64_t until) {
  // A new negative number for each hold keeps two outside holders from being taken for one owner.
  files_[file].push_back({next_elsewhere_--, true, until});
}

void SimLocks::release(int owner) {
  for (auto &[file, holders] : files_) {
    std::erase_if(holders, [owner](const Holder &holder) { return holder.owner == owner; });
  }
}

void SimLocks::release_process() {
  for (auto &[file, holders] : files_) {
    std::erase_if(holders, [](const Holder &holder) { return holder.owner >= 0; });
  }
}

bool SimLocks::holds(uint64_t file, int owner) const {
  const auto it = files_.find(file);
  return it != files_.end() && std::any_of(it->second.begin(), it->second.end(),
                                           [owner](const Holder &holder) { return holder.owner == owner; });
}

} // namespace sim
