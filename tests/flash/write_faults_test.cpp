#include <cstdio>
#include <gtest/gtest.h>
#include "flash/flash.h"
#include "tests/flash/writer_world.h"
namespace {
using namespace writer_testing;
TEST(Explore, Ptb) {
  for (auto kind : {sim::OpKind::get_info, sim::OpKind::bad_block_query, sim::OpKind::read, sim::OpKind::erase, sim::OpKind::write, sim::OpKind::mark_bad}) {
    for (int n = 1; n < 5; ++n) {
      WriterWorld w(with_bad_blocks({2}));
      w.ptb.fail_nth(kind, static_cast<uint64_t>(n));
      int r = flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 40000));
      std::printf("kind %d n %d r %d same %d\nERR[%s]\n", (int)kind, n, r, (int)(w.ptb.contents()==w.ptb_before), w.sim.stderr_text().c_str());
      for (auto& v : w.sim.violations()) std::printf("V %s\n", v.c_str());
    }
  }
  WriterWorld w(with_bad_blocks({2}));
  (void)flash::nand_flash_write_file(package_path, make_request(ker2_device, "ker2", 2048, 40000));
  for (auto& op : w.ptb.log()) std::printf("ptb op %d %llu %llu\n", (int)op.kind, (unsigned long long)op.offset, (unsigned long long)op.length);
  int counts[7] = {};
  for (auto& op : w.part.log()) counts[(int)op.kind]++;
  for (int k = 0; k < 7; ++k) std::printf("part kind %d: %d\n", k, counts[k]);
}
}
