// The cost of the seal on the simulated device: a full `update -u` of a
// sealed package against the same package unsealed (mkupfw --no-seal), six
// sections (bld, kernel, a 24 MiB root file system, bst, device tree, ai),
// each round both in an order that alternates from round to round, on a
// freshly installed simulated device. The simulator has no chip delays, so
// the one more pass over the file is a large share of the time. Prints the
// form of the SHA-256, the medians, and
//   ratio sealsim <sealed update time / unsealed update time>
// the median of the rounds' ratios, with their minimum and maximum; exits 1
// when an update does not succeed. Argument: the number of rounds (default 7).
#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/sha256_forms.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/update_device.h"

namespace {

constexpr const char *package_path = "/dev/shm/updateFW.bin";

std::vector<testing_support::PackageSection> six_sections() {
  using testing_support::pattern;
  std::vector<testing_support::PackageSection> sections = testing_support::full_sections();
  const size_t sizes[] = {1000001, 6000003, 24000005, 200007, 0, 0, 4000009};
  for (testing_support::PackageSection &s : sections) {
    if (s.index != 4) { // the device tree must fit the FDT area
      s.data = pattern(sizes[s.index], static_cast<uint8_t>(s.index + 1));
    }
  }
  return sections;
}

// The seconds of one `update -u` of the package on a new simulated device;
// negative when it does not succeed.
double timed_update(const std::string &package) {
  sim::SimPlatform sim;
  testing_support::DeviceOptions options;
  options.partition_size = 32u << 20;
  testing_support::install_device(sim, options);
  sim.set_file(package_path, package);
  platform::ScopedPlatform guard(sim);
  optind = 0;
  std::string words[] = {"update", "-u"};
  char *argv[] = {words[0].data(), words[1].data(), nullptr};
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  try {
    cli::run_requests(2, argv);
  } catch (const sim::ProcessExit &e) {
    status = e.status & 0xFF;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 ? seconds : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: seal_sim [ROUNDS]\n");
    return 2;
  }
  const std::string unsealed = testing_support::make_package(six_sections());
  const std::string sealed = testing_support::seal_package(unsealed);
  std::vector<double> with_seal, without, ratios;
  for (int round = 0; round < rounds; ++round) {
    double s, u;
    if (round % 2 == 0) {
      s = timed_update(sealed);
      u = timed_update(unsealed);
    } else {
      u = timed_update(unsealed);
      s = timed_update(sealed);
    }
    if (s < 0 || u < 0) {
      std::fprintf(stderr, "sealsim: an update did not succeed\n");
      return 1;
    }
    with_seal.push_back(s);
    without.push_back(u);
    ratios.push_back(s / u);
  }
  std::sort(ratios.begin(), ratios.end());
  const bool portable = common::sha256_active_form() == common::Sha256Form::portable;
  std::printf(
      "sealsim: update -u of a %zu-byte package on the simulated device, sealed %.3f s, unsealed %.3f s "
      "(medians, SHA-256 %s); time ratio min / median / max %.3f / %.3f / %.3f over %d paired rounds\n",
      sealed.size(), median(with_seal), median(without), portable ? "portable" : "by instructions",
      ratios.front(), median(ratios), ratios.back(), rounds);
  std::printf("ratio sealsim %.3f\n", median(ratios));
  return 0;
}
