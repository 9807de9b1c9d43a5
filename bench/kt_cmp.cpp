// The block comparison of the mtd-utils side of bench/kernel-timed.sh, as a
// careful shell script would compare a nanddump with its section:
//   kt-cmp FILE1 FILE2
// Exits 0 when the files hold the same bytes, 1 when they differ (first
// differing byte, or the shorter file's end, on standard error, worded as
// cmp does), 2 on trouble. Reads both files in 128 KiB blocks and compares
// each pair of blocks with memcmp, where BusyBox's cmp takes a byte at a time.
//
// Linked statically and free of the C++ library, for both guests.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t block = 128 * 1024;
unsigned char first[block];
unsigned char second[block];

// Fills buffer from fd up to size bytes (fewer only at the file's end);
// the count, or -1 on a read error.
ssize_t read_block(int fd, unsigned char *buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The first index at which the blocks differ, within count bytes.
size_t first_difference(size_t count) {
  size_t i = 0;
  while (i < count && first[i] == second[i]) {
    ++i;
  }
  return i;
}

int open_or_report(const char *path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "kt-cmp: %s: %s\n", path, std::strerror(errno));
  }
  return fd;
}

// 0 when the files are equal, 1 when they differ, 2 on a read error.
int compare(int a, int b, const char *name_a, const char *name_b) {
  unsigned long long offset = 0;
  for (;;) {
    const ssize_t got_a = read_block(a, first, block);
    const ssize_t got_b = read_block(b, second, block);
    if (got_a < 0 || got_b < 0) {
      std::fprintf(stderr, "kt-cmp: %s: %s\n", got_a < 0 ? name_a : name_b, std::strerror(errno));
      return 2;
    }
    const size_t common = static_cast<size_t>(got_a < got_b ? got_a : got_b);
    if (std::memcmp(first, second, common) != 0) {
      std::fprintf(stderr, "%s %s differ: byte %llu\n", name_a, name_b,
                   offset + first_difference(common) + 1);
      return 1;
    }
    offset += common;
    if (got_a != got_b) {
      std::fprintf(stderr, "kt-cmp: EOF on %s after byte %llu\n", got_a < got_b ? name_a : name_b, offset);
      return 1;
    }
    if (static_cast<size_t>(got_a) < block) {
      return 0;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kt-cmp FILE1 FILE2\n");
    return 2;
  }
  const int a = open_or_report(argv[1]);
  const int b = a < 0 ? -1 : open_or_report(argv[2]);
  if (a < 0 || b < 0) {
    return 2;
  }
  const int result = compare(a, b, argv[1], argv[2]);
  close(a);
  close(b);
  return result;
}
