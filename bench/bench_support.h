// What the benchmarks share: their input bytes, and the console reporter
// that keeps every repetition's time with the run of the benchmarks into it
// (the ratios each benchmark prints are ratios of these medians).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// size bytes of xorshift output from the seed, made once per seed and size.
inline const std::string &random_bytes(size_t size, uint64_t seed) {
  static std::map<std::pair<uint64_t, size_t>, std::string> buffers;
  std::string &buffer = buffers[{seed, size}];
  if (buffer.size() != size) {
    buffer.resize(size);
    uint64_t x = seed;
    for (char &c : buffer) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  return buffer;
}

// Keeps each repetition's time per iteration, by benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double median(const std::string &name) const {
    const auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) {
      return 0;
    }
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  // numerator's time / denominator's time of every round, sorted: with
  // random interleaving the repetitions of equal index ran in one round, so
  // each pair saw the same load.
  std::vector<double> paired_ratios(const std::string &numerator, const std::string &denominator) const {
    const auto top = times_.find(numerator);
    const auto bottom = times_.find(denominator);
    std::vector<double> ratios;
    if (top == times_.end() || bottom == times_.end()) {
      return ratios;
    }
    for (size_t i = 0; i < std::min(top->second.size(), bottom->second.size()); ++i) {
      ratios.push_back(top->second[i] / bottom->second[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  }

private:
  std::map<std::string, std::vector<double>> times_;
};

// The median of sorted values (0 for none).
inline double median_of(const std::vector<double> &sorted) {
  const size_t n = sorted.size();
  if (n == 0) {
    return 0;
  }
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Prints "ratio NAME MEDIAN (min MIN, max MAX over N paired rounds; NOTE)"
// for sorted per-round ratios; nothing when there are none.
inline void print_paired_ratio(const char *name, const std::vector<double> &sorted, const char *note) {
  if (!sorted.empty()) {
    std::printf("ratio %s %.3f (min %.3f, max %.3f over %zu paired rounds; %s)\n", name, median_of(sorted),
                sorted.front(), sorted.back(), sorted.size(), note);
  }
}

// Runs the benchmarks the command line selects into reporter, five
// repetitions unless the command line says otherwise.
inline void run_benchmarks(int argc, char **argv, MedianReporter &reporter) {
  std::vector<char *> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  if (std::none_of(args.begin(), args.end(),
                   [](const char *a) { return std::string(a).rfind("--benchmark_repetitions", 0) == 0; })) {
    args.insert(args.begin() + 1, repetitions.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

} // namespace bench
