// Which process the tool is; in a file of its own, so that the simulated
// device can end a process without the platform accessor.
#include "platform/platform.h"

namespace platform {
namespace {
uint64_t generation = 0;
}

uint64_t process_generation() { return generation; }

void start_new_process() { ++generation; }

} // namespace platform
