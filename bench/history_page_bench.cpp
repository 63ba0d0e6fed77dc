// The main window's history page over 100,000 recordings in headless Chromium (measured by
// history_page_timings.mjs against the real program): the first cards painted, one "Load more" and one search.
// bench_main's last line then reads {"first_cards_ms": ..., "load_more_ms": ..., "search_ms": ...}.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/os.h"

namespace {

void BM_HistoryPage(benchmark::State& state) {
  // build/bench/history_page_bench: the build folder is one up, the sources one further.
  const std::filesystem::path build_dir = murmia::platform::current_exe().parent_path().parent_path();
  const std::filesystem::path source_dir = build_dir.parent_path();
  const std::string command = fmt::format("node {}/bench/history_page_timings.mjs {}/tests/murmia_history_fixture",
                                          source_dir.string(), build_dir.string());
  nlohmann::json figures;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string last;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe.get())) last = line;
    figures = nlohmann::json::parse(last, nullptr, false);
    if (!figures.is_object() || !figures.contains("first_cards_ms")) {
      state.SkipWithError("history page measurement failed (node, chromium, the program or the fixture missing)");
      break;
    }
    state.SetIterationTime(figures["first_cards_ms"].get<double>() / 1000.0);
  }
  if (!figures.is_object()) return;
  for (const char* name : {"first_cards_ms", "load_more_ms", "search_ms"}) {
    if (figures.contains(name)) state.counters[name] = figures[name].get<double>();
  }
}

}  // namespace

BENCHMARK(BM_HistoryPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
