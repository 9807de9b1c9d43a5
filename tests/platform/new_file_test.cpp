/*
 * Checks how create_new_file names the file it opens and when it gives up, all on the simulated
 * machine. Two calls for one target must yield two distinct new files and leave the target itself
 * absent. A missing directory must end the call with the errno of the open.
 */
#include "platform/new_file.h"

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/descriptor.h"
#include "tests/support/sim_fixture.h"

namespace {

class NewFileTest : public testing_support::SimTest {};

TEST_F(NewFileTest, IsCreatedBesideTheTargetUnderAFreshRandomName) {
  sim.add_dir("/dev/shm");
  std::string first, second;
  {
    const platform::Descriptor a(platform::create_new_file("/dev/shm/update", ".new", 0600, &first));
    const platform::Descriptor b(platform::create_new_file("/dev/shm/update", ".new", 0600, &second));
    ASSERT_TRUE(a.is_open());
    ASSERT_TRUE(b.is_open());
  }
  EXPECT_THAT(first, ::testing::MatchesRegex("/dev/shm/update\\.new[0-9a-f]{16}"));
  EXPECT_NE(first, second);
  // The umask applies as in a plain open; with 022, 0600 stays 0600.
  EXPECT_EQ(sim.file(first).mode, 0600u & ~sim.umask());
  EXPECT_EQ(sim.file(first).content, "");
  EXPECT_FALSE(sim.file_exists("/dev/shm/update"));
}

TEST_F(NewFileTest, AnErrorOtherThanAnExistingNameEndsTheAttempts) {
  std::string name;
  EXPECT_EQ(platform::create_new_file("/no/such/dir/pkg", ".tmp", 0644, &name), -1);
  EXPECT_EQ(errno, ENOENT);
  // The random digits differ per run, so only the fixed part can be compared. The name is filled
  // in although the open failed.
  EXPECT_THAT(name, ::testing::StartsWith("/no/such/dir/pkg.tmp"));
}

} // namespace
