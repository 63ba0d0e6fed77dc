// The history page over a large history: one page of 50 and one word search (page and total) over 100,000
// recordings with transcripts of about 40 words. Aim: a page under 2 ms, a search under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "history/history_page.h"
#include "history/search_text.h"
#include "history/sqlite_db.h"

namespace {

using namespace murmia::history;

constexpr int recording_count = 100'000;
constexpr int words_per_transcript = 40;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<HistoryStore> store;
  std::vector<std::string> words;  // words to search for, each in a few percent of the transcripts
  std::string deep_id;             // a recording half-way down the history

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmia-history-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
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
    std::mt19937 rng(42);
    std::vector<std::string> vocabulary;
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pra", "sto", "gle"};
    for (int i = 0; i < 1000; ++i) {
      std::string w;
      for (int s = 0; s < 2 + i % 3; ++s) w += syllables[(i * 7 + s * 5 + i / 12) % 12];
      vocabulary.push_back(w + std::to_string(i % 10));
    }
    for (int i = 0; i < 16; ++i) words.push_back(vocabulary[static_cast<std::size_t>(37 + i * 61)]);
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    auto& db = store->db();
    (void)db.exec("BEGIN;");
    auto insert = db.prepare(
        "INSERT INTO recordings(id, created_at, updated_at, duration_ms, raw_audio_path, transcript, status, provider, "
        "model, attempt_count, search_text) VALUES(?1,?2,?2,4000,?3,?4,'completed','openrouter','m',1,?5)");
    if (!insert) std::abort();
    const auto start = std::chrono::system_clock::time_point{std::chrono::seconds{1'767'225'600}};
    for (int n = 0; n < recording_count; ++n) {
      std::string transcript;
      for (int w = 0; w < words_per_transcript; ++w) {
        if (w > 0) transcript += ' ';
        transcript += vocabulary[pick(rng)];
      }
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(rng()), n);
      // Several dictations share a second, as quick ones in a row do.
      const auto created = start - std::chrono::seconds(n / 3);
      if (n == recording_count / 2) deep_id = id;
      (void)insert->bind_text(1, id);
      (void)insert->bind_text(2, format_rfc3339(created));
      (void)insert->bind_text(3, std::string(id) + ".raw.wav");
      (void)insert->bind_text(4, transcript);
      (void)insert->bind_text(5, fold_search_text({transcript, "", "", "m"}));
      if (!insert->run()) std::abort();
      (void)insert->reset();
    }
    (void)db.exec("COMMIT;");
    (void)db.exec("ANALYZE;");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void page_ms(benchmark::State& state) {
  auto& f = fixture();
  // Alternately the first page and one half-way down, by cursor.
  const std::optional<std::string> deep = f.deep_id;
  bool use_deep = false;
  for (auto _ : state) {
    auto page = list_recordings_page(*f.store, use_deep ? deep : std::nullopt, 50, std::nullopt);
    if (!page || page->items.size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
    use_deep = !use_deep;
  }
  state.counters["page_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(page_ms)->Unit(benchmark::kMillisecond);

void search_ms(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t total = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    // A new word each time, so no total is remembered from an earlier search.
    auto page = list_recordings_page(*f.store, std::nullopt, 50, f.words[next++ % f.words.size()]);
    if (!page || page->items.empty()) state.SkipWithError("search failed");
    total = page->total;
    benchmark::DoNotOptimize(page);
  }
  state.counters["search_matches"] = static_cast<double>(total);
  state.counters["search_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(search_ms)->Unit(benchmark::kMillisecond);

// The first page right after a dictation changed the history: the total has to be counted afresh.
void page_after_write_ms(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.store->db().exec("UPDATE recordings SET updated_at=updated_at WHERE rowid=1;")) std::abort();
    state.ResumeTiming();
    auto page = list_recordings_page(*f.store, std::nullopt, 50, std::nullopt);
    if (!page || page->items.size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_after_write_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(page_after_write_ms)->Unit(benchmark::kMillisecond);

}  // namespace
