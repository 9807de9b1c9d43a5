#include "platform/platform.h"

#include <csignal>
#include <cstdlib>

namespace platform {
namespace {
Platform *installed = nullptr;
}

Platform &os() { return installed != nullptr ? *installed : default_platform(); }

void exit_process(int status) {
  os().exit(status);
  // Not reached: Platform::exit is [[noreturn]], but the compiler does not
  // carry that through a virtual call and would warn of a returning
  // [[noreturn]] function without this.
  std::abort();
}

const char *signal_name(int signal) {
  switch (signal) {
  case SIGHUP:
    return "SIGHUP";
  case SIGINT:
    return "SIGINT";
  case SIGQUIT:
    return "SIGQUIT";
  case SIGPIPE:
    return "SIGPIPE";
  case SIGTERM:
    return "SIGTERM";
  default:
    return "another signal";
  }
}

OutputHold::OutputHold() { os().begin_output_hold(); }

OutputHold::~OutputHold() { os().end_output_hold(); }

ScopedPlatform::ScopedPlatform(Platform &platform) : previous_(installed) {
  installed = &platform;
  start_new_process();
}

ScopedPlatform::~ScopedPlatform() {
  installed = previous_;
  start_new_process();
}

} // namespace platform
