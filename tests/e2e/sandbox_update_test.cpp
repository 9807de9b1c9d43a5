// End-to-end update rows: the sandbox program updates a whole simulated device.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox_device.h"
#include "tests/support/outcome_log.h"
#include "tests/support/update_device.h"

namespace {

using namespace testing_support;

TEST(SandboxUpdate, FullUpdateFromSlot1) {
  const std::vector<PackageSection> sections = full_sections();
  e2e::SandboxDevice device([&](sim::SimPlatform &machine) {
    install_device(machine);
    machine.set_file("/dev/shm/updateFW.bin", make_package(sections));
  });
  const e2e::RunResult result = device.run({"-u"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "update success!\n");
  EXPECT_THAT(result.out, ::testing::HasSubstr("Begin update /dev/shm/updateFW.bin \n"));
  EXPECT_THAT(device.violations(), ::testing::IsEmpty());
  const std::string kernel = padded(sections[1].data);
  // The comparison runs over the padded length, so the fill behind the section data must be right
  // as well as the data itself.
  EXPECT_EQ(as_text(device.bytes_after("/dev/mtd7", 0, kernel.size())), kernel);
  const std::string fs = padded(sections[2].data);
  EXPECT_EQ(as_text(device.bytes_after("/dev/mtd8", 0, fs.size())), fs);
  const std::string cmdline = as_text(device.bytes_after("/dev/mtd2", 3265, 256));
  // The command line is a NUL-terminated text in a 256-byte field at offset 3265; cutting at the
  // first NUL leaves whatever follows it out of the comparison.
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')),
            "console=ttyS0 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs");
  // A successful run leaves exactly two records, the result number and then the message that also
  // went to standard error.
  EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content,
            log_record("0\n") + log_record("update success!\n"));
  // The new images went to mtd7 and mtd8; mtd5 must still hold the first 6144 bytes of its old
  // image.
  EXPECT_EQ(as_text(device.bytes_after("/dev/mtd5", 0, 6144)), old_image(5));
  // The caches were dropped through the mode-0200 control file.
  EXPECT_EQ(device.after().file("/proc/sys/vm/drop_caches").content, "3");
  EXPECT_EQ(device.after().file("/proc/sys/vm/drop_caches").mode, 0200u);
}

TEST(SandboxUpdate, CompatibilityRefusalEndsWith242) {
  e2e::SandboxDevice device([&](sim::SimPlatform &machine) {
    DeviceOptions options;
    options.ptb = device_ptb()
                      .entry(8, 0x1E07004F, 0x07E50B1E, 0x02000000)
                      .entry(11, 0x1E070050, 0x07E50C1F, 0x02400000)
                      .build();
    install_device(machine, options);
    machine.set_file("/dev/shm/updateFW.bin", make_package(full_sections()));
  });
  const e2e::RunResult result = device.run({"-u"});
  EXPECT_EQ(result.status, 242);
  // Only the end of standard error is fixed here, so other messages may come before the refusal.
  EXPECT_THAT(result.err, ::testing::EndsWith("CPU not match firmware, update exit.\n"));
  EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content,
            log_record("-14\n") + log_record("CPU not match firmware, update exit.\n"));
  // No device is excepted, so the PTB on mtd2 must be unchanged too, along with the bad-block
  // marks.
  e2e::expect_mtds_unchanged(device);
}

// The real program on a sealed package: the seal matches, or one changed
// byte of the kernel section is refused by it with 237 before anything else.
TEST(SandboxUpdate, SealedPackageUpdatesAndAChangedOneIsRefusedWith237) {
  const std::string sealed = seal_package(make_package(full_sections()));
  e2e::SandboxDevice good([&](sim::SimPlatform &machine) {
    install_device(machine);
    machine.set_file("/dev/shm/updateFW.bin", sealed);
  });
  // The same sealed bytes must be accepted first; otherwise the refusal below could have a cause
  // other than the changed byte.
  EXPECT_EQ(good.run({"-u"}).status, 0);

  std::string changed = sealed;
  // XOR with 0x04 flips one bit of byte 7065, so the byte is certain to differ while the package
  // length stays the same.
  changed[2048 + 5000 + 17] ^= 0x04; // inside the kernel, behind bld
  e2e::SandboxDevice device([&](sim::SimPlatform &machine) {
    install_device(machine);
    machine.set_file("/dev/shm/updateFW.bin", changed);
  });
  const e2e::RunResult result = device.run({"-a", "-u"});
  const std::string message = "Package seal does not match the package, update exit.\n";
  EXPECT_EQ(result.status, 237);
  EXPECT_EQ(result.out, "");
  // With both options given, the message is expected twice on standard error but only once in the
  // log, after the record for -19.
  EXPECT_EQ(result.err, message + message);
  EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content, log_record("-19\n") + log_record(message));
  // The absent tools directory shows that the run stopped before it put anything there.
  EXPECT_FALSE(device.after().file_exists("/dev/shm/tools"));
  e2e::expect_mtds_unchanged(device);
}

} // namespace
