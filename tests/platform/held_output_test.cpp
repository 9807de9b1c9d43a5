#include "platform/held_output.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/sim/sim_console.h"

namespace {

using platform::HeldOutput;
using platform::Stream;

// The held console on the simulated console's outputs, one hold begun.
class Held : public ::testing::Test {
protected:
  void SetUp() override { held.begin(); }
  void tool(Stream stream, const std::string &text) {
    held.put(console, stream, text.data(), text.size(), false);
  }
  void command(const std::string &text) { held.put(console, Stream::out, text.data(), text.size(), true); }
  // Ends the hold and writes everything held.
  void finish() {
    ASSERT_TRUE(held.end());
    held.drain(console);
  }
  // A reader of standard output that stops after `reads` bytes (its pipe
  // takes nothing more) and reads on at `at_ms` (-1: never).
  void stop_reader(uint64_t reads, int64_t at_ms) {
    console.set_reader(Stream::out, {reads, false, at_ms, 0});
  }

  sim::SimConsole console;
  HeldOutput held;
};

TEST_F(Held, AReaderThatKeepsUpGetsEverythingAtOnceInOrder) {
  tool(Stream::out, "Update bld partition:\n");
  command("\rErasing 128 Kibyte @ 0 --  0 % complete ");
  tool(Stream::err, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n");
  command("\rErasing 128 Kibyte @ 40000 -- 100 % complete\n");
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(console.out(), "Update bld partition:\n\rErasing 128 Kibyte @ 0 --  0 % complete "
                           "\rErasing 128 Kibyte @ 40000 -- 100 % complete\n");
  EXPECT_EQ(console.err(), "Bad block at 20000, 1 block(s) from 20000 will be skipped\n");
  ASSERT_EQ(console.chunks().size(), 3u);
  EXPECT_EQ(console.chunks()[1].stream, Stream::err);
  EXPECT_EQ(console.now(), 0);
}

// What a stopped reader does not take waits, the later standard error line
// behind it, until the hold ends; then it is written whole once the reader
// reads on, and the work never waited before that.
TEST_F(Held, AStoppedReaderMakesOnlyTheEndOfTheHoldWait) {
  stop_reader(10, 7000);
  tool(Stream::out, "image_length = 0x00001388\n");
  tool(Stream::err, "Read back of /dev/mtd1 failed\n");
  EXPECT_EQ(console.out(), "image_leng");
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(console.now(), 0);
  console.advance(3000);
  command("\rErasing 128 Kibyte @ 0 --  0 % complete ");
  finish();
  EXPECT_EQ(console.now(), 7000);
  EXPECT_EQ(console.out(), "image_length = 0x00001388\n\rErasing 128 Kibyte @ 0 --  0 % complete ");
  EXPECT_EQ(console.err(), "Read back of /dev/mtd1 failed\n");
  EXPECT_EQ(held.dropped(), 0u);
}

// A command's output is dropped once the output has taken nothing for 5 s,
// the held part with it; the tool's lines stay, in order.
TEST_F(Held, CommandOutputIsDroppedOnlyAfterFiveSecondsOfStall) {
  stop_reader(0, 60000);
  command("A");
  tool(Stream::out, "1\n");
  command("B");
  console.advance(4999);
  command("C");
  EXPECT_EQ(held.dropped(), 0u);
  console.advance(1);
  command("D");
  tool(Stream::err, "2\n");
  EXPECT_EQ(held.dropped(), 4u); // "A", "B", "C" held, and "D"
  command("E");
  tool(Stream::out, "3\n");
  finish();
  EXPECT_EQ(console.out(), "1\n3\n");
  EXPECT_EQ(console.err(), "2\n");
  EXPECT_EQ(held.dropped(), 5u);
}

// Bytes the output takes restart the five seconds.
TEST_F(Held, ProgressRestartsTheStall) {
  stop_reader(0, 4000);
  command("A");
  console.advance(4000);
  held.pump(console); // the reader reads on: "A" goes out
  console.set_reader(Stream::out, {1, false, -1, 0});
  command("B");
  console.advance(4999);
  command("C");
  EXPECT_EQ(held.dropped(), 0u);
  console.advance(1);
  command("D");
  EXPECT_EQ(held.dropped(), 3u);
  EXPECT_EQ(console.out(), "A");
}

TEST_F(Held, AReaderThatGoesAwayLosesOnlyItsOwnStream) {
  console.set_reader(Stream::out, {5, true, -1, 0});
  tool(Stream::out, "Update ker2 partition:\n");
  command("\rErasing 128 Kibyte @ 0 --  0 % complete ");
  tool(Stream::err, "update success!\n");
  finish();
  EXPECT_EQ(console.out(), "Updat");
  EXPECT_EQ(console.err(), "update success!\n");
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(console.violations().empty());
}

// Past the limit a command may write on only once the output took some of
// it, or has stalled for 5 s: until then the command waits.
TEST_F(Held, CommandOutputBeyondTheLimitWaitsForTheOutput) {
  struct Case {
    const char *name;
    int64_t reads_on_ms;
    int64_t waited_ms;
    uint64_t dropped;
  };
  for (const Case &c :
       {Case{"reader reads on after 2 s", 2000, 2000, 0}, Case{"reader stays stopped", -1, 5000, 17}}) {
    SCOPED_TRACE(c.name);
    sim::SimConsole output;
    output.set_reader(Stream::out, {0, false, c.reads_on_ms, 0});
    HeldOutput limited(16);
    limited.begin();
    const std::string progress(16, 'p');
    limited.put(output, Stream::out, progress.data(), progress.size(), true);
    EXPECT_TRUE(limited.take_command_output(output));
    EXPECT_EQ(output.now(), c.waited_ms);
    limited.put(output, Stream::out, "q", 1, true);
    EXPECT_EQ(limited.dropped(), c.dropped);
  }
}

} // namespace
