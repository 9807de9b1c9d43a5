// The mkupfw program as a function, so that it runs in-process under test:
// the executable's main calls run and flushes the console.
#pragma once

namespace mkupfw {

// Runs mkupfw with the command line: 0 on success, 1 when a file or the
// layout is refused (after a message on stderr), 2 on a usage error.
int run(int argc, char **argv);

} // namespace mkupfw
