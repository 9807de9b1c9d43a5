/*
 * Passes the arguments on; should run_requests return, the exit status is 0.
 */
#include "cli/cli.h"

int main(int argc, char **argv) { cli::run_requests(argc, argv); }
