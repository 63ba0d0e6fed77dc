// Listing, paging and searching the history the way the history page asks for it.
#include <algorithm>
#include <random>

#include "history/history_page.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace murmia::history::testing {
namespace {

// Test fixture that gives each test a fresh open store. The helpers report their own failures, so
// a test body can call them without checking results.
class HistoryPaging : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    store.emplace(open());
    // Many small inserts; durability is not under test here.
    ASSERT_TRUE(store->db().exec("PRAGMA synchronous=OFF;"));
  }

  // ASSERT_TRUE leaves only this helper, not the calling test, so a failed insert is reported here
  // and the test runs on with a row too few. The default transcript "hello" is for tests that
  // don't look at the text.
  void add(const std::string& id, SystemTime created, std::string transcript = "hello") {
    ASSERT_TRUE(insert_recording(*store, make_recording(id, created, std::move(transcript))));
  }

  std::vector<std::string> ids(const HistoryPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.id);
    return out;
  }

  // ASSERT macros need a void function, so a failed listing is recorded with ADD_FAILURE and an
  // empty page comes back. That page has no next cursor and has_more is false, which ends the
  // paging loops instead of letting them spin.
  HistoryPage page(std::optional<std::string> cursor, std::int64_t limit, std::optional<std::string> query = {}) {
    auto p = list_recordings_page(*store, cursor, limit, query);
    if (!p) {
      ADD_FAILURE() << p.error().detail();
      return {};
    }
    return std::move(*p);
  }

  // Optional because it is filled in SetUp, and because some tests close the store or replace it
  // to see what opening an existing file does.
  std::optional<HistoryStore> store;
};

TEST_F(HistoryPaging, PagesOverTiedTimesConcatenateToTheWholeOrderedList) {
  // 500 rows in groups that share one creation instant, inserted in random order.
  struct Row {
    // Kept as text, since the list is ordered by the stored text. With a fraction the text still
    // sorts as newer: "00:00:00.005+00:00" comes after "00:00:00+00:00" because '.' is greater
    // than '+'.
    std::string created;
    std::string id;
  };
  std::vector<Row> rows;
  std::vector<int> order(500);
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed makes a failure repeatable with the same standard library. The expected list is
  // sorted separately, so the test does not depend on which permutation comes out.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Seven rows share each minute, and one of them is 5 ms newer. For n = 10, 10 / 7 = 1 and 10 % 7
  // = 3, so the row lies one minute back plus 5 ms; rows 7 to 9 and 11 to 13 are tied at the full
  // minute.
  for (int n : order) {
    const SystemTime created =
        fixture_now - std::chrono::minutes(n / 7) + std::chrono::milliseconds(n % 7 == 3 ? 5 : 0);
    add(numbered_id(n), created);
    rows.push_back({format_rfc3339(created), numbered_id(n)});
  }
  // Newest first, and ties go by descending id. Without the second key the tied rows would have no
  // fixed order and a cursor could not tell which of them were already shown.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.created != b.created ? a.created > b.created : a.id > b.id; });
  std::vector<std::string> expected;
  for (const auto& r : rows) expected.push_back(r.id);

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  for (;;) {
    // 37 is not a multiple of 7, so pages break inside tied groups. The first page holds five
    // whole groups and two rows of the sixth, and its cursor's instant is shared by five rows
    // still to come, which a cursor made of the time alone would skip or repeat.
    HistoryPage p = page(cursor, 37);
    EXPECT_EQ(p.total, 500);
    for (auto& id : ids(p)) seen.push_back(id);
    ++pages;
    if (!p.has_more) {
      EXPECT_FALSE(p.next_cursor);
      break;
    }
    ASSERT_TRUE(p.next_cursor);
    EXPECT_EQ(*p.next_cursor, format_rfc3339(p.items.back().created_at) + "|" + p.items.back().id);
    cursor = p.next_cursor;
    // Stops the loop if a cursor fails to advance; otherwise the test would never end.
    ASSERT_LT(pages, 20);
  }
  // 13 full pages give 481 rows and the last page holds the other 19.
  EXPECT_EQ(pages, 14);
  EXPECT_EQ(seen, expected);

  // A row added after the first page, newest or tied with the cursor's own instant but ordered before it,
  // shows on no later page and shifts nothing.
  HistoryPage first = page(std::nullopt, 37);
  // A reference into first.items, so first must stay alive and unchanged until the tied row below
  // has been added.
  const auto& last = first.items.back();
  add(numbered_id(900), fixture_now + 1h);
  add("ffffffff-0000-4000-8000-000000000000", last.created_at);
  std::vector<std::string> rest;
  cursor = first.next_cursor;
  while (cursor) {
    HistoryPage p = page(cursor, 37);
    // The total counts what is in the table now, including the two new rows, although the pages
    // after the cursor never list them.
    EXPECT_EQ(p.total, 502);
    for (auto& id : ids(p)) rest.push_back(id);
    cursor = p.next_cursor;
  }
  EXPECT_EQ(rest, std::vector<std::string>(expected.begin() + 37, expected.end()));
}

TEST_F(HistoryPaging, LimitsCursorsAndTombstones) {
  for (int n = 0; n < 5; ++n) add(numbered_id(n), fixture_now - std::chrono::minutes(n));
  // A tombstone matches nothing and is counted nowhere, also through its leftover text.
  add(numbered_id(9), fixture_now + 1min, "hello tombstone");
  RawDb raw(db_path());
  // The error code alone makes the row a tombstone here; its transcript and search text stay. It
  // is a minute newer than row 0, so it would come first in the checks below if it were listed.
  raw.exec("UPDATE recordings SET last_error_code='Cancelled' WHERE id='" + numbered_id(9) + "'");

  struct LimitCase {
    std::int64_t limit;
    std::size_t items;
    bool has_more;
  };
  // Limits below 1 are raised to 1. The limit of 5 fills the page exactly and still has no next
  // page, so a full page must not be taken as a sign that more rows follow.
  for (const LimitCase& c : {LimitCase{0, 1, true}, LimitCase{-5, 1, true}, LimitCase{4, 4, true},
                             LimitCase{5, 5, false}, LimitCase{1000, 5, false}}) {
    SCOPED_TRACE(c.limit);
    HistoryPage p = page(std::nullopt, c.limit);
    EXPECT_EQ(p.items.size(), c.items);
    EXPECT_EQ(p.has_more, c.has_more);
    EXPECT_EQ(p.next_cursor.has_value(), c.has_more);
    EXPECT_EQ(p.total, 5);
    EXPECT_EQ(p.items.front().id, numbered_id(0));
  }
  // 200 at most.
  for (int n = 10; n < 215; ++n) add(numbered_id(n), fixture_now - std::chrono::hours(n));
  // 205 more rows make 210 listed ones, enough for the cap of 200 to show. They are at least ten
  // hours old, so the newest rows used by the cursor cases stay the same.
  EXPECT_EQ(page(std::nullopt, 1000).items.size(), 200u);

  struct CursorCase {
    const char* name;
    std::string cursor;
    std::string first_id;
  };
  // A bare id continues after that row, just as a time and id do. A cursor that names no row or
  // lacks either half starts again at the newest row, and none of these forms is an error.
  const CursorCase cursors[] = {
      {"bare id", numbered_id(1), numbered_id(2)},
      {"unknown id", "no-such-id", numbered_id(0)},
      {"empty text", "", numbered_id(0)},
      {"nothing before the bar", "|" + numbered_id(1), numbered_id(0)},
      {"nothing after the bar", format_rfc3339(fixture_now) + "|", numbered_id(0)},
      {"time and id", format_rfc3339(fixture_now - 2min) + "|" + numbered_id(2), numbered_id(3)},
  };
  for (const CursorCase& c : cursors) {
    SCOPED_TRACE(c.name);
    HistoryPage p = page(c.cursor, 2);
    ASSERT_FALSE(p.items.empty());
    EXPECT_EQ(p.items.front().id, c.first_id);
  }
}

TEST_F(HistoryPaging, ADamagedCreationTimeDoesNotSendTheNextPageBackToTheStart) {
  for (int n = 0; n < 6; ++n) add(numbered_id(n), fixture_now - std::chrono::minutes(n));
  RawDb raw(db_path());
  // The damaged text still sorts between its neighbours (23:59 and 23:57) as text.
  raw.exec("UPDATE recordings SET created_at='2025-12-31T23:58:00 junk' WHERE id='" + numbered_id(2) + "'");
  // Moves the request time away from the stored times. A cursor built from the displayed time,
  // 03:00, would be newer than each of the six rows, and the second page would begin with row 0
  // again.
  clock->advance(3h);
  HistoryPage first = page(std::nullopt, 3);
  ASSERT_EQ(ids(first), (std::vector<std::string>{numbered_id(0), numbered_id(1), numbered_id(2)}));
  // Listed with the time of the request, as a damaged time always reads...
  EXPECT_EQ(first.items[2].created_at, fixture_now + 3h);
  // ...but the cursor carries what is stored, so the next page goes on after that row.
  EXPECT_EQ(first.next_cursor, "2025-12-31T23:58:00 junk|" + numbered_id(2));
  HistoryPage second = page(first.next_cursor, 3);
  EXPECT_EQ(ids(second), (std::vector<std::string>{numbered_id(3), numbered_id(4), numbered_id(5)}));
  EXPECT_FALSE(second.has_more);
}

TEST_F(HistoryPaging, SearchMatchesFoldedTextLiterally) {
  // A null error_message means the field is left unset. The check before the assignment matters,
  // as a string cannot be made from a null pointer.
  struct Stored {
    const char* transcript;
    const char* error_message;
  };
  const Stored stored[] = {
      {"Die STRASSE ist lang", nullptr},
      {"Straße", nullptr},
      {"eine strasse", nullptr},
      {"50% off", nullptr},
      {"500 off", nullptr},
      {"a_b", nullptr},
      {"axb", nullptr},
      {"back\\slash", nullptr},
      {"ends with foo", "bar starts"},
  };
  int n = 0;
  for (const Stored& s : stored) {
    HistoryRecording r = make_recording(numbered_id(n), fixture_now - std::chrono::minutes(n), s.transcript);
    if (s.error_message) r.last_error_message = s.error_message;
    ASSERT_TRUE(insert_recording(*store, r));
    ++n;
  }
  // Its text matches the "strasse" queries and it is the newest row, so it would lead their
  // results if tombstones were searched.
  add(numbered_id(50), fixture_now + 1min, "strasse hidden");
  RawDb raw(db_path());
  raw.exec("UPDATE recordings SET last_error_code='Cancelled' WHERE id='" + numbered_id(50) + "'");

  struct Query {
    const char* query;
    std::vector<int> expected;
  };
  // The numbers index the stored table, and row n is n minutes old, so they also give the page
  // order. "foobar" finds row 8 because the search key joins transcript and error message with
  // nothing between them. The model name is part of the key too, so a query here must not occur in
  // it.
  const Query queries[] = {
      {"STRASSE", {0, 1, 2}}, {"  straße\t", {0, 1, 2}}, {"50%", {3}}, {"a_b", {5}},
      {"k\\s", {7}},          {"foobar", {8}},           {"%", {3}},   {"nothing like it", {}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.query);
    HistoryPage p = page(std::nullopt, 50, std::string(q.query));
    std::vector<std::string> want;
    for (int i : q.expected) want.push_back(numbered_id(i));
    EXPECT_EQ(ids(p), want);
    EXPECT_EQ(p.total, static_cast<std::int64_t>(want.size()));
    // The count has its own entry point and must agree with the page total for the same query.
    auto counted = count_recordings(*store, std::string(q.query));
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, static_cast<std::int64_t>(want.size()));
  }
  // Only spaces, or no query: everything listed.
  for (const std::optional<std::string>& q : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    HistoryPage p = page(std::nullopt, 50, q);
    EXPECT_EQ(p.items.size(), std::size(stored));
    EXPECT_EQ(p.total, static_cast<std::int64_t>(std::size(stored)));
  }
  // Paging inside a search keeps to the matches.
  HistoryPage p1 = page(std::nullopt, 2, std::string("strasse"));
  ASSERT_TRUE(p1.has_more);
  // The cursor holds only a time and an id, so the caller has to pass the query again. Three rows
  // match, which leaves one for this page.
  HistoryPage p2 = page(p1.next_cursor, 2, std::string("strasse"));
  EXPECT_EQ(ids(p2), (std::vector<std::string>{numbered_id(2)}));
  EXPECT_FALSE(p2.has_more);
}

// NUL on either side, and queries far beyond SQLite's default LIKE pattern length, still match as literal
// substrings.
TEST_F(HistoryPaging, NulAndVeryLongQueriesMatchLiterally) {
  // The explicit length keeps the NUL, as a string built from a plain literal stops there.
  // Escaping each of the 25,000 percent signs for LIKE would double them to 50,000 bytes, and the
  // outer wildcards would push the pattern past SQLite's default limit of 50,000.
  const std::string stored[] = {std::string("m\0zzz", 5), "a room", std::string(25'000, '%'), "plain"};
  for (int n = 0; n < 4; ++n) add(numbered_id(n), fixture_now - std::chrono::minutes(n), stored[n]);
  struct Query {
    const char* name;
    std::string query;
    std::vector<int> expected;
  };
  // NULs are dropped from key and query alike, so "m\0zzz" is searched as "mzzz". Cut at the NUL
  // it would be "m" and also find "a room". A query with nothing left but spaces lists everything.
  const Query queries[] = {
      {"NUL in the middle", std::string("m\0zzz", 5), {0}},
      {"text behind a stored NUL", "zzz", {0}},
      {"the key without its NUL", "mzzz", {0}},
      {"only NUL, like only spaces", std::string("\0 \0", 3), {0, 1, 2, 3}},
      {"25,000 percent signs", std::string(25'000, '%'), {2}},
      {"a 100 KB query", std::string(100'000, 'x'), {}},
      {"100 KB of percent signs, longer than every key", std::string(100'000, '%'), {}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    auto p = list_recordings_page(*store, std::nullopt, 50, q.query);
    ASSERT_TRUE(p) << p.error().detail();
    std::vector<std::string> want;
    for (int i : q.expected) want.push_back(numbered_id(i));
    EXPECT_EQ(ids(*p), want);
    EXPECT_EQ(p->total, static_cast<std::int64_t>(want.size()));
  }
  RawDb raw(db_path());
  EXPECT_EQ(raw.one("SELECT search_text FROM recordings WHERE id='" + numbered_id(0) + "'"),
            "mzzz" + make_recording("", fixture_now).model);
}

TEST_F(HistoryPaging, KeysStoredWithANulAreRepairedOnOpening) {
  add(numbered_id(0), fixture_now, "plain");
  add(numbered_id(1), fixture_now - 1min, "other");
  // Closed before the raw edits, so that the open further down meets the damaged rows as a new
  // connection would.
  store.reset();
  {
    // As an earlier build stored a transcript that held a NUL.
    RawDb raw(db_path());
    raw.exec(
        "UPDATE recordings SET transcript='a'||char(0)||'hidden', search_text='a'||char(0)||'hidden' "
        "WHERE id='" +
        numbered_id(0) + "'");
    // Wrong for its transcript "other" but free of NULs. That it survives shows the repair picks
    // keys by the NUL they hold and does not rebuild the whole column.
    raw.exec("UPDATE recordings SET search_text='stale' WHERE id='" + numbered_id(1) + "'");
  }
  store.emplace(open());
  EXPECT_EQ(ids(page(std::nullopt, 50, std::string("hidden"))), (std::vector<std::string>{numbered_id(0)}));
  RawDb raw(db_path());
  // Only the damaged key was folded again.
  const std::string model = make_recording("", fixture_now).model;
  EXPECT_EQ(raw.rows("SELECT search_text FROM recordings ORDER BY id"),
            (std::vector<std::string>{"ahidden" + model, "stale"}));
}

TEST_F(HistoryPaging, ACountInsideARolledBackTransactionIsNotKept) {
  for (int n = 0; n < 3; ++n) add(numbered_id(n), fixture_now - std::chrono::minutes(n), "word");
  // Counted before the transaction, so that a kept total of 3 can already exist when the rows are
  // deleted.
  EXPECT_EQ(count_recordings(*store, std::nullopt).value(), 3);
  {
    auto transaction = detail::Transaction::begin(store->db());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(store->db().exec("DELETE FROM recordings;"));
    // Inside the transaction the count must see the delete. If this 0 were kept, the counts after
    // the rollback would still report it.
    EXPECT_EQ(count_recordings(*store, std::nullopt).value(), 0);
    EXPECT_EQ(count_recordings(*store, std::string("word")).value(), 0);
  }  // rolled back
  EXPECT_EQ(count_recordings(*store, std::nullopt).value(), 3);
  EXPECT_EQ(count_recordings(*store, std::string("word")).value(), 3);
}

TEST_F(HistoryPaging, TotalsFollowWritesOfThisAndOtherConnections) {
  for (int n = 0; n < 3; ++n) add(numbered_id(n), fixture_now - std::chrono::minutes(n), "word");
  EXPECT_EQ(page(std::nullopt, 10).total, 3);
  EXPECT_EQ(page(std::nullopt, 10, std::string("word")).total, 3);
  // A write of this connection, then one of another connection (as the retried clean-up makes).
  ASSERT_TRUE(mark_recording_cancelled(*store, numbered_id(0)));
  EXPECT_EQ(page(std::nullopt, 10).total, 2);
  EXPECT_EQ(page(std::nullopt, 10, std::string("word")).total, 2);
  RawDb raw(db_path());
  raw.exec("DELETE FROM recordings WHERE id='" + numbered_id(1) + "'");
  EXPECT_EQ(page(std::nullopt, 10).total, 1);
  EXPECT_EQ(page(std::nullopt, 10, std::string("word")).total, 1);
  // Changes the search text but not the number of listed rows. The unfiltered total stays 1 while
  // the total for "word" must drop to 0, so a filtered total cannot be reused just because the row
  // count is the same.
  raw.exec("UPDATE recordings SET search_text='other'");
  EXPECT_EQ(page(std::nullopt, 10, std::string("word")).total, 0);
}

// The unfiltered total is kept by the writes themselves: after every kind of write it is what COUNT(*) says, and
// a file opened again (or one an earlier version wrote without the kept count) starts from the real number.
TEST_F(HistoryPaging, TheKeptTotalIsCountStarAfterEveryKindOfWrite) {
  // COALESCE is needed because NULL <> 'Cancelled' is NULL, which WHERE treats as false; rows
  // without an error code would go uncounted.
  const std::string listed = "SELECT COUNT(*) FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled'";
  RawDb raw(db_path());
  // Compares both ways of getting the total with a real count on the second connection. That
  // connection does not see uncommitted changes, so call this outside a transaction.
  auto expect_count = [&](const std::string& after) {
    EXPECT_EQ(std::to_string(page(std::nullopt, 5).total), raw.one(listed)) << after;
    EXPECT_EQ(std::to_string(count_recordings(*store, std::nullopt).value()), raw.one(listed)) << after;
  };
  expect_count("nothing yet");
  for (int n = 0; n < 6; ++n) add(numbered_id(n), fixture_now - std::chrono::hours(n));
  expect_count("inserts");
  auto row = find_recording(*store, numbered_id(1)).value().value();
  row.transcript = "rewritten";
  ASSERT_TRUE(commit_recording_update(*store, row));
  expect_count("a rewrite");
  ASSERT_TRUE(mark_recording_cancelled(*store, numbered_id(2)));
  expect_count("a cancel");
  // The row already left the total with the first cancel, so this one must not subtract again: 6
  // rows, 5 after the first cancel, still 5 now.
  ASSERT_TRUE(mark_recording_cancelled(*store, numbered_id(2)));
  expect_count("a second cancel of the same row");
  row = find_recording(*store, numbered_id(3)).value().value();
  // An error code other than 'Cancelled' keeps the row listed, so a changed code alone must not
  // move the total.
  row.last_error_code = "ProviderTimeout";
  ASSERT_TRUE(commit_recording_update(*store, row));
  expect_count("a failure's code");
  // The tombstone becomes a listed row again, so the total has to rise from 5 to 6 through a plain
  // UPDATE.
  raw.exec("UPDATE recordings SET last_error_code = NULL WHERE id = '" + numbered_id(2) + "'");
  expect_count("a tombstone written back by another connection");
  raw.exec("DELETE FROM recordings WHERE id = '" + numbered_id(4) + "'");
  expect_count("a delete of another connection");
  ASSERT_TRUE(store->db().exec(("DELETE FROM recordings WHERE id = '" + numbered_id(5) + "'").c_str()));
  expect_count("a delete");
  {
    auto transaction = detail::Transaction::begin(store->db());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(store->db().exec("DELETE FROM recordings;"));
    EXPECT_EQ(count_recordings(*store, std::nullopt).value(), 0) << "inside the transaction that deleted them";
  }
  expect_count("a rolled back delete");
  raw.exec("DELETE FROM history_counts");
  raw.exec("INSERT INTO recordings SELECT * FROM recordings WHERE 0");
  // The new store is opened before the old one is destroyed, so for a moment both are connected to
  // the file, along with raw. The total must come out as the 4 rows left, counted afresh.
  store.emplace(open());
  expect_count("a file with no kept count, opened");
}

TEST_F(HistoryPaging, PageJsonIsCompactWithEveryKey) {
  HistoryRecording r = make_recording(numbered_id(1), fixture_now, "hi");
  r.cost = 0.25;
  r.latency_ms = 900;
  ASSERT_TRUE(insert_recording(*store, r));
  // 750 ms older than the first row, so it falls outside a page of one and makes hasMore true and
  // the total 2.
  add(numbered_id(0), fixture_now - 1s + 250ms);
  HistoryPage p = page(std::nullopt, 1);
  std::string out;
  serialize_history_page(p, out);
  // The item's createdAt ends in Z, while the cursor keeps the stored form with +00:00, since it
  // is compared with the column's text. Unset fields are written as null, not left out.
  EXPECT_EQ(out,
            R"({"items":[{"id":")" + numbered_id(1) +
                R"(","createdAt":"2026-01-01T00:00:00Z","durationMs":1500,"rawAudioPath":")" + numbered_id(1) +
                R"(.raw.wav","processedAudioPath":null,"transcript":"hi","status":"completed",)"
                R"("provider":"openrouter","model":"gpt-4o-mini-transcribe","attemptCount":0,"lastErrorCode":null,)"
                R"("lastErrorMessage":null,"cost":0.25,"generationId":null,"latencyMs":900}],)"
                R"("nextCursor":"2026-01-01T00:00:00+00:00|)" +
                numbered_id(1) + R"(","total":2,"hasMore":true})");
  out.clear();
  serialize_history_page(HistoryPage{}, out);
  EXPECT_EQ(out, R"({"items":[],"nextCursor":null,"total":0,"hasMore":false})");
}

}  // namespace
}  // namespace murmia::history::testing
