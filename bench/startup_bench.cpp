// Building the context over a data folder an earlier run left: 10,000 completed recordings of the last few hours
// (young enough for any retention setting) with their audio files and a settings file, so every recovery step walks the whole history and audio folder. Aim: under 500 ms.
// Beside it, the one-time cost of the first open after the search index came: a history of 100,000 recordings
// with transcripts of about 300 characters, written without the index, opened (which builds it); and the cost of
// every later opening's check of the index at that size, beside a plain count of the rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup/context_build.h"
#include "history/history_store.h"
#include "history/sqlite_db.h"
#include "settings/settings_file.h"
#include "settings_model/app_settings.h"

namespace {

constexpr int recording_count = 10'000;

struct DataFolder {
  std::filesystem::path dir;

  DataFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmia-startup-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    std::filesystem::create_directories(dir / "audio");
    if (!murmia::settings::save_settings_file(murmia::settings::default_app_settings(), dir / "settings.json")) {
      std::abort();
    }
    auto store = murmia::history::open_history_database(dir / "history.sqlite");
    if (!store) std::abort();
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(recording_count) +
        ") INSERT INTO recordings(id,created_at,updated_at,duration_ms,raw_audio_path,status,provider,model) "
        "SELECT printf('%08x-0000-4000-8000-000000000000',i),"
        "strftime('%Y-%m-%dT%H:%M:%S+00:00','now',printf('-%d seconds',i)),"
        "strftime('%Y-%m-%dT%H:%M:%S+00:00','now'),10,"
        "printf('%08x-0000-4000-8000-000000000000.raw.wav',i),'completed','openrouter','m' FROM n";
    if (!store->db().exec(sql.c_str())) std::abort();
    // 10 ms of mono 16-bit audio at 48 kHz each.
    std::string wav(44 + 960, '\0');
    wav.replace(0, 4, "RIFF");
    for (int i = 1; i <= recording_count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000.raw.wav", i);
      std::ofstream(dir / "audio" / name, std::ios::binary) << wav;
    }
  }
  ~DataFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_BuildAppContext(benchmark::State& state) {
  static DataFolder folder;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ctx = murmia::startup::build_app_context(folder.dir);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ctx) state.SkipWithError("build_app_context failed");
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["build_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int indexed_count = 100'000;

constexpr const char* drop_index =
    "DROP TRIGGER recordings_search_insert; DROP TRIGGER recordings_search_update; "
    "DROP TRIGGER recordings_search_delete; DROP TABLE recordings_search; "
    "DELETE FROM usage_meta WHERE key='search-index-v1'; VACUUM;";

// A history of `indexed_count` recordings written without the index, in a folder of its own.
std::filesystem::path make_unindexed_history() {
  std::string pattern = (std::filesystem::temp_directory_path() / "murmia-startup-bench-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  const auto file = dir / "history.sqlite";
  auto store = murmia::history::open_history_database(file);
  if (!store) std::abort();
  if (!store->db().exec(drop_index)) std::abort();
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(indexed_count) +
      ") INSERT INTO recordings(id,created_at,updated_at,duration_ms,raw_audio_path,transcript,status,provider,"
      "model,search_text) SELECT printf('%08x-0000-4000-8000-000000000000',i),"
      "printf('2026-01-01T00:%02d:%02d+00:00',(i/60)%60,i%60),'2026-01-01T00:00:00+00:00',10,NULL,t,'completed',"
      "'openrouter','m',lower(t)||'m' FROM (SELECT i, printf('Dictation %d: the notes of the quarterly meeting "
      "about the budget, the hiring plan and the office move, %d items to follow up tomorrow morning with the "
      "team, then the draft of the letter to the landlord about the heating and the parking spaces, %d.',"
      "i, i*7, i*13) AS t FROM n)";
  if (!store->db().exec(sql.c_str())) std::abort();
  return file;
}

void BM_OpenBuildingSearchIndex(benchmark::State& state) {
  const auto file = make_unindexed_history();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto store = murmia::history::open_history_database(file);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!store) {
      state.SkipWithError("open_history_database failed");
      break;
    }
    state.PauseTiming();
    if (!store->db().exec(drop_index)) std::abort();
    state.ResumeTiming();
  }
  state.counters["open_building_index_100k_ms"] = total_ms / static_cast<double>(state.iterations());
  std::error_code ignored;
  std::filesystem::remove_all(file.parent_path(), ignored);
}

// Every opening of an indexed file checks the index against the rows (counts of both, its triggers, one key
// looked up). Its cost at 100,000 recordings: the opening of the indexed file, beside the same file's plain
// `SELECT COUNT(*) FROM recordings` on an open connection in the same run.
void BM_OpenCheckingSearchIndex(benchmark::State& state) {
  const auto file = make_unindexed_history();
  if (!murmia::history::open_history_database(file)) std::abort();  // builds the index once
  double open_ms = 0;
  double count_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto store = murmia::history::open_history_database(file);
    open_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!store || !store->db().search_index) {
      state.SkipWithError("open_history_database failed or found the index out of step");
      break;
    }
    start = std::chrono::steady_clock::now();
    if (!store->db().exec("SELECT COUNT(*) FROM recordings")) std::abort();
    count_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["open_checking_index_100k_ms"] = open_ms / static_cast<double>(state.iterations());
  state.counters["count_recordings_100k_ms"] = count_ms / static_cast<double>(state.iterations());
  std::error_code ignored;
  std::filesystem::remove_all(file.parent_path(), ignored);
}
BENCHMARK(BM_OpenCheckingSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_OpenBuildingSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
