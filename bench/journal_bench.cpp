// journal_record throughput on a real disk: every record is built, written and flushed to stable storage before
// the call returns, and the segments rotate as they fill, as in a running program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "journal/run_journal.h"

namespace {

namespace journal = murmia::journal;

// The data folder of the one journal this process opens; removed when the program ends.
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmia-journal-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void records_per_second(benchmark::State& state) {
  static const BenchFolder folder;
  journal::open_run_journal(folder.path);
  if (!journal::installed_journal()) {
    state.SkipWithError("no journal");
    return;
  }
  // Wall-clock time: the flush waits for the disk, which costs little CPU time.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    journal::journal_record(journal::events::MainWindowShown{true});
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["records_per_second"] = static_cast<double>(state.iterations()) / elapsed.count();
  // A journal that switched itself off would only be measuring refusals.
  const auto probe = journal::journal_try_append(journal::events::Ready{});
  if (!probe && probe.error().message == "journal disabled") {
    state.SkipWithError("the journal switched itself off");
  }
}

}  // namespace

BENCHMARK(records_per_second);
