// nand-image: saves an MTD partition to a disk and writes it back, raw, with
// the out-of-band bytes of every page: what nanddump --noecc --oob --bb=padbad
// and nandwrite --noecc --oob give, one erase block per system call instead
// of several per page (the persistent device of the real-kernel tier).
//
//   nand-image save DEVICE DISK OFFSET     erase block b of DEVICE, its pages
//                                          each followed by its OOB bytes, at
//                                          OFFSET + b x block-with-OOB; a bad
//                                          block as 0xFF
//   nand-image restore DEVICE DISK OFFSET  the same back into the erased
//                                          DEVICE: bad blocks skipped, pages
//                                          whose data and OOB are all 0xFF
//                                          left erased
//   nand-image marked DEVICE               the erase blocks of DEVICE that
//                                          carry a bad-block marker on flash
//                                          (what the next boot's scan finds
//                                          bad), one number a line
// Exit status 0, or 1 after a message on stderr.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Geometry {
  uint32_t block;  // erase block size
  uint32_t page;   // page size
  uint32_t oob;    // OOB bytes per page
  uint32_t pages;  // pages per erase block
  uint32_t blocks; // erase blocks of the device
  size_t unit() const { return size_t{pages} * (page + oob); }
};

int fail(const char *what) {
  std::fprintf(stderr, "nand-image: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool is_bad(int mtd, uint64_t offset, bool &bad) {
  loff_t at = static_cast<loff_t>(offset);
  const int answer = ioctl(mtd, MEMGETBADBLOCK, &at);
  bad = answer > 0;
  return answer >= 0;
}

bool all_ff(const uint8_t *bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0xFF; });
}

// One erase block, raw, into unit (pages interleaved with their OOB bytes).
bool read_block(int mtd, const Geometry &g, uint64_t offset, std::vector<uint8_t> &unit) {
  std::vector<uint8_t> data(g.block), oob(size_t{g.pages} * g.oob);
  mtd_read_req request{};
  request.start = offset;
  request.len = g.block;
  request.ooblen = oob.size();
  request.usr_data = reinterpret_cast<uintptr_t>(data.data());
  request.usr_oob = reinterpret_cast<uintptr_t>(oob.data());
  request.mode = MTD_OPS_RAW;
  if (ioctl(mtd, MEMREAD, &request) != 0) {
    return false;
  }
  for (uint32_t p = 0; p < g.pages; ++p) {
    uint8_t *at = unit.data() + size_t{p} * (g.page + g.oob);
    std::memcpy(at, data.data() + size_t{p} * g.page, g.page);
    std::memcpy(at + g.page, oob.data() + size_t{p} * g.oob, g.oob);
  }
  return true;
}

// The pages of unit that hold anything, raw, into the erased block.
bool write_block(int mtd, const Geometry &g, uint64_t offset, std::vector<uint8_t> &unit) {
  for (uint32_t p = 0; p < g.pages; ++p) {
    uint8_t *at = unit.data() + size_t{p} * (g.page + g.oob);
    if (all_ff(at, g.page + g.oob)) {
      continue;
    }
    mtd_write_req request{};
    request.start = offset + uint64_t{p} * g.page;
    request.len = g.page;
    request.ooblen = g.oob;
    request.usr_data = reinterpret_cast<uintptr_t>(at);
    request.usr_oob = reinterpret_cast<uintptr_t>(at + g.page);
    request.mode = MTD_OPS_RAW;
    if (ioctl(mtd, MEMWRITE, &request) != 0) {
      return false;
    }
  }
  return true;
}

int run(bool save, int mtd, int disk, uint64_t base) {
  mtd_info_user info{};
  if (ioctl(mtd, MEMGETINFO, &info) != 0) {
    return fail("MEMGETINFO");
  }
  const Geometry g{info.erasesize, info.writesize, info.oobsize, info.erasesize / info.writesize,
                   info.size / info.erasesize};
  std::vector<uint8_t> unit(g.unit());
  for (uint32_t b = 0; b < g.blocks; ++b) {
    const uint64_t offset = uint64_t{b} * g.block;
    const auto at = static_cast<off_t>(base + uint64_t{b} * g.unit());
    bool bad = false;
    if (!is_bad(mtd, offset, bad)) {
      return fail("MEMGETBADBLOCK");
    }
    if (save) {
      if (bad) {
        std::fill(unit.begin(), unit.end(), uint8_t{0xFF});
      } else if (!read_block(mtd, g, offset, unit)) {
        return fail("MEMREAD");
      }
      if (pwrite(disk, unit.data(), unit.size(), at) != static_cast<ssize_t>(unit.size())) {
        return fail("writing the disk");
      }
    } else if (!bad) {
      if (pread(disk, unit.data(), unit.size(), at) != static_cast<ssize_t>(unit.size())) {
        return fail("reading the disk");
      }
      if (!write_block(mtd, g, offset, unit)) {
        return fail("MEMWRITE");
      }
    }
  }
  return save && fsync(disk) != 0 ? fail("fsync") : 0;
}

// Whether the block at offset carries the kernel's bad-block marker in the
// raw spare bytes of its first or second page (byte 0 of a large page's
// spare area, byte 5 of a 512-byte page's).
bool has_marker(int mtd, const Geometry &g, uint64_t offset, bool &marked) {
  const size_t pos = g.page > 512 ? 0 : 5;
  std::vector<uint8_t> oob(g.oob);
  marked = false;
  for (uint32_t p = 0; p < 2 && p < g.pages; ++p) {
    mtd_read_req request{};
    request.start = offset + uint64_t{p} * g.page;
    request.ooblen = oob.size();
    request.usr_oob = reinterpret_cast<uintptr_t>(oob.data());
    request.mode = MTD_OPS_RAW;
    if (ioctl(mtd, MEMREAD, &request) != 0) {
      return false;
    }
    marked = marked || oob[pos] != 0xFF;
  }
  return true;
}

int list_marked(const char *device) {
  const int mtd = open(device, O_RDONLY);
  mtd_info_user info{};
  if (mtd < 0 || ioctl(mtd, MEMGETINFO, &info) != 0) {
    return fail(device);
  }
  const Geometry g{info.erasesize, info.writesize, info.oobsize, info.erasesize / info.writesize,
                   info.size / info.erasesize};
  for (uint32_t b = 0; b < g.blocks; ++b) {
    bool marked = false;
    if (!has_marker(mtd, g, uint64_t{b} * g.block, marked)) {
      return fail("MEMREAD");
    }
    if (marked) {
      std::printf("%u\n", b);
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "marked") {
    return list_marked(argv[2]);
  }
  const std::string mode = argc == 5 ? argv[1] : "";
  if (mode != "save" && mode != "restore") {
    std::fprintf(stderr, "usage: nand-image save|restore DEVICE DISK OFFSET, nand-image marked DEVICE\n");
    return 2;
  }
  const bool save = mode == "save";
  const int mtd = open(argv[2], save ? O_RDONLY : O_RDWR);
  if (mtd < 0) {
    return fail(argv[2]);
  }
  const int disk = open(argv[3], save ? O_WRONLY : O_RDONLY);
  if (disk < 0) {
    return fail(argv[3]);
  }
  return run(save, mtd, disk, std::strtoull(argv[4], nullptr, 0));
}
