// The fixture every test on the simulated device starts from.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"

namespace testing_support {

class SimTest : public ::testing::Test {
protected:
  // No test may break a NAND rule or run a command the tool does not document.
  void TearDown() override { EXPECT_THAT(sim.violations(), ::testing::IsEmpty()); }

  sim::SimPlatform sim;
  platform::ScopedPlatform guard{sim};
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
