// The package digest's throughput against OpenSSL's MD5 on the same 64 MiB
// buffer, and check_img_md5 on a 256 MiB package in /dev/shm against the
// pure digest of the same bytes. Prints both ratios after the benchmark
// table, from the repetitions paired by round:
//   ratio digest <package digest throughput / OpenSSL MD5 throughput>
//   ratio verify <check_img_md5 time / pure digest time>
// each the median of the rounds' ratios, with their minimum and maximum,
// and, for reference, the time of the 1024-byte reads alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "package/package.h"
#include "platform/platform.h"
#include "tests/support/forwarding_platform.h"
#include "tools/mkupfw/layout.h"

namespace {

constexpr size_t digest_buffer_size = 64u << 20;
constexpr size_t package_size = 256u << 20;
constexpr const char *package_path = "/dev/shm/digest_bench.upfw";

const std::string &buffer_of(size_t size) { return bench::random_bytes(size, 0x9E3779B97F4A7C15u); }

// The package digest of the bytes, fed in pieces of 1 MiB.
void package_digest(const std::string &bytes, uint8_t out[16]) {
  package::PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  constexpr size_t piece = 1u << 20;
  for (size_t done = 0; done < bytes.size(); done += piece) {
    package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes.data()) + done,
                               static_cast<uint32_t>(std::min(piece, bytes.size() - done)));
  }
  package::pkg_digest_final(&ctx, out);
}

void BM_PackageDigest(benchmark::State &state) {
  const std::string &bytes = buffer_of(digest_buffer_size);
  for (auto _ : state) {
    uint8_t out[16];
    package_digest(bytes, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_OpenSslMd5(benchmark::State &state) {
  const std::string &bytes = buffer_of(digest_buffer_size);
  for (auto _ : state) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The section of the 256 MiB package: everything after the header.
const std::string &section_bytes() { return buffer_of(package_size - package::header_size); }

// Writes the package (one section at entry 2) once.
bool write_package() {
  static bool written = false;
  if (written) {
    return true;
  }
  const std::string &section = section_bytes();
  mkupfw::SectionLayout layout{package::entry_fs, section.size(), {}, mkupfw::digest_text(section)};
  package::PackageHeader header;
  std::string error;
  if (!mkupfw::lay_out({layout}, &header, &error)) {
    std::fprintf(stderr, "digest_bench: %s\n", error.c_str());
    return false;
  }
  std::FILE *file = std::fopen(package_path, "wb");
  if (file == nullptr) {
    std::perror(package_path);
    return false;
  }
  const bool ok = std::fwrite(header.bytes, 1, sizeof header.bytes, file) == sizeof header.bytes &&
                  std::fwrite(section.data(), 1, section.size(), file) == section.size();
  written = std::fclose(file) == 0 && ok;
  return written;
}

// The real platform without the verification's report on standard output.
class QuietPlatform : public testing_support::ForwardingPlatform {
public:
  QuietPlatform() : ForwardingPlatform(platform::default_platform()) {}
  void console_write(platform::Stream stream, const char *data, size_t size) override {
    if (stream == platform::Stream::err) {
      inner_.console_write(stream, data, size);
    }
  }
};

void BM_CheckImgMd5(benchmark::State &state) {
  if (!write_package()) {
    state.SkipWithError("cannot write the package");
    return;
  }
  QuietPlatform quiet;
  platform::ScopedPlatform guard(quiet);
  for (auto _ : state) {
    if (package::check_img_md5(package_path) != 0) {
      state.SkipWithError("check_img_md5 failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package_size));
}

void BM_DigestOfPackageSection(benchmark::State &state) {
  const std::string &bytes = section_bytes();
  for (auto _ : state) {
    uint8_t out[16];
    package_digest(bytes, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package_size));
}

// The reads alone: the package in 1024-byte reads through the platform, as
// verification reads it, without the digest.
void BM_ReadsOnly(benchmark::State &state) {
  if (!write_package()) {
    state.SkipWithError("cannot write the package");
    return;
  }
  platform::Platform &os = platform::default_platform();
  for (auto _ : state) {
    const int fd = os.open(package_path, platform::open_read);
    char data[1024];
    while (os.read(fd, data, sizeof data) > 0) {
      benchmark::DoNotOptimize(data);
    }
    (void)os.close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package_size));
}

BENCHMARK(BM_PackageDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckImgMd5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DigestOfPackageSection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  bench::MedianReporter reporter;
  bench::run_benchmarks(argc, argv, reporter);
  std::remove(package_path);

  const double digest = reporter.median("BM_PackageDigest");
  const double md5 = reporter.median("BM_OpenSslMd5");
  const double verify = reporter.median("BM_CheckImgMd5");
  const double pure = reporter.median("BM_DigestOfPackageSection");
  const double reads = reporter.median("BM_ReadsOnly");
  const std::vector<double> digests = reporter.paired_ratios("BM_OpenSslMd5", "BM_PackageDigest");
  const std::vector<double> verifies = reporter.paired_ratios("BM_CheckImgMd5", "BM_DigestOfPackageSection");
  if (!digests.empty()) {
    std::printf("digest: package digest %.1f ms, OpenSSL MD5 %.1f ms per 64 MiB (medians); "
                "ratio min / median / max %.3f / %.3f / %.3f\n",
                digest, md5, digests.front(), bench::median_of(digests), digests.back());
    bench::print_paired_ratio("digest", digests, "throughput; target >= 0.8");
  }
  if (!verifies.empty()) {
    std::printf("verify: check_img_md5 %.1f ms, pure digest %.1f ms per 256 MiB (medians); "
                "ratio min / median / max %.3f / %.3f / %.3f\n",
                verify, pure, verifies.front(), bench::median_of(verifies), verifies.back());
    std::printf("verify: 1024-byte reads alone %.1f ms\n", reads);
    bench::print_paired_ratio("verify", verifies, "time; target <= 1.2");
  }
  benchmark::Shutdown();
  return 0;
}
