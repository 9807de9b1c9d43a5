// The whole-package CRC-32 against zlib's crc32, side by side in one run:
// the memory form on the same 64 MiB buffer, and the file forms the writer
// uses (crc32_file, and package_crc32 with its cache dropped before every
// pass) on a 256 MiB package file in /dev/shm against zlib fed the same file
// in the same 65536-byte reads. Prints after the benchmark table, from the
// repetitions paired by round:
//   ratio crc <common::crc32 throughput / zlib crc32 throughput>
//   ratio crcfile <crc32_file throughput / zlib over the file>
// each the median of the rounds' ratios, with their minimum and maximum.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "common/crc32.h"
#include "common/crc32_forms.h"
#include "flash/package_crc.h"

namespace {

constexpr size_t buffer_size = 64u << 20;
constexpr size_t file_size = 256u << 20;
constexpr const char *file_path = "/dev/shm/crc_bench.upfw";

const std::string &bytes_of(size_t size) { return bench::random_bytes(size, 0x2545F4914F6CDD1Du); }

uint32_t zlib_crc(const std::string &bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 2^32 - 1 bytes per call; the buffers here are smaller.
  crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<uint32_t>(crc);
}

const char *form_name() {
  switch (common::crc32_active_form()) {
  case common::Crc32Form::clmul:
    return "carry-less multiply";
  case common::Crc32Form::arm:
    return "CRC32 instructions";
  case common::Crc32Form::table:
    break;
  }
  return "table";
}

bool write_file() {
  static bool written = false;
  if (!written) {
    const std::string &bytes = bytes_of(file_size);
    std::FILE *file = std::fopen(file_path, "wb");
    if (file == nullptr) {
      std::perror(file_path);
      return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    written = std::fclose(file) == 0 && ok;
  }
  return written;
}

void BM_Crc32Memory(benchmark::State &state) {
  const std::string &bytes = bytes_of(buffer_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::crc32(bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer_size));
}

void BM_ZlibCrc32Memory(benchmark::State &state) {
  const std::string &bytes = bytes_of(buffer_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zlib_crc(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer_size));
}

void BM_Crc32File(benchmark::State &state) {
  if (!write_file()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  for (auto _ : state) {
    uint32_t crc = 0;
    if (flash::crc32_file(file_path, &crc) != 0) {
      state.SkipWithError("crc32_file failed");
      break;
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

void BM_PackageCrc32(benchmark::State &state) {
  if (!write_file()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  for (auto _ : state) {
    flash::forget_package_crc(); // time the pass, not the cache
    uint32_t crc = 0;
    if (flash::package_crc32(file_path, &crc) != 0) {
      state.SkipWithError("package_crc32 failed");
      break;
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

// zlib over the file, read as the file form reads it: 65536 bytes at a time.
void BM_ZlibCrc32File(benchmark::State &state) {
  if (!write_file()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  static unsigned char chunk[65536];
  for (auto _ : state) {
    const int fd = ::open(file_path, O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
      crc = crc32(crc, chunk, static_cast<uInt>(got));
    }
    ::close(fd);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

BENCHMARK(BM_Crc32Memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibCrc32Memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibCrc32File)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  // The same answer from all three, or the timings compare different work.
  const std::string &bytes = bytes_of(buffer_size);
  if (common::crc32(bytes.data(), bytes.size()) != zlib_crc(bytes)) {
    std::fprintf(stderr, "crc_bench: common::crc32 differs from zlib\n");
    return 1;
  }
  bench::MedianReporter reporter;
  bench::run_benchmarks(argc, argv, reporter);
  std::remove(file_path);

  const double ours = reporter.median("BM_Crc32Memory");
  const double zlib = reporter.median("BM_ZlibCrc32Memory");
  const double file = reporter.median("BM_Crc32File");
  const double package = reporter.median("BM_PackageCrc32");
  const double zlib_file = reporter.median("BM_ZlibCrc32File");
  const std::vector<double> crc = reporter.paired_ratios("BM_ZlibCrc32Memory", "BM_Crc32Memory");
  if (!crc.empty()) {
    std::printf("crc: common::crc32 (%s form) %.1f ms, zlib crc32 %.1f ms per 64 MiB (medians); "
                "ratio min / median / max %.3f / %.3f / %.3f\n",
                form_name(), ours, zlib, crc.front(), bench::median_of(crc), crc.back());
    bench::print_paired_ratio("crc", crc, "throughput; target >= 1.5");
  }
  if (file > 0 && package > 0 && zlib_file > 0) {
    std::printf(
        "crcfile: crc32_file %.1f ms, package_crc32 %.1f ms, zlib %.1f ms per 256 MiB file (medians)\n", file,
        package, zlib_file);
    bench::print_paired_ratio("crcfile", reporter.paired_ratios("BM_ZlibCrc32File", "BM_Crc32File"),
                              "throughput");
    bench::print_paired_ratio("packagecrc", reporter.paired_ratios("BM_ZlibCrc32File", "BM_PackageCrc32"),
                              "throughput");
  }
  benchmark::Shutdown();
  return 0;
}
