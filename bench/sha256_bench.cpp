// The tool's SHA-256 against OpenSSL's on the same 64 MiB buffer: each round
// times both, in an order that alternates from round to round, so that a
// change of load on a shared machine falls on both sides of a round's
// ratio. Prints the form the tool chose, the medians, and
//   ratio sha256 <common::sha256 throughput / OpenSSL SHA-256 throughput>
// the median of the rounds' ratios, with their minimum and maximum. Plain
// C++ with no benchmark library, so that the aarch64 build runs it under
// emulation as well. Arguments: the number of rounds (default 7), and
// "portable" to time the portable form whatever the processor has.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/sha256_forms.h"

namespace {

constexpr size_t buffer_size = 64u << 20;

std::vector<unsigned char> random_buffer() {
  std::vector<unsigned char> bytes(buffer_size);
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (unsigned char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<unsigned char>(x);
  }
  return bytes;
}

template <typename Work> double seconds_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const char *form_name() {
  switch (common::sha256_active_form()) {
  case common::Sha256Form::x86:
    return "x86-64 SHA extensions";
  case common::Sha256Form::arm:
    return "ARMv8 SHA-256 instructions";
  case common::Sha256Form::portable:
    break;
  }
  return "portable";
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: sha256_bench [ROUNDS]\n");
    return 2;
  }
  common::sha256_force_portable(argc > 2 && std::string(argv[2]) == "portable");
  const std::vector<unsigned char> bytes = random_buffer();
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    uint8_t digest[common::sha256_size];
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const auto time_ours = [&] {
      return seconds_of([&] { common::sha256(bytes.data(), bytes.size(), digest); });
    };
    const auto time_theirs = [&] {
      return seconds_of(
          [&] { (void)EVP_Digest(bytes.data(), bytes.size(), expected, &length, EVP_sha256(), nullptr); });
    };
    double o, t;
    if (round % 2 == 0) {
      o = time_ours();
      t = time_theirs();
    } else {
      t = time_theirs();
      o = time_ours();
    }
    if (length != common::sha256_size || !std::equal(digest, digest + length, expected)) {
      std::fprintf(stderr, "sha256: the digests differ\n");
      return 1;
    }
    ours.push_back(o);
    theirs.push_back(t);
    ratios.push_back(t / o);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("sha256: common::sha256 (%s) %.1f ms, OpenSSL SHA-256 %.1f ms per 64 MiB (medians); "
              "throughput ratio min / median / max %.3f / %.3f / %.3f over %d paired rounds\n",
              form_name(), median(ours) * 1e3, median(theirs) * 1e3, ratios.front(), median(ratios),
              ratios.back(), rounds);
  std::printf("ratio sha256 %.3f\n", median(ratios));
  return 0;
}
