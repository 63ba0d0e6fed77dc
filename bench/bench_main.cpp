// Runs the registered benchmarks with the usual console output, then prints one JSON object on the last line:
// every user counter under its own name ({"records_per_second": 312.5}) — or "<benchmark name>/<counter>" when
// several benchmarks report the same counter — and for a benchmark without counters its time per iteration as
// "<benchmark name>_real_ns".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // No colour codes: the last line must be plain JSON.
  CollectingReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.counters.empty()) {
        times[run.benchmark_name() + "_real_ns"] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      }
      for (const auto& [name, counter] : run.counters) counters.push_back({run.benchmark_name(), name, counter.value});
    }
  }
  nlohmann::json figures() const {
    std::map<std::string, int> reporters;
    for (const Counter& c : counters) ++reporters[c.name];
    nlohmann::json out = times;
    for (const Counter& c : counters) out[reporters[c.name] > 1 ? c.benchmark + "/" + c.name : c.name] = c.value;
    return out;
  }

 private:
  struct Counter {
    std::string benchmark;
    std::string name;
    double value;
  };
  std::vector<Counter> counters;
  nlohmann::json times = nlohmann::json::object();

  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1.0;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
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
  std::printf("%s\n", reporter.figures().dump().c_str());
  return 0;
}
