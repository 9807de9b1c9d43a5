// The device's /proc/mtd as its kernel lists it.
#pragma once

namespace testing_support {

// The 17 partitions in the order the device's kernel lists them.
inline constexpr const char *device_proc_mtd = "dev:    size   erasesize  name\n"
                                               "mtd0: 00100000 00020000 \"bst\"\n"
                                               "mtd1: 00200000 00020000 \"bld\"\n"
                                               "mtd2: 00100000 00020000 \"ptb\"\n"
                                               "mtd3: 00100000 00020000 \"atf\"\n"
                                               "mtd4: 00100000 00020000 \"pba\"\n"
                                               "mtd5: 00800000 00020000 \"ker1\"\n"
                                               "mtd6: 00100000 00020000 \"sec\"\n"
                                               "mtd7: 00800000 00020000 \"ker2\"\n"
                                               "mtd8: 04000000 00020000 \"fs2\"\n"
                                               "mtd9: 02000000 00020000 \"ai\"\n"
                                               "mtd10: 00400000 00020000 \"dsp\"\n"
                                               "mtd11: 04000000 00020000 \"fs1\"\n"
                                               "mtd12: 00100000 00020000 \"cfg\"\n"
                                               "mtd13: 00100000 00020000 \"oem\"\n"
                                               "mtd14: 00100000 00020000 \"rsd\"\n"
                                               "mtd15: 00100000 00020000 \"cfg2\"\n"
                                               "mtd16: 01000000 00020000 \"raw\"\n";

} // namespace testing_support
