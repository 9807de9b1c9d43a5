// The limits of a section that is unpacked to a file: offset and size must
// both be below 2^31. One table, run by the extraction's own tests and by
// the whole program's -a in the sandbox.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct ExtractionLimitCase {
  const char *name;
  uint32_t offset, size; // the entry's fields
  const char *error;     // the refusal's line on standard error (below the limits: the read's)
};

inline const std::vector<ExtractionLimitCase> extraction_limit_cases = {
    {"OffsetOf2To31", 0x80000000u, 29,
     "Section out of range: offset 0x80000000, size 0x0000001D (both must be below 0x80000000)\n"},
    {"SizeOf2To31", 2068, 0x80000000u,
     "Section out of range: offset 0x00000814, size 0x80000000 (both must be below 0x80000000)\n"},
    {"WrapPast2To32", 0xFFFFF800u, 0x1000,
     "Section out of range: offset 0xFFFFF800, size 0x00001000 (both must be below 0x80000000)\n"},
    {"BothAllOnes", 0xFFFFFFFFu, 0xFFFFFFFFu,
     "Section out of range: offset 0xFFFFFFFF, size 0xFFFFFFFF (both must be below 0x80000000)\n"},
    {"JustBelow2To31", 0x7FFFFFFFu, 0x7FFFFFFFu,
     "read input imager: the package ends after 0 of the section's 2147483647 bytes\n"},
};

} // namespace testing_support
