// Result codes: 0 for success, negative for failure.
#pragma once

namespace common {

inline constexpr int ok = 0;
inline constexpr int failed = -1;

// Codes of the update sequence and run control.
inline constexpr int update_verify_failed = -2;
inline constexpr int update_analysis_failed = -3;
inline constexpr int update_ptb_failed = -4;
inline constexpr int update_bld_failed = -5;
inline constexpr int update_hal_failed = -6;
inline constexpr int update_dsp_failed = -7;
inline constexpr int update_kernel_failed = -8;
inline constexpr int update_filesys_failed = -9;
inline constexpr int update_cmdline_failed = -10;
inline constexpr int kernel1_version_mismatch = -11;
inline constexpr int kernel2_version_mismatch = -12;
// Codes of the compatibility check.
inline constexpr int compat_cpu_mismatch = -14;
inline constexpr int compat_firmware_mismatch = -15;
inline constexpr int update_fdt_failed = -16;
inline constexpr int update_bst_failed = -17;
// Another process of the tool held the PTB lock for the whole wait.
inline constexpr int ptb_lock_busy = -18;
// Code of the package seal check: a seal that does not match.
inline constexpr int update_seal_failed = -19;
// Code of the storage quiescing.
inline constexpr int ai_partition_busy = -21;

// Exit status after bad options.
inline constexpr int exit_bad_options = 255;
// Exit status when the PTB device cannot be opened.
inline constexpr int exit_no_ptb_device = 1;

} // namespace common
