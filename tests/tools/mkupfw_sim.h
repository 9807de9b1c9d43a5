// The builder run in-process on the simulated platform, as the tests of its
// options, rules, manifests and verification drive it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/argv.h"
#include "tests/support/sim_fixture.h"
#include "tools/mkupfw/program.h"

namespace testing_support {

class MkupfwSimTest : public SimTest {
protected:
  // mkupfw's status for these arguments (argv[0] is added).
  int run(const std::vector<std::string> &args) {
    Argv line("mkupfw", args);
    return mkupfw::run(line.argc(), line.argv());
  }
};

} // namespace testing_support
