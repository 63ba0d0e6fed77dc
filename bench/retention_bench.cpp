// A retention preview over a large history: 100,000 recordings, each with a raw and a processed file (200,000
// files in the audio folder), under a 30-day age limit and a size limit that selects more by size. Aim: a
// preview under 1 s.
// The retention pass of a dictation's stop over the same history with nothing due (recordings kept for good, a
// size limit above the folder's total): pass_over_changes_ms, each pass after one new recording was written (its
// row and file), beside the whole pass over the same history (whole_pass_ms), the same-run reference. Aim: the
// pass over changes does not grow with the history (under 5 ms at 100,000 recordings).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "history/retention.h"
#include "history/retention_pass.h"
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

// One more recording, as a dictation writes it before its stop's pass.
void add_recording(Fixture& f, int n) {
  char id[40];
  std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", n);
  HistoryRecording row;
  row.id = id;
  row.created_at = row.updated_at = std::chrono::system_clock::now();
  row.raw_audio_path = row.id + ".raw.wav";
  row.status = RecordingStatus::completed;
  row.provider = "openrouter";
  row.model = "m";
  std::ofstream(f.dir / "audio" / *row.raw_audio_path, std::ios::binary) << std::string(100, 'x');
  if (!insert_recording(*f.store, row)) std::abort();
}

void pass(benchmark::State& state, bool over_changes) {
  auto& f = fixture();
  static int added = 0;
  const ProtectedNames names = {"filter-sample.wav", "filter-sample.wav.tmp", "filter-preview.wav"};
  const StorageLimit limit = std::uint64_t{1} << 40;
  if (!run_whole_retention_pass(*f.store, f.dir / "audio", {}, limit, {}, names)) state.SkipWithError("start-up pass");
  for (auto _ : state) {
    state.PauseTiming();
    add_recording(f, added++);
    state.ResumeTiming();
    auto done = over_changes ? run_retention_pass_over_changes(*f.store, f.dir / "audio", {}, limit, {}, names)
                             : run_whole_retention_pass(*f.store, f.dir / "audio", {}, limit, {}, names);
    if (!done || !done->deleted.empty()) state.SkipWithError("pass failed or deleted");
  }
  state.counters[over_changes ? "pass_over_changes_ms" : "whole_pass_ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void pass_over_changes_ms(benchmark::State& state) { pass(state, true); }
void whole_pass_ms(benchmark::State& state) { pass(state, false); }
BENCHMARK(pass_over_changes_ms)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(whole_pass_ms)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
