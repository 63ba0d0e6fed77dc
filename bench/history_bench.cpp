// The history page over a large history, with transcripts of about 40 words: one page of 50, and the search (page
// and total) at 10,000, 100,000 and 1,000,000 recordings for a rare word (in one recording of 10,000), a common
// word (in about half of them) and a two-letter query, each through the trigram index ("search_*") and through
// the statement that reads every key ("scan_*", the plan before the index) on the same file in the same run.
// Each history is written without the index first, so its size before and after the index is built, and the
// time the build takes when an existing file is opened, are reported too. The first page right after a write
// (page_after_write_ms) beside counting the rows afresh (count_star_ms), the way that page's total was taken
// before the total was kept in step with the writes. Aims: a page, and the first page after a write, under 2 ms; a rare word
// under 5 ms at 1M; a common word no slower than the scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_page.h"
#include "history/search_text.h"
#include "history/sqlite_db.h"

namespace {

using namespace murmia::history;
using murmia::history::detail::Db;

constexpr int words_per_transcript = 40;

std::string size_name(int count) {
  if (count >= 1'000'000) return std::to_string(count / 1'000'000) + "m";
  return std::to_string(count / 1000) + "k";
}

std::int64_t file_bytes(Db& db) {
  auto stmt = db.prepare("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  if (!stmt || !stmt->step().value_or(false)) std::abort();
  return stmt->integer(0).value_or(0);
}

struct Fixture {
  int count;
  std::filesystem::path dir;
  std::unique_ptr<HistoryStore> store;
  std::string deep_id;  // a recording half-way down the history
  double build_ms = 0;
  std::int64_t bytes_without_index = 0;
  std::int64_t bytes_with_index = 0;

  explicit Fixture(int n) : count(n) {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmia-history-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    {
      auto opened = open_history_database(dir / "history.sqlite");
      if (!opened) std::abort();
      // As a file from before the index: the rows are written without it, then the next open builds it.
      if (!opened->db().exec("DROP TRIGGER recordings_search_insert; DROP TRIGGER recordings_search_update; "
                             "DROP TRIGGER recordings_search_delete; DROP TABLE recordings_search; "
                             "DELETE FROM usage_meta WHERE key='search-index-v1';")) {
        std::abort();
      }
      fill(opened->db());
      (void)opened->db().exec("PRAGMA wal_checkpoint(TRUNCATE);");
      bytes_without_index = file_bytes(opened->db());
    }
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_history_database(dir / "history.sqlite");
    build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!opened) std::abort();
    store = std::make_unique<HistoryStore>(std::move(*opened));
    (void)store->db().exec("PRAGMA wal_checkpoint(TRUNCATE);");
    bytes_with_index = file_bytes(store->db());
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void fill(Db& db) {
    std::mt19937 rng(42);
    std::vector<std::string> vocabulary;
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pra", "sto", "gle"};
    for (int i = 0; i < 1000; ++i) {
      std::string w;
      for (int s = 0; s < 2 + i % 3; ++s) w += syllables[(i * 7 + s * 5 + i / 12) % 12];
      vocabulary.push_back(w + std::to_string(i % 10));
    }
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    if (!db.exec("BEGIN;")) std::abort();
    auto insert = db.prepare(
        "INSERT INTO recordings(id, created_at, updated_at, duration_ms, raw_audio_path, transcript, status, provider, "
        "model, attempt_count, search_text) VALUES(?1,?2,?2,4000,?3,?4,'completed','openrouter','m',1,?5)");
    if (!insert) std::abort();
    const auto start = std::chrono::system_clock::time_point{std::chrono::seconds{1'767'225'600}};
    for (int n = 0; n < count; ++n) {
      std::string transcript;
      for (int w = 0; w < words_per_transcript; ++w) {
        if (w > 0) transcript += ' ';
        if (w == 20 && n % 2 == 0) {
          transcript += "meeting";  // the common word
        } else if (w == 10 && n % 10'000 == 5'000) {
          transcript += "quarterly";  // the rare word
        } else {
          transcript += vocabulary[pick(rng)];
        }
      }
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(rng()), n);
      // Several dictations share a second, as quick ones in a row do.
      const auto created = start - std::chrono::seconds(n / 3);
      if (n == count / 2) deep_id = id;
      (void)insert->bind_text(1, id);
      (void)insert->bind_text(2, format_rfc3339(created));
      (void)insert->bind_text(3, std::string(id) + ".raw.wav");
      (void)insert->bind_text(4, transcript);
      (void)insert->bind_text(5, fold_search_text({transcript, "", "", "m"}));
      if (!insert->run()) std::abort();
      (void)insert->reset();
    }
    if (!db.exec("COMMIT;")) std::abort();
    (void)db.exec("ANALYZE;");
  }
};

Fixture& fixture(int count) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[count];
  if (!f) {
    // One large history at a time: the previous one's file goes first.
    made.clear();
    auto& fresh = made[count];
    fresh = std::make_unique<Fixture>(count);
    return *fresh;
  }
  return *f;
}

void page_ms(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  // Alternately the first page and one half-way down, by cursor.
  const std::optional<std::string> deep = f.deep_id;
  bool use_deep = false;
  for (auto _ : state) {
    auto page = list_recordings_page(*f.store, use_deep ? deep : std::nullopt, 50, std::nullopt);
    if (!page || page->items.size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
    use_deep = !use_deep;
  }
  const std::string n = size_name(f.count);
  state.counters["page_" + n + "_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["index_build_" + n + "_ms"] = f.build_ms;
  state.counters["database_" + n + "_mb"] = static_cast<double>(f.bytes_without_index) / 1e6;
  state.counters["index_growth_" + n + "_mb"] =
      static_cast<double>(f.bytes_with_index - f.bytes_without_index) / 1e6;
}

// Page and total of one query, counted afresh each time (the count cache is emptied first).
void search(benchmark::State& state, const char* kind, const char* query, SearchPlan plan) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::int64_t total = 0;
  for (auto _ : state) {
    f.store->db().count_cache.clear();
    auto page = list_recordings_page(*f.store, std::nullopt, 50, std::string(query), plan);
    if (!page || page->items.empty()) state.SkipWithError("search failed");
    total = page->total;
    benchmark::DoNotOptimize(page);
  }
  const std::string name =
      std::string(plan == SearchPlan::indexed ? "search_" : "scan_") + kind + "_" + size_name(f.count);
  state.counters[name + "_matches"] = static_cast<double>(total);
  state.counters[name + "_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void search_rare(benchmark::State& s) { search(s, "rare", "quarterly", SearchPlan::indexed); }
void scan_rare(benchmark::State& s) { search(s, "rare", "quarterly", SearchPlan::scan); }
void search_common(benchmark::State& s) { search(s, "common", "meeting", SearchPlan::indexed); }
void scan_common(benchmark::State& s) { search(s, "common", "meeting", SearchPlan::scan); }
void search_two_letters(benchmark::State& s) { search(s, "two_letters", "ka", SearchPlan::indexed); }
void scan_two_letters(benchmark::State& s) { search(s, "two_letters", "ka", SearchPlan::scan); }

// The first page right after a dictation changed the history: the total has to be counted afresh.
void page_after_write_ms(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!f.store->db().exec("UPDATE recordings SET updated_at=updated_at WHERE rowid=1;")) std::abort();
    state.ResumeTiming();
    auto page = list_recordings_page(*f.store, std::nullopt, 50, std::nullopt);
    if (!page || page->items.size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_after_write_" + size_name(f.count) + "_ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same-run reference of page_after_write_ms: counting the listed rows afresh, as the first page after a write
// did before the total was kept in step with the writes.
void count_star_ms(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stmt = f.store->db().prepare(
        "SELECT COUNT(*) FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled'");
    if (!stmt || !stmt->step().value_or(false)) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(stmt);
  }
  state.counters["count_star_" + size_name(f.count) + "_ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every benchmark of one size runs before the next size's history is written.
[[maybe_unused]] const bool registered = [] {
  for (int count : {10'000, 100'000, 1'000'000}) {
    const auto one = [count](const char* name, void (*fn)(benchmark::State&)) {
      auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + size_name(count)).c_str(), fn);
      b->Arg(count)->Unit(benchmark::kMillisecond);
      // The scans at a million rows take about a second each: a few runs are enough.
      if (count >= 1'000'000 && (std::string_view(name).starts_with("scan") || std::string_view(name) == "page_after_write_ms" ||
                                  std::string_view(name) == "count_star_ms")) {
        b->Iterations(5);
      }
    };
    one("page_ms", page_ms);
    one("page_after_write_ms", page_after_write_ms);
    one("count_star_ms", count_star_ms);
    one("search_rare", search_rare);
    one("scan_rare", scan_rare);
    one("search_common", search_common);
    one("scan_common", scan_common);
    one("search_two_letters", search_two_letters);
    one("scan_two_letters", scan_two_letters);
  }
  return true;
}();

}  // namespace
