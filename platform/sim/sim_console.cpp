/*
 * Passes the tool's bytes through a HeldOutput, which writes them to this object as its port, and
 * records what the simulated readers take. write queues first and drains at once when no hold is
 * on; drain pumps and waits in turn until nothing is held. room decides how much an output takes,
 * and deliver is the one place where bytes are counted, stored and passed through. Both outputs
 * share one clock.
 */
#include "platform/sim/sim_console.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace sim {

void SimConsole::write(platform::Stream stream, const char *data, size_t size) {
  held_.put(*this, stream, data, size, false);
  if (!held_.holding()) {
    held_.drain(*this);
  }
}

void SimConsole::clear() {
  out_.clear();
  err_.clear();
  chunks_.clear();
}

// With reads 10 and a pipe of 4096, a stopped reader's output takes 4106 bytes and then 0; one
// that goes away takes 10 and then gives -1.
int64_t SimConsole::room(platform::Stream stream) const {
  const size_t i = index(stream);
  const SimReader &reader = readers_[i];
  if (abandoned_[i] || (reader.goes_away && taken_[i] >= reader.reads)) {
    return -1;
  }
  if (reader.goes_away) {
    return static_cast<int64_t>(reader.reads - taken_[i]);
  }
  if (reader.reads == UINT64_MAX || (reader.reads_on_at_ms >= 0 && now_ms_ >= reader.reads_on_at_ms)) {
    return INT64_MAX;
  }
  const uint64_t limit = reader.reads + reader.pipe_size;
  return taken_[i] >= limit ? 0 : static_cast<int64_t>(limit - taken_[i]);
}

ssize_t SimConsole::write_now(platform::Stream stream, const char *data, size_t size) {
  const int64_t free = room(stream);
  if (free < 0) {
    errno = EPIPE;
    return -1;
  }
  // A full pipe gives 0 without an errno; only a reader that is gone is an error.
  const size_t n = std::min(size, static_cast<size_t>(std::min<int64_t>(free, INT32_MAX)));
  deliver(stream, data, n);
  return static_cast<ssize_t>(n);
}

bool SimConsole::wait_writable(platform::Stream stream, int64_t ms) {
  if (room(stream) != 0) {
    return true;
  }
  const SimReader &reader = readers_[index(stream)];
  // The clock jumps only as far as needed: at 100, with the reader back at 250 and a wait of 1000,
  // it stops at 250.
  if (reader.reads_on_at_ms >= 0 && reader.reads_on_at_ms <= now_ms_ + ms) {
    now_ms_ = std::max(now_ms_, reader.reads_on_at_ms);
    return true;
  }
  now_ms_ += ms;
  return false;
}

void SimConsole::drain() {
  for (held_.pump(*this); !held_.empty(); held_.pump(*this)) {
    const platform::Stream stream = held_.first_stream();
    if (room(stream) == 0 && readers_[index(stream)].reads_on_at_ms < 0) {
      // The real tool would wait here for ever.
      violations_.push_back("the console waits for a reader that never reads on");
      // From here room gives -1, so the next write meets EPIPE instead of waiting again.
      abandoned_[index(stream)] = true;
    } else {
      (void)wait_writable(stream, platform::HeldOutput::stall_limit_ms);
    }
  }
}

void SimConsole::deliver(platform::Stream stream, const char *data, size_t size) {
  if (size == 0) {
    return;
  }
  taken_[index(stream)] += size;
  (stream == platform::Stream::out ? out_ : err_).append(data, size);
  if (!chunks_.empty() && chunks_.back().stream == stream) {
    chunks_.back().text.append(data, size);
  } else {
    chunks_.push_back({stream, std::string(data, size)});
  }
  if (passthrough_) {
    // A failure of the real output must not show in the errno the simulated program sees.
    const int saved = errno;
    const int fd = stream == platform::Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    errno = saved;
  }
}

} // namespace sim
