// Unit tests run on a simulated device only: reaching for the real platform
// without installing one is a test bug.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

platform::Platform &platform::default_platform() {
  std::fputs("test used the platform without installing a simulated one\n", stderr);
  std::abort();
}
