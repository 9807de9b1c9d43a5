// The simulated device's console: what reaches standard output and standard
// error, as exact bytes and in their interleaving, and the readers at their
// other ends. A reader keeps up unless a test makes it stop reading (a full
// pipe then takes nothing more until it reads on) or go away (every later
// write fails with EPIPE). Time on the console is a clock of its own that
// only the simulated work moves: waiting for a stopped reader, and the
// erase command's blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/held_output.h"
#include "platform/platform.h"

namespace sim {

struct ConsoleChunk {
  platform::Stream stream;
  std::string text;
};

// The reader at the other end of one output.
struct SimReader {
  uint64_t reads = UINT64_MAX; // bytes it reads before it stops or goes away
  bool goes_away = false;      // after them it exits: the output then fails with EPIPE
  int64_t reads_on_at_ms = -1; // a stopped reader reads everything from then on; -1: never
  uint64_t pipe_size = 4096;   // bytes the output takes beyond those read while its reader is stopped
};

class SimConsole : public platform::OutputPort {
public:
  void set_reader(platform::Stream stream, const SimReader &reader) { readers_[index(stream)] = reader; }
  void set_passthrough(bool on) { passthrough_ = on; }
  int64_t now() const { return now_ms_; }
  void advance(int64_t ms) { now_ms_ += ms; }
  platform::HeldOutput &held() { return held_; }
  const platform::HeldOutput &held() const { return held_; }
  // Waits that could never end (a stopped reader that never reads on).
  const std::vector<std::string> &violations() const { return violations_; }

  // The tool's bytes: held while a hold is on, otherwise written whole,
  // waiting for a stopped reader.
  void write(platform::Stream stream, const char *data, size_t size);
  // Everything held written whole (the end of the outermost hold, the end of
  // the process); a wait for a reader that never reads on is a violation,
  // and that reader then counts as gone.
  void drain();

  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }
  const std::vector<ConsoleChunk> &chunks() const { return chunks_; }
  void clear();

  // --- platform::OutputPort ---
  ssize_t write_now(platform::Stream stream, const char *data, size_t size) override;
  bool wait_writable(platform::Stream stream, int64_t ms) override;
  int64_t now_ms() override { return now_ms_; }

private:
  static size_t index(platform::Stream stream) { return stream == platform::Stream::out ? 0 : 1; }
  // Bytes the output takes now; -1 when its reader is gone.
  int64_t room(platform::Stream stream) const;
  void deliver(platform::Stream stream, const char *data, size_t size);

  SimReader readers_[2];
  uint64_t taken_[2] = {0, 0};
  bool abandoned_[2] = {false, false}; // a wait that could never end made the reader count as gone
  int64_t now_ms_ = 0;
  platform::HeldOutput held_;
  bool passthrough_ = false;
  std::string out_, err_;
  std::vector<ConsoleChunk> chunks_;
  std::vector<std::string> violations_;
};

} // namespace sim
