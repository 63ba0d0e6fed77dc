// Runs the registered benchmarks with the usual console output, then prints one JSON object on the last line:
// {"<benchmark name>": {"real_ns": ..., "cpu_ns": ..., "iterations": ...}, ...}.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto& entry = figures[run.benchmark_name()];
      entry["real_ns"] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      entry["cpu_ns"] = run.GetAdjustedCPUTime() * to_ns(run.time_unit);
      entry["iterations"] = run.iterations;
      for (const auto& [name, counter] : run.counters) entry[name] = counter.value;
    }
  }
  nlohmann::json figures = nlohmann::json::object();

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1.0;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1.0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::printf("%s\n", reporter.figures.dump().c_str());
  return 0;
}
