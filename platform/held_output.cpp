#include "platform/held_output.h"

#include <algorithm>

namespace platform {

void HeldOutput::put(OutputPort &port, Stream stream, const char *data, size_t size, bool from_command) {
  if (size == 0 || gone_[index(stream)]) {
    return;
  }
  if (from_command && stalled(port)) {
    drop_command_output();
    dropped_ += size;
    return;
  }
  if (chunks_.empty()) {
    last_progress_ms_ = port.now_ms(); // the wait, if any, begins now
  }
  if (!chunks_.empty() && chunks_.back().stream == stream && chunks_.back().from_command == from_command) {
    chunks_.back().bytes.append(data, size);
  } else {
    chunks_.push_back({stream, from_command, std::string(data, size)});
  }
  if (from_command) {
    command_bytes_ += size;
  }
  pump(port);
}

void HeldOutput::pump(OutputPort &port) {
  while (!chunks_.empty() && write_first(port)) {
  }
}

void HeldOutput::drain(OutputPort &port) {
  while (!chunks_.empty()) {
    if (!write_first(port)) {
      (void)port.wait_writable(first_stream(), stall_limit_ms);
    }
  }
}

bool HeldOutput::take_command_output(OutputPort &port) {
  if (command_bytes_ < command_limit_ || stalled(port)) {
    return true;
  }
  const int64_t waited = port.now_ms() - last_progress_ms_;
  if (port.wait_writable(first_stream(), std::max<int64_t>(stall_limit_ms - waited, 0))) {
    pump(port);
  }
  return command_bytes_ < command_limit_ || stalled(port);
}

bool HeldOutput::stalled(OutputPort &port) const {
  return !chunks_.empty() && port.now_ms() - last_progress_ms_ >= stall_limit_ms;
}

bool HeldOutput::write_first(OutputPort &port) {
  Chunk &first = chunks_.front();
  const ssize_t n =
      port.write_now(first.stream, first.bytes.data() + first.written, first.bytes.size() - first.written);
  if (n < 0) {
    forget(first.stream);
    return true; // the others may still go out
  }
  if (n == 0) {
    return false;
  }
  last_progress_ms_ = port.now_ms();
  first.written += static_cast<size_t>(n);
  if (first.written == first.bytes.size()) {
    if (first.from_command) {
      command_bytes_ -= first.bytes.size();
    }
    chunks_.pop_front();
  }
  return true;
}

// The output's reader is gone: nothing for it can ever be written.
void HeldOutput::forget(Stream stream) {
  gone_[index(stream)] = true;
  std::erase_if(chunks_, [&](const Chunk &chunk) {
    if (chunk.stream == stream && chunk.from_command) {
      command_bytes_ -= chunk.bytes.size();
    }
    return chunk.stream == stream;
  });
}

// The command output held behind the first byte goes (the first chunk's
// rest too, when it is a command's); the tool's own lines stay in order.
void HeldOutput::drop_command_output() {
  std::erase_if(chunks_, [&](const Chunk &chunk) {
    if (chunk.from_command) {
      dropped_ += chunk.bytes.size() - chunk.written;
      command_bytes_ -= chunk.bytes.size();
    }
    return chunk.from_command;
  });
}

} // namespace platform
