// The console while a hold is on: what the outputs do not take at once is
// kept in order and written when the work that must not wait is done.
//
// A reader that stops reading (a full SSH window, a stopped pager, a held
// serial line) must never stall an erase and its write, and one that goes
// away must never end one. So inside a hold every write takes only what the
// output takes without blocking; the rest waits here, the tool's own lines
// and the commands' output in the order they came. When the outermost hold
// ends, everything held is written, waiting as long as the output needs.
// The tool's own lines are never dropped. A command's output is dropped only
// once the output has taken nothing for five seconds while bytes were held
// (its reader has stopped, and the erase progress it would have to hold
// grows with the partition); bytes for an output whose reader is gone are
// discarded, since they can never be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>

#include "platform/platform.h"

namespace platform {

// The two outputs as the held console writes to them.
class OutputPort {
public:
  virtual ~OutputPort() = default;
  // Writes at most `size` bytes without blocking: the count the output took,
  // 0 when it takes nothing now, -1 when it never will again (its reader is
  // gone, or another error).
  virtual ssize_t write_now(Stream stream, const char *data, size_t size) = 0;
  // Waits at most `ms` milliseconds for the output to take bytes; true when
  // it may (also when it failed: the next write tells).
  virtual bool wait_writable(Stream stream, int64_t ms) = 0;
  // A monotonic clock in milliseconds.
  virtual int64_t now_ms() = 0;
};

class HeldOutput {
public:
  // A command's output held beyond this many bytes waits for the output (the
  // command waits with it) until the stall rule lets it be dropped: 1 MiB
  // holds the erase progress of every block of a 2 GiB chip.
  static constexpr size_t default_command_limit = size_t{1} << 20;
  // Command output is dropped once the output has taken nothing this long.
  static constexpr int64_t stall_limit_ms = 5000;

  explicit HeldOutput(size_t command_limit = default_command_limit) : command_limit_(command_limit) {}

  bool holding() const { return depth_ > 0; }
  void begin() { ++depth_; }
  // Ends one hold; true when it was the outermost (the caller then writes
  // everything held with drain).
  bool end() { return depth_ > 0 && --depth_ == 0; }
  // Ends every hold (the process ends: what is held is written with drain).
  void end_all() { depth_ = 0; }

  // Adds the bytes behind those held and writes what the output takes now.
  // The tool's own bytes are always kept; a command's are dropped while the
  // output is stalled, and so is everything for an output that is gone.
  void put(OutputPort &port, Stream stream, const char *data, size_t size, bool from_command);
  // Writes what the outputs take now, in order; returns at the first byte
  // they do not take.
  void pump(OutputPort &port);
  // Writes everything held, in order, waiting as long as the output needs;
  // nothing is dropped for a stall here.
  void drain(OutputPort &port);
  // A command may go on writing: its held output is below the limit, or the
  // output has stalled so long that what it writes is dropped. Otherwise
  // waits for the output at most until the stall limit and tells again.
  bool take_command_output(OutputPort &port);

  bool empty() const { return chunks_.empty(); }
  // The stream of the first byte held (to wait on), when any is.
  Stream first_stream() const { return chunks_.front().stream; }
  // The output has taken nothing for stall_limit_ms while bytes were held.
  bool stalled(OutputPort &port) const;
  uint64_t dropped() const { return dropped_; } // command bytes dropped so far

private:
  struct Chunk {
    Stream stream;
    bool from_command;
    std::string bytes;
    size_t written = 0;
  };
  static size_t index(Stream stream) { return stream == Stream::out ? 0 : 1; }
  void forget(Stream stream);
  void drop_command_output();
  // One attempt at the first chunk: false when the output took nothing.
  bool write_first(OutputPort &port);

  size_t command_limit_;
  int depth_ = 0;
  std::deque<Chunk> chunks_;
  size_t command_bytes_ = 0;
  int64_t last_progress_ms_ = 0; // the last byte written, or when bytes began to wait
  uint64_t dropped_ = 0;
  bool gone_[2] = {false, false};
};

} // namespace platform
