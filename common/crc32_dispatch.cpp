// Which form of the CRC-32 register update the memory form runs.
#include "common/crc32_forms.h"

#include "platform/cpu.h"

namespace common {
namespace {

// The hardware forms, fastest first.
constexpr Crc32Form hardware_forms[] = {Crc32Form::clmul, Crc32Form::arm};

Crc32Register fastest_register() {
  for (const Crc32Form form : hardware_forms) {
    if (const Crc32Register found = crc32_form_register(form)) {
      return found;
    }
  }
  return crc32_table_register;
}

bool table_forced = false;

} // namespace

// The processor is probed once, on the first call, and the language makes that initialisation
// thread-safe. table_forced is read on every call, so forcing the table also works after the
// probe.
Crc32Register crc32_active_register() {
  static const Crc32Register fastest = fastest_register();
  return table_forced ? crc32_table_register : fastest;
}

Crc32Register crc32_form_register(Crc32Form form) {
  switch (form) {
  case Crc32Form::table:
    return crc32_table_register;
  case Crc32Form::clmul:
#if defined(__x86_64__)
    // The guard keeps this reference out of builds that do not define the function and could not
    // link it.
    return platform::cpu_has_carryless_multiply() ? crc32_clmul_register : nullptr;
#else
    return nullptr;
#endif
  case Crc32Form::arm:
#if defined(__aarch64__)
    return platform::cpu_has_crc32_instructions() ? crc32_arm_register : nullptr;
#else
    return nullptr;
#endif
  }
  return nullptr;
}

// Recovers the form by comparing function pointers. An absent form yields nullptr, which cannot
// match because the active register is never null.
Crc32Form crc32_active_form() {
  const Crc32Register active = crc32_active_register();
  for (const Crc32Form form : hardware_forms) {
    if (active == crc32_form_register(form)) {
      return form;
    }
  }
  return Crc32Form::table;
}

void crc32_force_table(bool force) { table_forced = force; }

} // namespace common
