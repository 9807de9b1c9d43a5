// Command line, run control and the outcome log.
#pragma once

namespace cli {

// Package requests and the package file, set by parse_command_line.
extern bool upfw_requested;
extern bool analysis_requested;
extern bool list_requested;
extern char upfw_file[128];

// Parses the command line and carries out the immediate options in order.
// Returns 0; after bad options prints the usage text and ends with 255.
int parse_command_line(int argc, char **argv);
void show_usage();

// The whole main flow; ends the process.
[[noreturn]] void run_requests(int argc, char **argv);
const char *update_result_text(int code);

// Writes /mnt/nand/upfw.log (two 256-byte records) and echoes the message on
// standard error. 256, or -1.
int write_upfw_log(int code, const char *message);

} // namespace cli
