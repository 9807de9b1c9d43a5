// The whole program on a simulated device, run as the sandbox process: the
// shared tables of the boot-parameter options and the two partition-table
// reports, with the device read back from the sandbox after each run.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox_device.h"
#include "tests/support/program_cases.h"

namespace {

using testing_support::ProgramCase;

// The shared row as a sandbox case: the machine read back after the run is
// checked as the in-process runner checks its own.
e2e::SandboxCase sandbox_case(const ProgramCase &c) {
  return {c.name, c.args, c.setup, c.out, c.err, c.status, [c](e2e::SandboxDevice &device) {
            testing_support::expect_machine_after(c, device.before(), device.after(), device.commands());
          }};
}

std::vector<e2e::SandboxCase> sandbox_cases(const std::vector<ProgramCase> &cases) {
  std::vector<e2e::SandboxCase> rows;
  for (const ProgramCase &c : cases) {
    rows.push_back(sandbox_case(c));
  }
  return rows;
}

class SandboxOptionsTest : public testing::TestWithParam<e2e::SandboxCase> {};

TEST_P(SandboxOptionsTest, Runs) { e2e::run_case(GetParam()); }

std::string case_name(const testing::TestParamInfo<e2e::SandboxCase> &param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Setters, SandboxOptionsTest,
                         testing::ValuesIn(sandbox_cases(testing_support::setter_cases())), case_name);
INSTANTIATE_TEST_SUITE_P(Sequences, SandboxOptionsTest,
                         testing::ValuesIn(sandbox_cases(testing_support::sequence_cases())), case_name);
INSTANTIATE_TEST_SUITE_P(RejectedTexts, SandboxOptionsTest,
                         testing::ValuesIn(sandbox_cases(testing_support::rejected_text_cases())), case_name);
INSTANTIATE_TEST_SUITE_P(RefusedStores, SandboxOptionsTest,
                         testing::ValuesIn(sandbox_cases(testing_support::refused_store_cases())), case_name);
INSTANTIATE_TEST_SUITE_P(Refusals, SandboxOptionsTest,
                         testing::ValuesIn(sandbox_cases(testing_support::refusal_cases())), case_name);
INSTANTIATE_TEST_SUITE_P(Reports, SandboxOptionsTest,
                         testing::ValuesIn(sandbox_cases(testing_support::report_cases())), case_name);

} // namespace
