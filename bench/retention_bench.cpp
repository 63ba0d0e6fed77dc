// A retention preview over a large history: 100,000 recordings, each with a raw and a processed file (200,000
// files in the audio folder), under a 30-day age limit and a size limit that selects more by size. Aim: a
// preview under 1 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "history/retention.h"
#include "history/sqlite_db.h"
#include "history/stored_time.h"

namespace {

using namespace murmia::history;

constexpr int recording_count = 100'000;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<HistoryStore> store;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmia-retention-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    std::filesystem::create_directories(dir / "audio");
    auto opened = open_history_database(dir / "history.sqlite");
    if (!opened) std::abort();
    store = std::make_unique<HistoryStore>(std::move(*opened));
    fill();
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void fill() {
    auto& db = store->db();
    (void)db.exec("BEGIN;");
    auto insert = db.prepare(
        "INSERT INTO recordings(id, created_at, updated_at, duration_ms, raw_audio_path, processed_audio_path, "
        "transcript, status, provider, model, attempt_count, search_text) "
        "VALUES(?1,?2,?2,4000,?3,?4,'text','completed','openrouter','m',1,'text')");
    if (!insert) std::abort();
    const auto now = std::chrono::system_clock::now();
    const std::string block(100, 'x');
    for (int n = 0; n < recording_count; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
      // One recording every minute back from now: about 70 days, so the age limit selects over half of them.
      const auto created = now - std::chrono::minutes(n);
      const std::string raw = std::string(id) + ".raw.wav";
      const std::string processed = std::string(id) + ".processed.wav";
      (void)insert->bind_text(1, id);
      (void)insert->bind_text(2, format_rfc3339(created));
      (void)insert->bind_text(3, raw);
      (void)insert->bind_text(4, processed);
      if (!insert->run()) std::abort();
      (void)insert->reset();
      std::ofstream(dir / "audio" / raw, std::ios::binary) << block;
      std::ofstream(dir / "audio" / processed, std::ios::binary) << block;
    }
    (void)db.exec("COMMIT;");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void preview_ms(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto preview =
        compute_retention_preview(*f.store, f.dir / "audio", parse_retention_days("30d"), std::uint64_t{4'000'000},
                                  {"00000000-0000-4000-8000-000000000007"}, {"filter-sample.wav"});
    if (!preview) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(preview);
  }
  state.counters["preview_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(preview_ms)->Unit(benchmark::kMillisecond);

}  // namespace
