// The outcome log: how the last package run ended, a result code and a
// one-line message. Written by run control at the end of every logged run
// and by the storage quiescing when it gives up freeing the AI partition.
#pragma once

namespace update {

inline constexpr const char *outcome_log_path = "/mnt/nand/upfw.log";

// Writes the log (two 256-byte records: the code as "%d\n", then the message
// cut at 255 bytes, each padded with zero bytes) and echoes the message on
// standard error between the two writes. 256 (the second write's count), or
// -1 after reporting a failed open or write.
int write_upfw_log(int code, const char *message);

} // namespace update
