#include "history/history_page.h"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "history/detail/listed_count.h"
#include "history/json_out.h"
#include "history/row_mapping.h"
#include "history/search_index.h"
#include "history/search_text.h"
#include "platform/log.h"
#include "platform/text.h"

namespace murmia::history {

using namespace detail;

namespace {

constexpr std::string_view page_head =
    "SELECT id, created_at, duration_ms, raw_audio_path, processed_audio_path, transcript, status, provider, model, "
    "attempt_count, last_error_code, last_error_message, cost, generation_id, latency_ms FROM recordings "
    "WHERE COALESCE(last_error_code,'') <> 'Cancelled'";

// A search as the statements apply it. The LIKE pattern names the search in the count cache; a pattern longer
// than the connection lets LIKE take (SQLite's build may cap it below what the page host carries) is matched as
// the same literal substring by instr, which has no such limit and gives no row for a query longer than every key.
// Where the trigram index can answer, it picks the rows, and the LIKE (or instr) still decides each one, so both
// plans give the same rows.
struct SearchFilter {
  std::string pattern;
  std::optional<std::string> literal;     // the folded query, when instr stands in for LIKE
  std::optional<IndexQuery> index_query;  // the FTS5 query for the trigram index
  bool use_index = false;                 // whether `clause` goes through the index

  // The clause with its parameters numbered from `parameter`; `arguments` lists what to bind, in order.
  std::string clause(int parameter) const {
    std::string sql;
    if (use_index) {
      sql = fmt::format(" AND rowid IN (SELECT rowid FROM recordings_search WHERE recordings_search MATCH ?{})",
                        parameter++);
    }
    if (literal) return sql + fmt::format(" AND instr(search_text, ?{}) > 0", parameter);
    return sql + fmt::format(" AND search_text LIKE ?{} ESCAPE '\\'", parameter);
  }
  std::vector<std::string_view> arguments() const {
    std::vector<std::string_view> out;
    if (use_index) out.push_back(index_query->match);
    out.push_back(literal ? *literal : pattern);
    return out;
  }
};

std::optional<SearchFilter> search_filter(Db& db, const std::optional<std::string>& query, SearchPlan plan) {
  if (!query) return std::nullopt;
  const std::string trimmed = trim_query(*query);
  if (trimmed.empty()) return std::nullopt;
  std::string folded = fold_search_text({trimmed});
  SearchFilter filter{build_like_pattern(folded), std::nullopt, std::nullopt};
  if (plan == SearchPlan::indexed && db.search_index) filter.index_query = search_index_query(folded);
  filter.use_index = filter.index_query.has_value();
  const int like_limit = sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (filter.pattern.size() > static_cast<std::size_t>(like_limit)) filter.literal = std::move(folded);
  return filter;
}

Result<void> bind_filter(Stmt& stmt, const SearchFilter& filter, int& at) {
  for (std::string_view argument : filter.arguments()) {
    if (auto ok = stmt.bind_text(at++, argument); !ok) return std::unexpected(ok.error());
  }
  return {};
}

// A search matching at least one row in this many walks the rows newest first for its page.
constexpr std::int64_t dense_match_ratio = 256;

struct MappedRow {
  RecordingSummary summary;
  std::string created_at_text;  // as stored: the cursor must compare equal to it
};

Result<MappedRow> map_recording_row(const Stmt& stmt) {
  MappedRow row;
  RecordingSummary& s = row.summary;
  auto index = [&](std::string_view name) { return stmt.column_index(name); };
  auto i_id = index("id");
  if (!i_id) return std::unexpected(i_id.error());
  auto id = stmt.text(*i_id);
  if (!id) return std::unexpected(id.error());
  s.id = std::move(*id);
  auto i_created = index("created_at");
  if (!i_created) return std::unexpected(i_created.error());
  auto created = stmt.text(*i_created);
  if (!created) return std::unexpected(created.error());
  row.created_at_text = std::move(*created);
  s.created_at = read_stored_time(row.created_at_text);
  auto i_duration = index("duration_ms");
  if (!i_duration) return std::unexpected(i_duration.error());
  auto duration = stmt.integer(*i_duration);
  if (!duration) return std::unexpected(duration.error());
  s.duration_ms = *duration;
  auto i_raw = index("raw_audio_path");
  if (!i_raw) return std::unexpected(i_raw.error());
  auto raw = stmt.opt_text(*i_raw);
  if (!raw) return std::unexpected(raw.error());
  s.raw_audio_path = std::move(*raw);
  auto i_processed = index("processed_audio_path");
  if (!i_processed) return std::unexpected(i_processed.error());
  auto processed = stmt.opt_text(*i_processed);
  if (!processed) return std::unexpected(processed.error());
  s.processed_audio_path = std::move(*processed);
  auto i_transcript = index("transcript");
  if (!i_transcript) return std::unexpected(i_transcript.error());
  auto transcript = stmt.opt_text(*i_transcript);
  if (!transcript) return std::unexpected(transcript.error());
  s.transcript = std::move(*transcript);
  auto i_status = index("status");
  if (!i_status) return std::unexpected(i_status.error());
  auto status = stmt.text(*i_status);
  if (!status) return std::unexpected(status.error());
  s.status = parse_recording_status(*status);
  auto i_provider = index("provider");
  if (!i_provider) return std::unexpected(i_provider.error());
  auto provider = stmt.text(*i_provider);
  if (!provider) return std::unexpected(provider.error());
  s.provider = std::move(*provider);
  auto i_model = index("model");
  if (!i_model) return std::unexpected(i_model.error());
  auto model = stmt.text(*i_model);
  if (!model) return std::unexpected(model.error());
  s.model = std::move(*model);
  auto i_attempts = index("attempt_count");
  if (!i_attempts) return std::unexpected(i_attempts.error());
  auto attempts = stmt.integer(*i_attempts);
  if (!attempts) return std::unexpected(attempts.error());
  s.attempt_count = *attempts;
  auto i_code = index("last_error_code");
  if (!i_code) return std::unexpected(i_code.error());
  auto code = stmt.opt_text(*i_code);
  if (!code) return std::unexpected(code.error());
  s.last_error_code = std::move(*code);
  auto i_message = index("last_error_message");
  if (!i_message) return std::unexpected(i_message.error());
  auto message = stmt.opt_text(*i_message);
  if (!message) return std::unexpected(message.error());
  s.last_error_message = std::move(*message);
  auto i_cost = index("cost");
  if (!i_cost) return std::unexpected(i_cost.error());
  auto cost = stmt.opt_real(*i_cost);
  if (!cost) return std::unexpected(cost.error());
  s.cost = *cost;
  auto i_generation = index("generation_id");
  if (!i_generation) return std::unexpected(i_generation.error());
  auto generation = stmt.opt_text(*i_generation);
  if (!generation) return std::unexpected(generation.error());
  s.generation_id = std::move(*generation);
  auto i_latency = index("latency_ms");
  if (!i_latency) return std::unexpected(i_latency.error());
  auto latency = stmt.opt_integer(*i_latency);
  if (!latency) return std::unexpected(latency.error());
  s.latency_ms = *latency;
  return row;
}

}  // namespace

Result<std::optional<std::pair<std::string, std::string>>> read_cursor_row(HistoryStore& store,
                                                                           std::string_view cursor) {
  using Pair = std::pair<std::string, std::string>;
  const auto bar = cursor.find('|');
  if (bar != std::string_view::npos && bar > 0 && bar + 1 < cursor.size()) {
    return std::optional<Pair>(Pair(std::string(cursor.substr(0, bar)), std::string(cursor.substr(bar + 1))));
  }
  auto stmt = store.db().prepare("SELECT created_at, id FROM recordings WHERE id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_text(1, cursor); !ok) return std::unexpected(ok.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<Pair>{};
  auto created = stmt->text(0);
  if (!created) return std::unexpected(created.error());
  auto id = stmt->text(1);
  if (!id) return std::unexpected(id.error());
  return std::optional<Pair>(Pair(std::move(*created), std::move(*id)));
}

namespace {

Result<std::int64_t> count_matches(HistoryStore& store, const std::optional<std::string>& query, SearchPlan plan) {
  Db& db = store.db();
  const auto filter = search_filter(db, query, plan);
  // The unfiltered total is kept by the triggers in step with every write: one read, the same after a write.
  if (!filter) return detail::listed_count(db);
  const bool indexed = filter && filter->use_index;
  std::optional<std::string> pattern;
  if (filter) pattern = filter->pattern;
  // Inside a transaction the count may see changes that a rollback takes back without moving either mark the
  // cache checks, so such a count is neither taken from the cache nor kept in it. Nor is a query too long for
  // LIKE: keeping it would hold megabytes for a search nobody pages through.
  const bool cacheable = !db.in_transaction() && !(filter && filter->literal);
  auto version = db.data_version();
  if (!version) return std::unexpected(version.error());
  const std::int64_t changes = db.total_changes();
  auto& cache = db.count_cache;
  if (cacheable) {
    for (const auto& entry : cache) {
      if (entry.pattern == pattern && entry.indexed == indexed && entry.data_version == *version &&
          entry.total_changes == changes) {
        return entry.count;
      }
    }
  }
  std::string sql;
  const bool index_alone = indexed && filter->index_query->whole;
  if (index_alone) {
    // The index holds exactly the listed rows' keys, and the whole query was looked up.
    sql = "SELECT COUNT(*) FROM recordings_search WHERE recordings_search MATCH ?1";
  } else {
    sql = "SELECT COUNT(*) FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled'";
    if (filter) sql += filter->clause(1);
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int at = 1;
  if (index_alone) {
    if (auto ok = stmt->bind_text(1, filter->index_query->match); !ok) return std::unexpected(ok.error());
  } else if (filter) {
    if (auto ok = bind_filter(*stmt, *filter, at); !ok) return std::unexpected(ok.error());
  }
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  std::int64_t count = 0;
  if (*has_row) {
    auto value = stmt->integer(0);
    if (!value) return std::unexpected(value.error());
    count = *value;
  }
  if (!cacheable) return count;
  // The unfiltered total and the last few searches are enough for paging back and forth.
  constexpr std::size_t kept = 4;
  std::erase_if(cache, [&](const Db::CachedCount& e) {
    return (e.pattern == pattern && e.indexed == indexed) || e.data_version != *version ||
           e.total_changes != changes;
  });
  if (cache.size() >= kept) cache.erase(cache.begin());
  cache.push_back({std::move(pattern), indexed, *version, changes, count});
  return count;
}

Result<HistoryPage> list_page(HistoryStore& store, const std::optional<std::string>& cursor, std::int64_t limit,
                              const std::optional<std::string>& query, SearchPlan plan) {
  limit = std::clamp<std::int64_t>(limit, 1, max_page_limit);
  auto filter = search_filter(store.db(), query, plan);
  auto total = count_matches(store, query, plan);
  if (!total) return std::unexpected(total.error());
  if (filter && filter->use_index) {
    // A query that many rows match fills a page soonest by walking the rows newest first; a rarer one by taking
    // the index's few rows and sorting them. Either way each row is decided by the same clause.
    auto span = store.db().prepare("SELECT COALESCE(MAX(rowid), 0) FROM recordings");
    if (!span) return std::unexpected(span.error());
    auto has_row = span->step();
    if (!has_row) return std::unexpected(has_row.error());
    auto rows = span->integer(0);
    if (!rows) return std::unexpected(rows.error());
    if (*total * dense_match_ratio >= *rows) filter->use_index = false;
  }
  std::optional<std::pair<std::string, std::string>> position;
  if (cursor) {
    auto found = read_cursor_row(store, *cursor);
    if (!found) return std::unexpected(found.error());
    position = std::move(*found);
  }

  std::string sql(page_head);
  int next = 1;
  if (filter) {
    sql += filter->clause(next);
    next += static_cast<int>(filter->arguments().size());
  }
  if (position) {
    sql += fmt::format(" AND (created_at < ?{0} OR (created_at = ?{0} AND id < ?{1}))", next, next + 1);
    next += 2;
  }
  sql += fmt::format(" ORDER BY created_at DESC, id DESC LIMIT ?{}", next);

  auto stmt = store.db().prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int at = 1;
  if (filter) {
    if (auto ok = bind_filter(*stmt, *filter, at); !ok) return std::unexpected(ok.error());
  }
  if (position) {
    if (auto ok = stmt->bind_text(at++, position->first); !ok) return std::unexpected(ok.error());
    if (auto ok = stmt->bind_text(at++, position->second); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = stmt->bind_int(at, limit + 1); !ok) return std::unexpected(ok.error());

  HistoryPage page;
  std::string last_created_text;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
      page.has_more = true;
      break;
    }
    auto row = map_recording_row(*stmt);
    if (!row) return std::unexpected(row.error());
    last_created_text = std::move(row->created_at_text);
    page.items.push_back(std::move(row->summary));
  }
  // Built from the stored text, not the parsed time: a damaged time reads as "now", and a cursor made from that
  // would send the next page back to the newest rows.
  if (page.has_more) page.next_cursor = fmt::format("{}|{}", last_created_text, page.items.back().id);
  page.total = *total;
  return page;
}

// A search the index failed is answered by reading every key; when that succeeds the index is at fault, and this
// connection stops using it (the next opening checks and rebuilds it).
template <class Search>
auto search_despite_index(HistoryStore& store, const std::optional<std::string>& query, SearchPlan plan,
                          Search&& search) -> decltype(search(plan)) {
  auto first = search(plan);
  if (first || plan != SearchPlan::indexed || !store.db().search_index || !query) return first;
  auto plain = search(SearchPlan::scan);
  if (!plain) return first;
  store.db().search_index = false;
  log::warn("murmia_lib::history::search_index", "search index failed, searching without it",
            {{"error", platform::echo_text(first.error().detail())}});
  return plain;
}

}  // namespace

Result<std::int64_t> count_recordings(HistoryStore& store, const std::optional<std::string>& query,
                                      SearchPlan plan) {
  return search_despite_index(store, query, plan, [&](SearchPlan p) { return count_matches(store, query, p); });
}

Result<HistoryPage> list_recordings_page(HistoryStore& store, const std::optional<std::string>& cursor,
                                         std::int64_t limit, const std::optional<std::string>& query,
                                         SearchPlan plan) {
  return search_despite_index(store, query, plan,
                              [&](SearchPlan p) { return list_page(store, cursor, limit, query, p); });
}

namespace {

void write_recording_summary(json::JsonWriter& writer, const RecordingSummary& s) {
  writer.begin_object();
  writer.member("id", s.id);
  writer.member("createdAt", format_rfc3339_z(s.created_at));
  integer_member(writer, "durationMs", s.duration_ms);
  text_member(writer, "rawAudioPath", s.raw_audio_path);
  text_member(writer, "processedAudioPath", s.processed_audio_path);
  text_member(writer, "transcript", s.transcript);
  writer.member("status", recording_status_text(s.status));
  writer.member("provider", s.provider);
  writer.member("model", s.model);
  integer_member(writer, "attemptCount", s.attempt_count);
  text_member(writer, "lastErrorCode", s.last_error_code);
  text_member(writer, "lastErrorMessage", s.last_error_message);
  cost_member(writer, "cost", s.cost);
  text_member(writer, "generationId", s.generation_id);
  integer_member(writer, "latencyMs", s.latency_ms);
  writer.end_object();
}

}  // namespace

void serialize_recording_summary(const RecordingSummary& s, std::string& out) {
  json::JsonWriter writer(out);
  write_recording_summary(writer, s);
}

void serialize_history_page(const HistoryPage& page, std::string& out) {
  json::JsonWriter writer(out);
  writer.begin_object();
  writer.key("items");
  writer.begin_array();
  for (const RecordingSummary& item : page.items) write_recording_summary(writer, item);
  writer.end_array();
  text_member(writer, "nextCursor", page.next_cursor);
  integer_member(writer, "total", page.total);
  writer.member("hasMore", page.has_more);
  writer.end_object();
}

}  // namespace murmia::history
