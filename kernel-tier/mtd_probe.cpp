// mtd-probe: asks the kernel's MTD character device the questions on which
// the NAND simulator (platform/sim/nand_sim.h) models it, and prints one
// line per answer, "NAME: RESULT" with RESULT the returned value or
// "-1 ERRNO-NAME". The real-kernel tier (scenario mtd-model) holds the
// kernel's answers, and notes where the simulator answers otherwise.
//
//   mtd-probe DEVICE   (an erased partition whose blocks 1..4 are: bad,
//                       weak (erase fails), holding a weak page (program
//                       fails) and a grave page (read fails) at their start)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

int fd = -1;
mtd_info_user info{};

std::string answer(long long result) {
  if (result < 0) {
    return "-1 " + std::string(strerrorname_np(errno));
  }
  return std::to_string(result);
}

void print(const char *name, long long result) {
  const std::string text = answer(result);
  std::printf("%s: %s\n", name, text.c_str());
}

long long bad(long long offset) {
  loff_t at = offset;
  return ioctl(fd, MEMGETBADBLOCK, &at);
}

long long mark(long long offset) {
  loff_t at = offset;
  return ioctl(fd, MEMSETBADBLOCK, &at);
}

// The marker byte of the page at offset, read raw (MEMREAD, MTD_OPS_RAW,
// spare bytes only), or the read's failure.
long long raw_marker(long long offset) {
  std::vector<uint8_t> oob(info.oobsize);
  mtd_read_req request{};
  request.start = static_cast<uint64_t>(offset);
  request.ooblen = oob.size();
  request.usr_oob = reinterpret_cast<uintptr_t>(oob.data());
  request.mode = MTD_OPS_RAW;
  if (ioctl(fd, MEMREAD, &request) != 0) {
    return -1;
  }
  return oob[0];
}

long long erase(uint32_t start, uint32_t length) {
  erase_info_user request{start, length};
  return ioctl(fd, MEMERASE, &request);
}

long long write_bytes(long long offset, size_t count, uint8_t value) {
  std::vector<uint8_t> bytes(count, value);
  return pwrite(fd, bytes.data(), count, offset);
}

// The first byte at offset, as a number (or the read's failure).
long long byte_at(long long offset) {
  uint8_t value = 0;
  const ssize_t got = pread(fd, &value, 1, offset);
  return got == 1 ? value : got;
}

long long failed_ecc() {
  mtd_ecc_stats stats{};
  return ioctl(fd, ECCGETSTATS, &stats) < 0 ? -1 : stats.failed;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: mtd-probe DEVICE\n", stderr);
    return 2;
  }
  fd = open(argv[1], O_RDWR);
  if (fd < 0 || ioctl(fd, MEMGETINFO, &info) < 0) {
    std::perror(argv[1]);
    return 2;
  }
  const long long es = info.erasesize;
  const long long ws = info.writesize;
  const long long size = info.size;
  std::printf("geometry: %u %u %u %u\n", info.erasesize, info.writesize, info.oobsize, info.writesize / 4);

  print("bad block query, good block", bad(0));
  print("bad block query, bad block", bad(es));
  print("bad block query, inside a bad block", bad(es + 100));
  print("bad block query, last byte", bad(size - 1));
  print("bad block query, at the end", bad(size));
  print("bad block query, negative", bad(-es));
  mtd_ecc_stats stats{};
  print("ECCGETSTATS badblocks", ioctl(fd, ECCGETSTATS, &stats) < 0 ? -1 : stats.badblocks);

  print("erase unaligned start", erase(static_cast<uint32_t>(ws), static_cast<uint32_t>(es)));
  print("erase unaligned length", erase(0, static_cast<uint32_t>(es + ws)));
  print("erase past the end", erase(static_cast<uint32_t>(size - es), static_cast<uint32_t>(2 * es)));
  print("erase a bad block", erase(static_cast<uint32_t>(es), static_cast<uint32_t>(es)));
  print("program block 0 page 0", write_bytes(0, static_cast<size_t>(ws), 0x00));
  print("erase blocks 0..1 (1 bad)", erase(0, static_cast<uint32_t>(2 * es)));
  print("  block 0 afterwards (erased = 255)", byte_at(0));
  print("program block 2 page 0", write_bytes(2 * es, static_cast<size_t>(ws), 0x00));
  print("erase a weak block", erase(static_cast<uint32_t>(2 * es), static_cast<uint32_t>(es)));
  print("  weak block afterwards", byte_at(2 * es));
  print("  weak block bad afterwards", bad(2 * es));

  print("write one page", write_bytes(5 * es, static_cast<size_t>(ws), 0xF0));
  print("write the page again (program twice)", write_bytes(5 * es, static_cast<size_t>(ws), 0x3C));
  print("  page afterwards (AND = 48)", byte_at(5 * es));
  print("write a sub-page (512 bytes)", write_bytes(5 * es + ws, 512, 0x11));
  print("write a sub-page at 512", write_bytes(5 * es + ws + 512, 512, 0x22));
  print("write 100 bytes", write_bytes(5 * es + 2 * ws, 100, 0x33));
  print("write 2048 bytes at offset 100", write_bytes(5 * es + 3 * ws + 100, static_cast<size_t>(ws), 0x33));
  print("write 2560 bytes (a page and a sub-page)",
        write_bytes(5 * es + 4 * ws, static_cast<size_t>(ws) + 512, 0x44));
  print("write two pages", write_bytes(5 * es + 6 * ws, static_cast<size_t>(2 * ws), 0x55));
  print("write 0 bytes", write_bytes(5 * es + 8 * ws, 0, 0x66));
  print("write into a bad block", write_bytes(es, static_cast<size_t>(ws), 0x77));
  print("  bad block afterwards", byte_at(es));
  print("write the weak page", write_bytes(3 * es, static_cast<size_t>(ws), 0x88));
  print("  weak page afterwards", byte_at(3 * es));
  print("write at the end", write_bytes(size, static_cast<size_t>(ws), 0x99));
  print("write across the end", write_bytes(size - ws, static_cast<size_t>(2 * ws), 0x99));

  uint8_t buffer[4096];
  print("read 300 bytes at offset 100", pread(fd, buffer, 300, 100));
  print("read at the end", pread(fd, buffer, 10, size));
  print("read across the end", pread(fd, buffer, 4096, size - 2048));
  print("read a bad block", pread(fd, buffer, 2048, es));
  // nandsim fails only reads of a page that was written.
  print("program the grave page", write_bytes(4 * es, static_cast<size_t>(ws), 0xA5));
  const long long before = failed_ecc();
  print("read the grave page", pread(fd, buffer, 2048, 4 * es));
  // A grave page reads back as random bytes: each 256-byte ECC step fails
  // unless its bytes happen to look correctable, so the count varies a little.
  const long long failures = failed_ecc() - before;
  print("  ECC failures counted, 1 to one per 256-byte step", failures >= 1 && failures <= ws / 256 ? 1 : 0);

  print("mark a good block bad (block 6 programmed)",
        (write_bytes(6 * es, static_cast<size_t>(ws), 0), mark(6 * es)));
  print("  marked block bad afterwards", bad(6 * es));
  print("  marked block content afterwards", byte_at(6 * es));
  print("  erase the marked block", erase(static_cast<uint32_t>(6 * es), static_cast<uint32_t>(es)));
  // The marker goes into the spare area of the block's first pages: block 3
  // starts with the weak page, so marking it fails, yet the kernel's
  // in-memory table holds it bad from now on (not counted as bad).
  print("mark the block starting with the weak page", mark(3 * es));
  print("  that block bad afterwards", bad(3 * es));
  // What reached the flash, as the next boot's scan and the boot loader read
  // it: the raw spare byte of the marker (byte 0 of a large page's).
  print("  raw marker of the marked block 6, page 0", raw_marker(6 * es));
  print("  raw marker of the marked block 6, page 1", raw_marker(6 * es + ws));
  print("  raw marker of the weak-page block, page 0", raw_marker(3 * es));
  print("  raw marker of the weak-page block, page 1", raw_marker(3 * es + ws));
  print("  raw marker of a good block, page 0", raw_marker(0));
  print("  raw marker of the factory-bad block 1, page 0", raw_marker(es));
  print("mark at the end", mark(size));
  print("ECCGETSTATS badblocks afterwards", ioctl(fd, ECCGETSTATS, &stats) < 0 ? -1 : stats.badblocks);
  close(fd);
  return 0;
}
