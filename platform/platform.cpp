#include "platform/platform.h"

namespace platform {
namespace {
Platform *installed = nullptr;
}

Platform &os() { return installed != nullptr ? *installed : default_platform(); }

ScopedPlatform::ScopedPlatform(Platform &platform) : previous_(installed) { installed = &platform; }

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

} // namespace platform
