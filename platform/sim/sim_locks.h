// flock as the kernel keeps it: one lock per open file description on a
// file, shared or exclusive, released by its owner's unlock or close. An
// owner is a descriptor of the simulated process, or another process that
// holds a lock on the file until a set time of the simulated clock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class SimLocks {
public:
  // flock's answer for the owner's description on the file at the time
  // `now`: 0, or the errno (EWOULDBLOCK when the lock is held elsewhere and
  // the request does not wait, EDEADLK when it would wait for ever: the
  // simulated process is the only one that runs).
  int request(uint64_t file, int owner, unsigned operation, int64_t now);
  // Another process takes an exclusive lock on the file, kept while the
  // clock is below `until` (for ever when negative).
  void hold_elsewhere(uint64_t file, int64_t until);
  // The owner's description is closed: its locks go.
  void release(int owner);
  // Every lock of the simulated process goes (it ended); the other
  // processes' stay.
  void release_process();
  // Whether the owner holds a lock on the file (shared or exclusive).
  bool holds(uint64_t file, int owner) const;

private:
  struct Holder {
    int owner; // a descriptor (>= 0) or another process (< 0)
    bool exclusive;
    int64_t until; // other processes only: released when the clock reaches it, -1 never
  };
  bool conflicts(const Holder &holder, int owner, bool exclusive, int64_t now) const;
  std::map<uint64_t, std::vector<Holder>> files_;
  int next_elsewhere_ = -1;
};

} // namespace sim
