// The bad-input table: the whole program on a simulated device fed broken
// or hostile outside input (package files, the PTB on flash, /proc/mtd, the
// log directory, /dev/shm). Each row states the exact error, the exit status
// and what stays as it was.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/sandbox_device.h"
#include "tests/support/extraction_limits.h"
#include "tests/support/fdt_cases.h"
#include "tests/support/outcome_log.h"
#include "tests/support/package_builder.h"
#include "tests/support/ptb_builder.h"
#include "tests/support/update_device.h"

namespace {

using e2e::SandboxDevice;
using testing::AllOf;
using testing::EndsWith;
using testing::Eq;
using testing::HasSubstr;
using testing::Not;
using testing_support::log_record;
using testing_support::PackageBuilder;
using testing_support::PackageSection;

// The expected messages below spell this path out, so a change here must be made there as well.
const std::string package_path = "/dev/shm/updateFW.bin";
const std::string fdt_line = "fdt is in the PTB block \n";
// A short read sets no error number: the error printer shows the one an
// earlier failed call left (in the sandbox, a lookup of a missing file).
const std::string stale_errno = "No such file or directory";

// One case: the device to build, the arguments to run it with and what must come out. Standard
// output takes a matcher because some rows pin only its beginning, end or a part, while standard
// error must match exactly. The status is the low eight bits of the program's negative code: -1
// shows as 255, -2 as 254, -16 as 240. The check may be empty, and faults, kept last with a
// default, can be left out of a row.
struct Row {
  std::string name;
  std::vector<std::string> args;
  e2e::DeviceSetup setup;
  testing::Matcher<const std::string &> out;
  std::string err;
  int status;
  e2e::DeviceCheck check;
  std::vector<std::string> faults = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure,
// instead of dumping the bytes of the struct.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// --- Devices -----------------------------------------------------------------

// The update board with the package file and optional extra setup.
e2e::DeviceSetup board(const std::string &package, testing_support::DeviceOptions options = {},
                       e2e::DeviceSetup extra = {}) {
  // The arguments are captured by value because the returned function runs after this call has
  // ended. The extra setup comes last, so it can replace files that the standard device or the
  // package step put there, as the /proc/mtd rows do.
  return [package, options, extra](sim::SimPlatform &machine) {
    testing_support::install_device(machine, options);
    machine.set_file(package_path, package);
    if (extra) {
      extra(machine);
    }
  };
}

// Kernel and root file system only: the kernel is the first section written.
std::vector<PackageSection> slot_sections() {
  // The indexes follow the order of full_sections(): 1 is the kernel and 2 the root file system.
  // Later helpers use index 4 of the same list for the device tree.
  std::vector<PackageSection> sections = testing_support::full_sections();
  return {sections[1], sections[2]};
}

std::string slot_package() { return testing_support::make_package(slot_sections()); }

// --- Checks ------------------------------------------------------------------

// Every file and every MTD device is as before.
void nothing_changed(SandboxDevice &device) {
  // The path lists are compared first, which catches files that were added or removed; the loop
  // then compares contents. Modes and link targets are not looked at here, so rows that depend on
  // them check them separately.
  e2e::expect_mtds_unchanged(device);
  EXPECT_EQ(device.after().file_paths(), device.before().file_paths());
  for (const std::string &path : device.before().file_paths()) {
    EXPECT_EQ(device.after().file(path).content, device.before().file(path).content) << path;
  }
}

// The outcome log holds the code and the message; nothing else changed.
e2e::DeviceCheck logged_only(const std::string &code, const std::string &message) {
  // Returns a check for rows whose device starts without a log: the loop below compares the files
  // that existed before, and an old log would have to be unchanged and hold the new records at
  // once.
  return [code, message](SandboxDevice &device) {
    e2e::expect_mtds_unchanged(device);
    // Fatal, so that the check returns here instead of reading a log that is not there.
    ASSERT_TRUE(device.after().file_exists("/mnt/nand/upfw.log"));
    EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content,
              log_record(code + "\n") + log_record(message));
    for (const std::string &path : device.before().file_paths()) {
      if (path != "/proc/sys/vm/drop_caches") { // written "3" around each flash write
        EXPECT_EQ(device.after().file(path).content, device.before().file(path).content) << path;
      }
    }
  };
}

// Builds the device, runs the program once and compares. The expectations are non-fatal, so one
// run reports wrong output, status and device state together. The row's own check comes last
// because it reads the state the run left behind.
void run_row(const Row &row) {
  SandboxDevice device(row.setup, row.faults);
  const e2e::RunResult result = device.run(row.args);
  EXPECT_THAT(result.out, row.out);
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.status, row.status);
  // Looked at apart from the status, so that a crash is reported as such.
  EXPECT_FALSE(result.signaled);
  EXPECT_THAT(device.violations(), testing::IsEmpty());
  if (row.check) {
    row.check(device);
  }
}

// The groups below all instantiate this one test with their own prefix, which gives names such as
// Header/BadInput.Row/TruncatedHeaderList.
class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, Row) { run_row(GetParam()); }

// Row names must therefore consist of letters, digits and underscores and be unique within their
// group, or GoogleTest refuses to register them.
std::string name_of(const testing::TestParamInfo<Row> &info) { return info.param.name; }

// --- Package header ------------------------------------------------------------

std::vector<Row> header_rows() {
  // The first section starts at 0x800 = 2048, right after the header, so 2047 bytes leave the
  // header one byte short.
  const std::string truncated = slot_package().substr(0, 2047);
  // Listing reports the bad image and writes no log, while -u and -a log the code -1 and their
  // message. That message carries its own newline, which is why the colon and the system's error
  // text stand on the next line of the expected output.
  return {
      {"TruncatedHeaderList",
       {"-l"},
       board(truncated),
       Eq("List upfw /dev/shm/updateFW.bin infomation.\n"),
       "Bad size: \"/dev/shm/updateFW.bin\" is no valid image\n"
       "List upfw /dev/shm/updateFW.bin infomation failed!\n",
       255,
       nothing_changed},
      {"TruncatedHeaderUpdate",
       {"-u"},
       board(truncated),
       Eq(""),
       "read output imager\n: Input/output error\nread output imager\n",
       255,
       logged_only("-1", "read output imager\n")},
      {"EmptyPackageAnalysis",
       {"-a"},
       board(""),
       Eq(""),
       "read output imager\n: Input/output error\nread output imager\n",
       255,
       logged_only("-1", "read output imager\n")},
  };
}

INSTANTIATE_TEST_SUITE_P(Header, BadInput, testing::ValuesIn(header_rows()), name_of);

// --- Sections past the end of the file, and offsets near 2^32 --------------------

// The eight lines of an entry block (listing and verification).
std::string entry_block(const std::string &name, const std::string &offset, const std::string &size,
                        const std::string &addr, const std::string &flag, const std::string &date,
                        const std::string &md5, const std::string &version) {
  // The numbers are passed as text without the 0x, already padded to eight digits, so that a row
  // states exactly what the program must print.
  return name + ": \noffset  = 0x" + offset + "\nsize    = 0x" + size + "\naddr    = 0x" + addr +
         "\nflag    = 0x" + flag + "\ndate    = " + date + "\nmd5     = " + md5 + "\nversion = " + version +
         "\n";
}

// The update package with the root file system's offset and size fields
// replaced; it is the last section of the file (31048 bytes long).
std::string slot_package_with_fs(uint32_t offset, uint32_t size) {
  // The kernel fills bytes 2048 to 11047 and the root file system 11048 to 31047. The offset and
  // size calls edit just the entry's fields; the data and the stored digest stay those of the
  // 20000-byte pattern, which the expected output relies on.
  return PackageBuilder()
      .section(1, testing_support::pattern(9000, 2), 0x1F070051, "ker")
      .section(2, testing_support::pattern(20000, 3), 0x1F070051, "fs_cv")
      .offset(2, offset)
      .size(2, size)
      .build();
}

// -u on such a package: refused by the verification at the root file system.
Row unreadable_fs_row(const std::string &name, uint32_t offset, uint32_t size, const std::string &offset_text,
                      const std::string &size_text) {
  // Both digests are taken from the patterns the package is built from. The root file system's
  // block is expected in the output although its data cannot be read, since the entry is printed
  // before the failure.
  const std::string ker_md5 = testing_support::package_digest(testing_support::pattern(9000, 2));
  const std::string fs_md5 = testing_support::package_digest(testing_support::pattern(20000, 3));
  // The printed version is the entry's 32-bit word taken byte by byte: 0x1F070051 is 0x1F, 0x07,
  // 0x00 and 0x51, or 31.7.0.81. The code -2 in the log comes back as status 254.
  return {
      name,
      {"-u"},
      board(slot_package_with_fs(offset, size)),
      Eq("version = 31.7.0.81\n" + fdt_line + "Begin update /dev/shm/updateFW.bin \n" +
         "Verify image /dev/shm/updateFW.bin \n" +
         entry_block("ker", "00000800", "00002328", "00000000", "00000000", "0/0/0", ker_md5, "31.7.0.81") +
         entry_block("fs_cv", offset_text, size_text, "00000000", "00000000", "0/0/0", fs_md5, "31.7.0.81")),
      "read output imager: " + stale_errno +
          "\nVerify update firmware faild!\nverify update firmware faild!\n",
      254,
      logged_only("-2", "verify update firmware faild!\n")};
}

// Differs from cmd_section, so a check of the content tells whether the old program was replaced.
const std::string old_program = "#!/bin/sh\necho old program\n";
// 27 bytes long; the ProgramPastEndOfFile row and its error text count on that.
const std::string cmd_section = "#!/bin/sh\necho new program\n";
// Starts with the magic number of a flattened device tree, followed by text that is no real tree.
// The space after \xED ends the escape. The whole is 13 bytes, which the offset of the program
// section depends on.
const std::string tool_section = "\xD0\x0D\xFE\xED new tree";

// The package that -a unpacks, with the "cmd" entry's fields edited.
PackageBuilder analysis_package() {
  // Returns the builder and not the finished bytes, so that rows can still edit fields by section
  // number. The data lie one after another from 2048: 7 bytes of root file system, 13 of tools,
  // then the program at 2068.
  return PackageBuilder()
      .section(2, "root fs", 0x1F070051, "fs_cv")
      .section(4, tool_section)
      .section(5, cmd_section);
}

// Uses fdt_line, which has to be defined above it: namespace-level objects in one source file are
// initialised in the order of their definitions.
const std::string analysis_out =
    "version = 31.7.0.81\n" + fdt_line + "Analysis image /dev/shm/updateFW.bin \n";

// -a with a "cmd" section that cannot be copied: the old program stays.
Row refused_program_row(const std::string &name, const PackageBuilder &package, const std::string &error) {
  // The old program is put in place first, with mode 0755. The tools section comes before the
  // program, so it is expected to be written although the run fails. "Create file" is also printed
  // for the program, before the error, and so does not mean that the file was replaced.
  return {name,
          {"-a"},
          board(package.build(), {},
                [](sim::SimPlatform &machine) { machine.set_file("/dev/shm/update", old_program, 0755); }),
          Eq(analysis_out + "Create file: /dev/shm/tools \nCreate file: /dev/shm/update \n"),
          error + "write /dev/shm/update faild\nAnalysis /dev/shm/updateFW.bin faild!\n",
          255,
          [](SandboxDevice &device) {
            e2e::expect_mtds_unchanged(device);
            // Content and mode are both compared, since a replacement could keep one and lose the
            // other.
            const sim::SimFile &program = device.after().file("/dev/shm/update");
            EXPECT_EQ(program.content, old_program);
            EXPECT_EQ(program.mode, 0755u);
            EXPECT_EQ(device.after().file("/dev/shm/tools").content, tool_section);
            EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").content,
                      log_record("-1\n") + log_record("Analysis /dev/shm/updateFW.bin faild!\n"));
            // New content goes to a neighbouring name containing ".new" first, so the refusal has
            // to remove that file as well.
            for (const std::string &path : device.after().file_paths()) {
              EXPECT_THAT(path, testing::Not(HasSubstr(".new"))) << "a half-written file is left";
            }
          }};
}

// The stored digest still belongs to the unedited program; the rows expect the range error, before
// any digest comparison.
Row refused_cmd_row(const std::string &name, uint32_t offset, uint32_t size, const std::string &error) {
  return refused_program_row(name, analysis_package().offset(5, offset).size(5, size), error);
}

std::vector<Row> range_rows() {
  // The file ends at 31048. 11048 + 20001 is one byte past that, and offset 31048 has no byte
  // behind it. The values from 2^31 up would turn negative in a signed 32-bit variable. In 32 bits
  // 0xFFFFF800 + 0x1000 wraps to 0x800, a place inside the file, so a check on a wrapped sum would
  // accept it; 2048 + 0xFFFFFFFF wraps to 2047 in the same way. The program starts at 2068 with 27
  // bytes left, so asking for 29 runs short.
  std::vector<Row> rows = {
      unreadable_fs_row("SectionPastEndOfFile", 11048, 20001, "00002B28", "00004E21"),
      unreadable_fs_row("OffsetAtEndOfFile", 31048, 20000, "00007948", "00004E20"),
      unreadable_fs_row("SizeOf2To31", 11048, 0x80000000u, "00002B28", "80000000"),
      unreadable_fs_row("OffsetOf2To31", 0x80000000u, 20000, "80000000", "00004E20"),
      unreadable_fs_row("OffsetAndSizeWrapPast2To32", 0xFFFFF800u, 0x1000, "FFFFF800", "00001000"),
      unreadable_fs_row("OffsetJustBelow2To32", 0xFFFFFFFFu, 1, "FFFFFFFF", "00000001"),
      unreadable_fs_row("SizeJustBelow2To32", 2048, 0xFFFFFFFFu, "00000800", "FFFFFFFF"),
      refused_cmd_row("ProgramPastEndOfFile", 2048 + 7 + 13, 29,
                      "read input imager: the package ends after 27 of the section's 29 bytes\n"),
  };
  // The shared table supplies more offsets and sizes with their error texts; the prefix marks
  // these rows as aimed at the program section.
  for (const testing_support::ExtractionLimitCase &c : testing_support::extraction_limit_cases) {
    rows.push_back(refused_cmd_row(std::string("Program") + c.name, c.offset, c.size, c.error));
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Range, BadInput, testing::ValuesIn(range_rows()), name_of);

// --- Unpacked sections whose digest differs from the stored one ---------------------

std::vector<Row> unpacked_digest_rows() {
  // The program's bytes changed after its digest was taken.
  PackageBuilder tampered = PackageBuilder()
                                .section(2, "root fs", 0x1F070051, "fs_cv")
                                .section(4, tool_section)
                                .section(5, "#!/bin/sh\necho bad program\n")
                                .md5(5, testing_support::package_digest(cmd_section));
  // The mismatch is made from both sides: changed data under the right digest, and right data
  // under a changed digest. The changed program is also 27 bytes long, so the size gives nothing
  // away and the digest alone must catch it.
  return {
      refused_program_row("ProgramChangedAfterItsDigest", tampered, "check_img_md5 cmd failed\n"),
      refused_program_row("ProgramWithAnotherStoredDigest", analysis_package().corrupt_digest(5),
                          "check_img_md5 cmd failed\n"),
  };
}

INSTANTIATE_TEST_SUITE_P(UnpackedDigest, BadInput, testing::ValuesIn(unpacked_digest_rows()), name_of);

// --- Names and digests that fill their fields ---------------------------------------

const std::string name16 = "ABCDEFGHIJKLMNOP";
// Shares no character with name16, so a name that ran on into other data would be easy to tell in
// the output.
const std::string last_name16 = "QRSTUVWXYZ012345";
// One character more than the 32 hex digits of an MD5 text, which leaves no terminator in the
// field.
const std::string md5_33(33, 'a');

// Entry 7 named with 16 characters (its digest text follows at once), entry
// 18, the last, named with 16 characters and a 33-character digest text; the
// bytes behind entry 18 up to the end of the header are all 'Z'.
std::string unterminated_package() {
  // The name and digest edits replace what the section calls stored, so they come after them. The
  // 'Z' run covers 1441 + 607 = 2048, the exact end of the header; a reader that missed the end of
  // the last field would print Z's, which the expected blocks do not contain.
  return PackageBuilder()
      .section(1, testing_support::pattern(900, 2), 0x1F070051, "ker")
      .section(2, testing_support::pattern(2000, 3), 0x1F070051, "fs_cv")
      .section(7, "seventh", 0x07000000, "x")
      .section(18, "last", 0x12000000, "x")
      .name(7, name16)
      .name(18, last_name16)
      .md5(18, md5_33)
      .bytes(1441, std::string(607, 'Z'))
      .build();
}

std::string unterminated_blocks() {
  const std::string ker_md5 = testing_support::package_digest(testing_support::pattern(900, 2));
  const std::string fs_md5 = testing_support::package_digest(testing_support::pattern(2000, 3));
  return entry_block("ker", "00000800", "00000384", "00000000", "00000000", "0/0/0", ker_md5, "31.7.0.81") +
         entry_block("fs_cv", "00000B84", "000007D0", "00000000", "00000000", "0/0/0", fs_md5, "31.7.0.81") +
         entry_block(name16, "00001354", "00000007", "00000000", "00000000", "0/0/0",
                     testing_support::package_digest("seventh"), "7.0.0.0") +
         entry_block(last_name16, "0000135B", "00000004", "00000000", "00000000", "0/0/0", md5_33,
                     "18.0.0.0");
}

std::vector<Row> name_rows() {
  // Listing prints the full-width fields and succeeds, while -u fails on the last entry, whose
  // stored digest is no MD5 of its data. In the other two rows the name begins with "fs_cv" or
  // "cmd" but fills all 16 characters: a name has to match as a whole, so the update finds no root
  // file system and the analysis no program.
  return {
      {"SixteenCharacterNamesList",
       {"-l"},
       board(unterminated_package()),
       Eq("List upfw /dev/shm/updateFW.bin infomation.\nImage info: \n" + unterminated_blocks()),
       "",
       0,
       nothing_changed},
      {"UnterminatedDigestUpdate",
       {"-u"},
       board(unterminated_package()),
       Eq("version = 31.7.0.81\n" + fdt_line + "Begin update /dev/shm/updateFW.bin \n" +
          "Verify image /dev/shm/updateFW.bin \n" + unterminated_blocks()),
       "check_img_md5 " + last_name16 +
           " failed\nVerify update firmware faild!\nverify update firmware faild!\n",
       254,
       logged_only("-2", "verify update firmware faild!\n")},
      {"RootFsNameOf16CharactersUpdate",
       {"-u"},
       board(PackageBuilder()
                 .section(1, testing_support::pattern(9000, 2), 0x1F070051, "ker")
                 .section(2, testing_support::pattern(20000, 3), 0x1F070051, "fs_cv")
                 .name(2, "fs_cvXXXXXXXXXXX")
                 .build()),
       Eq("version = 31.7.0.81\n" + fdt_line),
       "Do not match firmware(no pq560), update exit.\n: " + stale_errno +
           "\nDo not match firmware(no pq560), update exit.\n",
       241,
       logged_only("-15", "Do not match firmware(no pq560), update exit.\n")},
      {"ProgramNameOf16CharactersAnalysis",
       {"-a"},
       board(analysis_package().name(5, "cmdXXXXXXXXXXXXX").build()),
       Eq(analysis_out + "Create file: /dev/shm/tools \n"),
       "",
       0,
       [](SandboxDevice &device) {
         // The run succeeds although no program was unpacked: an entry with an unknown name is
         // passed over, and the tools are still written.
         e2e::expect_mtds_unchanged(device);
         EXPECT_FALSE(device.after().file_exists("/dev/shm/update"));
         EXPECT_EQ(device.after().file("/dev/shm/tools").content, tool_section);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Names, BadInput, testing::ValuesIn(name_rows()), name_of);

// --- A device tree longer than the FDT area ------------------------------------------

std::string package_with_tree(size_t size) {
  // Rebuilds the full package with a tree of the given size, so the builder computes offsets and
  // digests for the new data and the tree itself is what gets judged.
  std::vector<PackageSection> sections = testing_support::full_sections();
  sections[4].data = testing_support::device_tree(size, 5);
  return testing_support::make_package(sections);
}

// Bytes of a fixed pseudo-random sequence: no device-tree header.
std::string random_bytes(size_t size) {
  // The constant seed yields the same bytes on each run.
  std::mt19937 generator(13);
  std::string bytes(size, '\0');
  for (char &b : bytes) {
    b = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

std::string package_with_random_tree() {
  std::vector<PackageSection> sections = testing_support::full_sections();
  // 1200 bytes would fit the FDT area, so the refusal must come from the content and not from the
  // length.
  sections[4].data = random_bytes(1200);
  return testing_support::make_package(sections);
}

// A tree of the case table whose header is sound: its structure block (or
// its size) is not.
std::string package_with_case_tree(const std::string &tree) {
  std::vector<PackageSection> sections = testing_support::full_sections();
  sections[4].data = tree;
  return testing_support::make_package(sections);
}

std::string garbage_structure_tree() {
  // Position and size of the structure block are read from the tree's own header. The replacement
  // has the same size, so the total length and the other offsets in the header stay true and just
  // the block's content is broken.
  std::string tree = testing_support::board_tree();
  const uint32_t at = testing_support::be32_at(tree, testing_support::fdt_field::off_dt_struct);
  const uint32_t size = testing_support::be32_at(tree, testing_support::fdt_field::size_dt_struct);
  tree.replace(at, size, testing_support::pattern(size, 7));
  return tree;
}

std::vector<Row> tree_rows() {
  // Used with EndsWith: output that stops here shows that no partition update was announced after
  // the device information.
  const std::string refused_tree_end =
      "Get mtd device information!\n  current is fs1 \n[3] ver1:0x1000002 ver2:0x0 len:0xbb8\n\n";
  // The first three trees are refused for their content, the fourth for its length: 34753 bytes is
  // one more than the area holds, and the last row shows that 34752 still goes in. The refusals
  // log -16, which is status 240.
  return {
      {"DeviceTreeWithAGarbageStructureBlock",
       {"-u"},
       board(package_with_case_tree(garbage_structure_tree())),
       EndsWith(refused_tree_end),
       "Device tree section holds no valid device tree, nothing written!\nunknow error!\n",
       240,
       logged_only("-16", "unknow error!\n")},
      {"DeviceTreeWithAStructureSizeOfFFFFFF00",
       {"-u"},
       board(package_with_case_tree(
           testing_support::board_with(testing_support::fdt_field::size_dt_struct, 0xFFFFFF00))),
       EndsWith(refused_tree_end),
       "Device tree section holds no valid device tree, nothing written!\nunknow error!\n",
       240,
       logged_only("-16", "unknow error!\n")},
      {"DeviceTreeOfRandomBytes",
       {"-u"},
       board(package_with_random_tree()),
       EndsWith("Get mtd device information!\n  current is fs1 \n[3] ver1:0x1000002 ver2:0x0 len:0xbb8\n\n"),
       "Device tree section holds no valid device tree, nothing written!\nunknow error!\n",
       240,
       logged_only("-16", "unknow error!\n")},
      {"DeviceTreeOneByteTooLong",
       {"-u"},
       board(package_with_tree(34753)),
       EndsWith("Get mtd device information!\n  current is fs1 \n[3] ver1:0x1000002 ver2:0x0 len:0xbb8\n\n"),
       "Device tree of 34753 bytes does not fit the 34752-byte FDT area!\nunknow error!\n",
       240,
       logged_only("-16", "unknow error!\n")},
      {"DeviceTreeFillingTheArea",
       {"-u"},
       board(package_with_tree(34752)),
       HasSubstr("Update  partition:\ndev \t= \n"),
       "update success!\n",
       0,
       [](SandboxDevice &device) {
         // The area starts at byte 6208 of mtd2 and ends at 6208 + 34752 = 40960. The 1024 bytes
         // from there on must be as before, which shows that a tree filling the area does not
         // spill over.
         const std::string tree = testing_support::device_tree(34752, 5);
         const std::vector<uint8_t> area = device.bytes_after("/dev/mtd2", 6208, 34752);
         // Compared inside EXPECT_TRUE, so a mismatch prints the short note and not 34752 binary
         // bytes.
         EXPECT_TRUE(std::string(area.begin(), area.end()) == tree) << "the FDT area holds the tree";
         EXPECT_EQ(device.bytes_after("/dev/mtd2", 40960, 1024),
                   device.bytes_before("/dev/mtd2", 40960, 1024));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(DeviceTree, BadInput, testing::ValuesIn(tree_rows()), name_of);

// --- PTB text fields without terminator ------------------------------------------------

const std::string long_cmdline = [] {
  // The text is shorter than 256 characters, so resize pads it with 'w' to the full width of the
  // field and leaves no room for a terminator.
  std::string text = "console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs ";
  text.resize(256, 'w');
  return text;
}();

std::vector<uint8_t> unterminated_ptb() {
  // The command line field covers table bytes 3265 to 3520, so the '!' at 3521 sits directly
  // behind it. The expected report ends the command line after its 256th character and the chip
  // information after its 64th, and a reader that ran on would add foreign characters.
  return testing_support::device_ptb()
      .cmdline(long_cmdline)
      .chipinfo(std::string(64, 'C'))
      .bytes(964, std::vector<uint8_t>(32, 'S'))
      .bytes(3521, {'!'})
      .build();
}

// The command line with the selector's digit as the field's last byte, or
// cut off by the end of the field (its digit would be table byte 3521).
std::vector<uint8_t> selector_at_end_ptb(bool cut) {
  // Both texts are 256 characters long: 245 + 11 with the digit, 246 + 10 without it. In the cut
  // case a '1' is placed right behind the field, so a reader going past the end would see a
  // complete "ubi.mtd=fs1" and wrongly carry on.
  const std::string text = cut ? std::string(246, 'w') + "ubi.mtd=fs" : std::string(245, 'w') + "ubi.mtd=fs1";
  return testing_support::device_ptb().cmdline(text).bytes(3521, {cut ? uint8_t{'1'} : uint8_t{'!'}}).build();
}

testing_support::DeviceOptions with_ptb(std::vector<uint8_t> ptb) {
  testing_support::DeviceOptions options;
  options.ptb = std::move(ptb);
  return options;
}

std::vector<Row> ptb_text_rows() {
  // The show_info row has an empty package file and still succeeds, so that command does not
  // depend on the package. The cut selector is refused with -4, status 252, after the device
  // information line and before a slot is reported.
  return {
      {"UnterminatedTextFieldsShowInfo",
       {"--show_info"},
       board("", with_ptb(unterminated_ptb())),
       Eq(fdt_line + testing_support::default_records_report + "\nMore info: \ncmdline\t= " + long_cmdline +
          "\nchipinfo = " + std::string(64, 'C') + "\n"),
       "",
       0,
       nothing_changed},
      {"SelectorDigitIsTheFieldsLastByte",
       {"-u"},
       board(slot_package(), with_ptb(selector_at_end_ptb(false))),
       HasSubstr("  current is fs1 \n"),
       "update success!\n",
       0,
       [](SandboxDevice &device) {
         // Reads the 256-byte field and one byte more. The selector's last byte must change from 1
         // to 2 while the '!' behind it survives, so the new command line is written without a
         // terminator past the field.
         const std::vector<uint8_t> field = device.bytes_after("/dev/mtd2", 3265, 257);
         EXPECT_EQ(std::string(field.begin(), field.end()), std::string(245, 'w') + "ubi.mtd=fs2!");
       }},
      {"SelectorCutByTheFieldsEnd",
       {"-u"},
       board(slot_package(), with_ptb(selector_at_end_ptb(true))),
       EndsWith("Get mtd device information!\n"),
       "  unknow cmdline!\nupdate ptb partition faild!\n",
       252,
       logged_only("-4", "update ptb partition faild!\n")},
  };
}

INSTANTIATE_TEST_SUITE_P(PtbText, BadInput, testing::ValuesIn(ptb_text_rows()), name_of);

// --- /proc/mtd lines longer than the line buffer, long device names ----------------------

// The standard /proc/mtd with the line of ker2 (the kernel target when slot 1
// runs) replaced.
e2e::DeviceSetup with_ker2_line(const std::string &line) {
  // Runs as the extra setup, after the standard device is installed, and so replaces its
  // /proc/mtd.
  return board(slot_package(), {}, [line](sim::SimPlatform &machine) {
    std::string text = testing_support::proc_mtd_text(1u << 20);
    // Must match the generated text exactly, where 1u << 20 prints as 00100000. If it is not
    // found, find returns npos and replace throws std::out_of_range, so a change of the standard
    // text cannot pass unnoticed.
    const std::string standard = "mtd7: 00100000 00020000 \"ker2\"\n";
    text.replace(text.find(standard), standard.size(), line);
    machine.set_file("/proc/mtd", text);
  });
}

// The two names lie on both sides of the length limit: 26 characters are accepted, 27 are refused.
const std::string name26 = "mtd_of_twenty_six_chars_26";
const std::string name27 = "mtd_of_twenty_seven_chars27";

// The kernel's device is tried before the first write: refused, nothing of
// the update is written, no request line is printed.
Row kernel_target_row(const std::string &name, const std::string &line, const std::string &err) {
  // Slot 1 is running, so the kernel goes to ker2. The message of the refusal is the last line of
  // standard error and also the logged one; its code -8 gives status 248.
  return {name,
          {"-u"},
          with_ker2_line(line),
          AllOf(HasSubstr("  current is fs1 \n"), Not(HasSubstr("Update "))),
          err + "update kernel partition faild!\n",
          248,
          logged_only("-8", "update kernel partition faild!\n")};
}

std::vector<Row> proc_mtd_rows() {
  // sizeof counts the terminating zero, so 27 stands for 26 characters. The literals are repeated
  // here because sizeof on the std::string constants would give the size of the object.
  static_assert(sizeof "mtd_of_twenty_six_chars_26" == 27);
  static_assert(sizeof "mtd_of_twenty_seven_chars27" == 28);
  // The 26-character name passes the length check and fails later, when its device is opened and
  // does not exist. The two longer ones are reported as too long first.
  return {
      // Read in pieces of 1023 bytes: the piece that names ker2 starts with
      // 77 x, so its device name has 81 characters.
      kernel_target_row("LineLongerThan1024Bytes",
                        std::string(1100, 'x') + "mtd7: 00100000 00020000 \"ker2\"\n",
                        "mtd device name of ker2 too long\nopen flash: Is a directory\n"),
      kernel_target_row("DeviceNameOf27Characters", name27 + ": 00100000 00020000 \"ker2\"\n",
                        "mtd device name of ker2 too long\nopen flash: Is a directory\n"),
      kernel_target_row("DeviceNameOf26Characters", name26 + ": 00100000 00020000 \"ker2\"\n",
                        "open flash: No such file or directory\n"),
  };
}

INSTANTIATE_TEST_SUITE_P(ProcMtd, BadInput, testing::ValuesIn(proc_mtd_rows()), name_of);

// --- /mnt/nand that cannot be written ------------------------------------------------

std::vector<uint8_t> other_cpu_ptb() {
  // Entries 8 and 11 get words starting with 0x1E, where the package's sections carry 0x1F. Rows
  // using this table expect the CPU refusal, which comes before the update begins.
  return testing_support::device_ptb()
      .entry(8, 0x1E07004F, 0x07E50B1E, 0x02000000)
      .entry(11, 0x1E070050, 0x07E50C1F, 0x02400000)
      .build();
}

std::vector<Row> log_dir_rows() {
  // Handed to the sandbox as a fault and shared by the first two rows; the third fails just the
  // opening of the log file.
  const std::vector<std::string> unwritable = {"dir-unwritable /mnt/nand"};
  // A log that cannot be written adds an error line but does not change the result: the refusal
  // still ends with 242 and the update with 0.
  return {
      {"UnwritableLogDirRefusal",
       {"-u"},
       board(slot_package(), with_ptb(other_cpu_ptb())),
       Eq("version = 31.7.0.81\n" + fdt_line),
       "CPU not match firmware, update exit.\n: " + stale_errno +
           "\nopen /mnt/nand/upfw.log: Permission denied\n",
       242,
       nothing_changed,
       unwritable},
      {"UnwritableLogDirUpdate",
       {"-u"},
       board(slot_package()),
       HasSubstr("Get new ptb information!\n"),
       "open /mnt/nand/upfw.log: Permission denied\n",
       0,
       [](SandboxDevice &device) {
         // The update has to be carried out although it could not be logged, so the kernel is read
         // back from mtd7. It is compared in its padded form, the one that reaches the flash.
         EXPECT_FALSE(device.after().file_exists("/mnt/nand/upfw.log"));
         const std::string kernel = testing_support::padded(slot_sections()[0].data);
         const std::vector<uint8_t> written = device.bytes_after("/dev/mtd7", 0, kernel.size());
         EXPECT_EQ(std::string(written.begin(), written.end()), kernel);
       },
       unwritable},
      {"ReadOnlyLogOfAnEarlierRunRefusal",
       {"-u"},
       board(slot_package(), with_ptb(other_cpu_ptb()),
             [](sim::SimPlatform &machine) {
               // Two records of an earlier run. nothing_changed compares the file's content, so
               // they must survive the failed attempt to open it.
               machine.set_file("/mnt/nand/upfw.log", log_record("-9\n") + log_record("old\n"));
             }),
       Eq("version = 31.7.0.81\n" + fdt_line),
       "CPU not match firmware, update exit.\n: " + stale_errno +
           "\nopen /mnt/nand/upfw.log: Read-only file system\n",
       242,
       nothing_changed,
       {"fail-open /mnt/nand/upfw.log EROFS"}},
      // A link planted at the log's path is not followed: the file it names
      // stays as it was, as does the link, and the log is not written.
      {"LinkAtTheLogRefusal",
       {"-u"},
       board(slot_package(), with_ptb(other_cpu_ptb()),
             [](sim::SimPlatform &machine) {
               machine.set_file("/etc/shadow", "root:*:1:0:::::\n", 0600);
               machine.set_symlink("/mnt/nand/upfw.log", "/etc/shadow");
             }),
       Eq("version = 31.7.0.81\n" + fdt_line),
       "CPU not match firmware, update exit.\n: " + stale_errno +
           "\nopen /mnt/nand/upfw.log: Too many levels of symbolic links\n",
       242,
       [](SandboxDevice &device) {
         // nothing_changed compares contents, which would not show a link replaced by a file; the
         // line below therefore checks the link itself.
         nothing_changed(device);
         EXPECT_EQ(device.after().file("/mnt/nand/upfw.log").link_to, "/etc/shadow");
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(LogDir, BadInput, testing::ValuesIn(log_dir_rows()), name_of);

// --- Package paths that are not regular files ---------------------------------------

// The package path is a FIFO no process writes: it is opened without
// blocking and refused with each reader's own open-failure text.
std::vector<Row> fifo_package_rows() {
  // Does not go through board(), which would put a regular file with content at the package path.
  const e2e::DeviceSetup fifo_board = [](sim::SimPlatform &machine) {
    testing_support::install_device(machine, {});
    machine.set_special(package_path, sim::SimFile::Kind::fifo);
  };
  // Expected although the listing fails, since this heading is printed before the package is
  // opened.
  const std::string list_line = "List upfw /dev/shm/updateFW.bin infomation.\n";
  // The compatibility check refuses it first; its refusal is logged.
  const e2e::DeviceCheck still_a_fifo = [](SandboxDevice &device) {
    // logged_only returns a check, which is called at once on this device. The kind is checked in
    // addition, because the comparison of contents would not notice a FIFO that had become a
    // regular file.
    logged_only("-1", "open output imager!\n")(device);
    EXPECT_EQ(device.after().file(package_path).kind, sim::SimFile::Kind::fifo);
  };
  return {
      {"FifoList",
       {"-l"},
       fifo_board,
       Eq(list_line),
       "open output imager: No such device or address\nList upfw /dev/shm/updateFW.bin infomation failed!\n",
       255,
       nothing_changed},
      {"FifoAnalysis",
       {"-a"},
       fifo_board,
       Eq(""),
       "open output imager!\n: No such device or address\nopen output imager!\n",
       255,
       still_a_fifo},
      {"FifoUpdate",
       {"-u"},
       fifo_board,
       Eq(""),
       "open output imager!\n: No such device or address\nopen output imager!\n",
       255,
       still_a_fifo},
  };
}

INSTANTIATE_TEST_SUITE_P(Fifo, BadInput, testing::ValuesIn(fifo_package_rows()), name_of);

// --- Symbolic links planted in /dev/shm ------------------------------------------------

const std::string victim = "root:x:0:0:root:/root:/bin/sh\n";

// -a on the analysis package with the links planted; the victims outside
// /dev/shm stay as they were and the targets are plain files.
Row planted_row(const std::string &name, std::vector<std::pair<std::string, std::string>> links) {
  // The links are captured by value in both functions, as they run long after this call has
  // returned. Output and status are those of a normal analysis: a planted link is neither followed
  // nor a reason to fail.
  return {name,
          {"-a"},
          board(analysis_package().build(), {},
                [links](sim::SimPlatform &machine) {
                  machine.set_file("/etc/passwd", victim);
                  machine.set_file("/etc/fstab", victim);
                  for (const auto &[link, target] : links) {
                    machine.set_symlink(link, target);
                  }
                }),
          Eq(analysis_out + "Create file: /dev/shm/tools \nCreate file: /dev/shm/update \n"),
          "",
          0,
          [links](SandboxDevice &device) {
            e2e::expect_mtds_unchanged(device);
            EXPECT_EQ(device.after().file("/etc/passwd").content, victim);
            EXPECT_EQ(device.after().file("/etc/fstab").content, victim);
            // This file does not exist at the start and is the target of the dangling links, so it
            // would appear if a link were followed while creating a file.
            EXPECT_FALSE(device.after().file_exists("/etc/created"));
            const sim::SimFile &program = device.after().file("/dev/shm/update");
            // No link target means that the link was replaced by a plain file, not written
            // through. The modes are checked too: the program must be executable, the tools must
            // not.
            EXPECT_FALSE(program.link_to.has_value());
            EXPECT_EQ(program.content, cmd_section);
            EXPECT_EQ(program.mode, 0755u);
            const sim::SimFile &tools = device.after().file("/dev/shm/tools");
            EXPECT_FALSE(tools.link_to.has_value());
            EXPECT_EQ(tools.content, tool_section);
            EXPECT_EQ(tools.mode, 0644u);
            // The analysis has to do its work without running external commands.
            EXPECT_THAT(device.commands(), testing::IsEmpty());
          }};
}

std::vector<Row> link_rows() {
  // The rows cover links at one target, at both, links to a missing file, and links at the ".new0"
  // names used while writing. In that last row the final paths are free, so the temporary files
  // are what gets tested.
  return {
      planted_row("LinkAtProgram", {{"/dev/shm/update", "/etc/passwd"}}),
      planted_row("LinkAtTools", {{"/dev/shm/tools", "/etc/fstab"}}),
      planted_row("LinksAtBothTargets",
                  {{"/dev/shm/update", "/etc/passwd"}, {"/dev/shm/tools", "/etc/fstab"}}),
      planted_row("DanglingLinks", {{"/dev/shm/update", "/etc/created"}, {"/dev/shm/tools", "/etc/created"}}),
      planted_row("LinkAtTheNewFilesName",
                  {{"/dev/shm/update.new0", "/etc/passwd"}, {"/dev/shm/tools.new0", "/etc/fstab"}}),
  };
}

INSTANTIATE_TEST_SUITE_P(DevShm, BadInput, testing::ValuesIn(link_rows()), name_of);

} // namespace
