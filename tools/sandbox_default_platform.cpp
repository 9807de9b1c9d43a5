// The sandbox program runs on the simulated device kept in the directory
// named by UPDATE_SANDBOX_DIR (see platform/sim/sandbox.h).
#include "platform/sim/sandbox.h"

platform::Platform &platform::default_platform() { return sim::sandbox_from_environment(); }
