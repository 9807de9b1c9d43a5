// The one way tests build a simulated device: a SimDevice (the fixture
// SimTest holds one), filled by the installers of ptb_builder.h and
// update_device.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace testing_support {

// A simulated machine installed as the platform for as long as it lives. At
// its end no NAND rule may have been broken and no command run that the
// tool does not document, apart from violations a test took to judge them
// itself. Machine is SimPlatform or a class derived from it.
template <typename Machine> class BasicSimDevice {
public:
  BasicSimDevice() = default;
  ~BasicSimDevice() {
    const std::vector<std::string> all = sim.violations();
    EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(judged_), all.end()),
                ::testing::IsEmpty());
  }
  BasicSimDevice(const BasicSimDevice &) = delete;
  BasicSimDevice &operator=(const BasicSimDevice &) = delete;

  // The violations so far, for the caller to judge.
  std::vector<std::string> take_violations() {
    std::vector<std::string> all = sim.violations();
    judged_ = all.size();
    return all;
  }

  Machine sim;

private:
  platform::ScopedPlatform guard_{sim};
  size_t judged_ = 0;
};

using SimDevice = BasicSimDevice<sim::SimPlatform>;

// The fixture of every test on one simulated device.
class SimTest : public ::testing::Test {
protected:
  SimDevice sim_device_;
  sim::SimPlatform &sim = sim_device_.sim;
};

} // namespace testing_support

// Runs the statement, which must end the process with the status.
#define EXPECT_PROCESS_EXIT(statement, expected_status)                                                      \
  do {                                                                                                       \
    try {                                                                                                    \
      statement;                                                                                             \
      ADD_FAILURE() << "expected the process to exit with " << (expected_status);                            \
    } catch (const sim::ProcessExit &exit_) {                                                                \
      EXPECT_EQ(exit_.status, (expected_status));                                                            \
    }                                                                                                        \
  } while (0)
