// mkupfw: builds an upgrade package from section files, or prints the
// package digest of a file.
#include "platform/platform.h"
#include "tools/mkupfw/program.h"

int main(int argc, char **argv) {
  const int status = mkupfw::run(argc, argv);
  platform::os().console_flush();
  return status;
}
