// Command line and run control.
#pragma once

namespace cli {

// Package requests and the package file, set by parse_command_line.
extern bool upfw_requested;
extern bool analysis_requested;
extern bool list_requested;
extern char upfw_file[128];

// Parses the command line and carries out the immediate options in order.
// Returns 0 always when it returns; after bad options it prints the usage
// text and ends the process with 255 instead.
int parse_command_line(int argc, char **argv);
void show_usage();

// The whole main flow; ends the process.
[[noreturn]] void run_requests(int argc, char **argv);
const char *update_result_text(int code);

} // namespace cli
