/*
 * Answers from the processor at run time, inside a body the preprocessor picks for the
 * architecture. Where no body fits, the answer is a constant false. Nothing is cached, so each
 * call asks again.
 */
#include "platform/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace platform {

bool cpu_has_carryless_multiply() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

bool cpu_has_crc32_instructions() {
#if defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#else
  return false;
#endif
}

bool cpu_has_sha256_instructions() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The call returns 0 when the processor has no leaf 7, and ebx is then not looked at.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 7, sub-leaf 0: EBX bit 29 is SHA.
  const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1u << 29)) != 0;
  return sha && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}

} // namespace platform
