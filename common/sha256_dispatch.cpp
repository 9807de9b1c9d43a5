// Which form of the SHA-256 block function the running digest uses.
#include "common/sha256_forms.h"

#include "platform/cpu.h"

namespace common {
namespace {

// The hardware forms (at most one is present on a processor).
constexpr Sha256Form hardware_forms[] = {Sha256Form::x86, Sha256Form::arm};

// Takes the first hardware form present, else the portable one, so the result is never null.
Sha256Blocks fastest_blocks() {
  for (const Sha256Form form : hardware_forms) {
    if (const Sha256Blocks found = sha256_form_blocks(form)) {
      return found;
    }
  }
  return sha256_portable_blocks;
}

bool portable_forced = false;

} // namespace

Sha256Blocks sha256_active_blocks() {
  // Set once, on the first call; later calls do not query the processor again.
  static const Sha256Blocks fastest = fastest_blocks();
  // Tested on every call, so forcing or lifting it takes effect at the next call.
  return portable_forced ? sha256_portable_blocks : fastest;
}

Sha256Blocks sha256_form_blocks(Sha256Form form) {
  switch (form) {
  case Sha256Form::portable:
    return sha256_portable_blocks;
  case Sha256Form::x86:
#if defined(__x86_64__)
    // Defined only in x86-64 builds; naming it elsewhere would fail to link.
    return platform::cpu_has_sha256_instructions() ? sha256_x86_blocks : nullptr;
#else
    return nullptr;
#endif
  case Sha256Form::arm:
#if defined(__aarch64__)
    return platform::cpu_has_sha256_instructions() ? sha256_arm_blocks : nullptr;
#else
    return nullptr;
#endif
  }
  return nullptr;
}

Sha256Form sha256_active_form() {
  const Sha256Blocks active = sha256_active_blocks();
  for (const Sha256Form form : hardware_forms) {
    // An absent form yields nullptr, which never equals the active function, so portable remains.
    if (active == sha256_form_blocks(form)) {
      return form;
    }
  }
  return Sha256Form::portable;
}

void sha256_force_portable(bool force) { portable_forced = force; }

} // namespace common
