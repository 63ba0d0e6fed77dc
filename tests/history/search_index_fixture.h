// The fixture of the trigram index tests: a history with rows of every kind and the search read both ways.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <set>

#include "history/history_page.h"
#include "history/retention.h"
#include "history/search_text.h"
#include "history/sqlite_db.h"
#include "history/staged_delete.h"
#include "history_fixture.h"
#include "platform/log.h"

namespace murmia::history::testing {
namespace {

// The UTF-8 characters of a (valid) key.
std::vector<std::string> characters_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Every token the index holds, as "rowid offset term", against the tokens the listed rows' keys give: three
// characters at each character position (a cancelled tombstone gives none). Equal lists mean the index is exactly
// the listed rows' keys.
void expect_index_matches_rows(RawDb& raw) {
  raw.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_vocab USING fts5vocab(main, recordings_search, instance)");
  std::vector<std::string> indexed = raw.rows("SELECT doc || ' ' || offset || ' ' || term FROM temp.search_vocab");
  std::vector<std::string> expected;
  for (const std::string& row :
       raw.rows("SELECT rowid || ' ' || CASE WHEN last_error_code IS 'Cancelled' THEN '' ELSE search_text END "
                "FROM recordings")) {
    const auto space = row.find(' ');
    const std::string rowid = row.substr(0, space);
    const auto chars = characters_of(std::string_view(row).substr(space + 1));
    for (std::size_t k = 0; k + 3 <= chars.size(); ++k) {
      expected.push_back(rowid + " " + std::to_string(k) + " " + chars[k] + chars[k + 1] + chars[k + 2]);
    }
  }
  std::sort(indexed.begin(), indexed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(indexed.size(), expected.size());
  EXPECT_TRUE(indexed == expected) << "the index and the rows' keys differ";
  raw.exec("INSERT INTO recordings_search(recordings_search) VALUES('integrity-check')");
}

// The file as a version before the index left it.
constexpr const char* drop_index_sql =
    "DROP TRIGGER recordings_search_insert; DROP TRIGGER recordings_search_update; "
    "DROP TRIGGER recordings_search_delete; DROP TABLE recordings_search; "
    "DELETE FROM usage_meta WHERE key='search-index-v1';";

struct Listing {
  std::vector<std::string> ids;  // every page, in order
  std::vector<std::int64_t> totals;
  friend bool operator==(const Listing&, const Listing&) = default;
};

Listing list_everything(HistoryStore& store, const std::string& query, SearchPlan plan, std::int64_t limit = 37) {
  Listing out;
  std::optional<std::string> cursor;
  for (int guard = 0; guard < 1000; ++guard) {
    auto page = list_recordings_page(store, cursor, limit, query, plan);
    if (!page) {
      ADD_FAILURE() << page.error().detail();
      break;
    }
    for (const auto& item : page->items) out.ids.push_back(item.id);
    out.totals.push_back(page->total);
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  auto counted = count_recordings(store, query, plan);
  out.totals.push_back(counted ? *counted : -1);
  return out;
}

// Words of many kinds, so that a generated history holds Unicode, Russian, the LIKE wildcards and FTS5 syntax.
const std::vector<std::string> vocabulary = {
    "hello",    "world",
    "Straße",   "STRASSE",
    "ΣΟΦΟΣ",    "σοφος",
    "ﬁle",      "ﬂow",
    "Привет",   "мир",
    "ЁЛКА",     "ёлка",
    "100%",     "50%_off",
    "a_b",      "back\\slash",
    "quote\"d", "\"",
    "AND",      "OR",
    "NOT",      "NEAR(x y)",
    "col:umn",  "*star",
    "🎤mic",     "日本語テキスト",
    "naïve",    "café",
    "İstanbul", "ǅemal",
    "meeting",  "notes",
    "budget",   "tomorrow",
    "the",      "and",
    "lo",       "ka",
    "x",        "%",
    "_",        "\\",
};

class HistorySearchIndex : public HistoryTest {
 protected:
  // `count` completed recordings of 1..12 words each; every seventh is turned into a cancelled tombstone, every
  // ninth failed with an error text, ties in the creation time on purpose.
  void fill(HistoryStore& store, int count, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int n = 0; n < count; ++n) {
      std::string transcript;
      const int words = length(rng);
      for (int w = 0; w < words; ++w) {
        if (w > 0) transcript += (rng() % 5 == 0) ? "  " : " ";
        transcript += vocabulary[word(rng)];
      }
      if (n == count / 2) transcript += " onlyonerowhasthisword";
      auto r = make_recording(numbered_id(n), fixture_now - std::chrono::seconds(n / 3), transcript);
      if (n % 9 == 0) {
        r.status = RecordingStatus::failed;
        r.last_error_code = "ProviderUnavailable";
        r.last_error_message = "Провайдер недоступен: 503";
      }
      ASSERT_TRUE(insert_recording(store, r));
      if (n % 7 == 3) {
        ASSERT_TRUE(mark_recording_cancelled(store, r.id));
      }
    }
  }
};

}  // namespace
}  // namespace murmia::history::testing
