#include "history/history_page.h"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "history/json_out.h"
#include "history/row_mapping.h"
#include "history/search_text.h"
#include "history/try.h"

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
struct SearchFilter {
  std::string pattern;
  std::optional<std::string> literal;  // the folded query, when instr stands in for LIKE

  std::string clause(int parameter) const {
    if (literal) return fmt::format(" AND instr(search_text, ?{}) > 0", parameter);
    return fmt::format(" AND search_text LIKE ?{} ESCAPE '\\'", parameter);
  }
  const std::string& argument() const { return literal ? *literal : pattern; }
};

std::optional<SearchFilter> search_filter(Db& db, const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  const std::string trimmed = trim_query(*query);
  if (trimmed.empty()) return std::nullopt;
  std::string folded = fold_search_text({trimmed});
  SearchFilter filter{build_like_pattern(folded), std::nullopt};
  const int like_limit = sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (filter.pattern.size() > static_cast<std::size_t>(like_limit)) filter.literal = std::move(folded);
  return filter;
}

struct MappedRow {
  RecordingSummary summary;
  std::string created_at_text;  // as stored: the cursor must compare equal to it
};

Result<MappedRow> map_recording_row(const Stmt& stmt) {
  MappedRow row;
  RecordingSummary& s = row.summary;
  auto index = [&](std::string_view name) { return stmt.column_index(name); };
  TRY(i_id, index("id"));
  TRY(id, stmt.text(*i_id));
  s.id = std::move(*id);
  TRY(i_created, index("created_at"));
  TRY(created, stmt.text(*i_created));
  row.created_at_text = std::move(*created);
  s.created_at = read_stored_time(row.created_at_text);
  TRY(i_duration, index("duration_ms"));
  TRY(duration, stmt.integer(*i_duration));
  s.duration_ms = *duration;
  TRY(i_raw, index("raw_audio_path"));
  TRY(raw, stmt.opt_text(*i_raw));
  s.raw_audio_path = std::move(*raw);
  TRY(i_processed, index("processed_audio_path"));
  TRY(processed, stmt.opt_text(*i_processed));
  s.processed_audio_path = std::move(*processed);
  TRY(i_transcript, index("transcript"));
  TRY(transcript, stmt.opt_text(*i_transcript));
  s.transcript = std::move(*transcript);
  TRY(i_status, index("status"));
  TRY(status, stmt.text(*i_status));
  s.status = parse_recording_status(*status);
  TRY(i_provider, index("provider"));
  TRY(provider, stmt.text(*i_provider));
  s.provider = std::move(*provider);
  TRY(i_model, index("model"));
  TRY(model, stmt.text(*i_model));
  s.model = std::move(*model);
  TRY(i_attempts, index("attempt_count"));
  TRY(attempts, stmt.integer(*i_attempts));
  s.attempt_count = *attempts;
  TRY(i_code, index("last_error_code"));
  TRY(code, stmt.opt_text(*i_code));
  s.last_error_code = std::move(*code);
  TRY(i_message, index("last_error_message"));
  TRY(message, stmt.opt_text(*i_message));
  s.last_error_message = std::move(*message);
  TRY(i_cost, index("cost"));
  TRY(cost, stmt.opt_real(*i_cost));
  s.cost = *cost;
  TRY(i_generation, index("generation_id"));
  TRY(generation, stmt.opt_text(*i_generation));
  s.generation_id = std::move(*generation);
  TRY(i_latency, index("latency_ms"));
  TRY(latency, stmt.opt_integer(*i_latency));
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
  TRY(stmt, store.db().prepare("SELECT created_at, id FROM recordings WHERE id=?1"));
  TRY_VOID(stmt->bind_text(1, cursor));
  TRY(has_row, stmt->step());
  if (!*has_row) return std::optional<Pair>{};
  TRY(created, stmt->text(0));
  TRY(id, stmt->text(1));
  return std::optional<Pair>(Pair(std::move(*created), std::move(*id)));
}

Result<std::int64_t> count_recordings(HistoryStore& store, const std::optional<std::string>& query) {
  Db& db = store.db();
  const auto filter = search_filter(db, query);
  std::optional<std::string> pattern;
  if (filter) pattern = filter->pattern;
  // Inside a transaction the count may see changes that a rollback takes back without moving either mark the
  // cache checks, so such a count is neither taken from the cache nor kept in it. Nor is a query too long for
  // LIKE: keeping it would hold megabytes for a search nobody pages through.
  const bool cacheable = !db.in_transaction() && !(filter && filter->literal);
  TRY(version, db.data_version());
  const std::int64_t changes = db.total_changes();
  auto& cache = db.count_cache;
  if (cacheable) {
    for (const auto& entry : cache) {
      if (entry.pattern == pattern && entry.data_version == *version && entry.total_changes == changes) {
        return entry.count;
      }
    }
  }
  std::string sql = "SELECT COUNT(*) FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled'";
  if (filter) sql += filter->clause(1);
  TRY(stmt, db.prepare(sql));
  if (filter) TRY_VOID(stmt->bind_text(1, filter->argument()));
  TRY(has_row, stmt->step());
  std::int64_t count = 0;
  if (*has_row) {
    TRY(value, stmt->integer(0));
    count = *value;
  }
  if (!cacheable) return count;
  // The unfiltered total and the last few searches are enough for paging back and forth.
  constexpr std::size_t kept = 4;
  std::erase_if(cache, [&](const Db::CachedCount& e) {
    return e.pattern == pattern || e.data_version != *version || e.total_changes != changes;
  });
  if (cache.size() >= kept) cache.erase(cache.begin());
  cache.push_back({std::move(pattern), *version, changes, count});
  return count;
}

Result<HistoryPage> list_recordings_page(HistoryStore& store, const std::optional<std::string>& cursor,
                                         std::int64_t limit, const std::optional<std::string>& query) {
  limit = std::clamp<std::int64_t>(limit, 1, max_page_limit);
  const auto filter = search_filter(store.db(), query);
  std::optional<std::pair<std::string, std::string>> position;
  if (cursor) {
    TRY(found, read_cursor_row(store, *cursor));
    position = std::move(*found);
  }

  std::string sql(page_head);
  int next = 1;
  if (filter) sql += filter->clause(next++);
  if (position) {
    sql += fmt::format(" AND (created_at < ?{0} OR (created_at = ?{0} AND id < ?{1}))", next, next + 1);
    next += 2;
  }
  sql += fmt::format(" ORDER BY created_at DESC, id DESC LIMIT ?{}", next);

  TRY(stmt, store.db().prepare(sql));
  int at = 1;
  if (filter) TRY_VOID(stmt->bind_text(at++, filter->argument()));
  if (position) {
    TRY_VOID(stmt->bind_text(at++, position->first));
    TRY_VOID(stmt->bind_text(at++, position->second));
  }
  TRY_VOID(stmt->bind_int(at, limit + 1));

  HistoryPage page;
  std::string last_created_text;
  for (;;) {
    TRY(has_row, stmt->step());
    if (!*has_row) break;
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
      page.has_more = true;
      break;
    }
    TRY(row, map_recording_row(*stmt));
    last_created_text = std::move(row->created_at_text);
    page.items.push_back(std::move(row->summary));
  }
  // Built from the stored text, not the parsed time: a damaged time reads as "now", and a cursor made from that
  // would send the next page back to the newest rows.
  if (page.has_more) page.next_cursor = fmt::format("{}|{}", last_created_text, page.items.back().id);
  TRY(total, count_recordings(store, query));
  page.total = *total;
  return page;
}

void serialize_recording_summary(const RecordingSummary& s, std::string& out) {
  out += '{';
  append_json_key(out, "id");
  append_json_string(out, s.id);
  out += ',';
  append_json_key(out, "createdAt");
  append_json_string(out, format_rfc3339_z(s.created_at));
  out += ',';
  append_json_key(out, "durationMs");
  append_json_int(out, s.duration_ms);
  out += ',';
  append_json_key(out, "rawAudioPath");
  append_json_opt_string(out, s.raw_audio_path);
  out += ',';
  append_json_key(out, "processedAudioPath");
  append_json_opt_string(out, s.processed_audio_path);
  out += ',';
  append_json_key(out, "transcript");
  append_json_opt_string(out, s.transcript);
  out += ',';
  append_json_key(out, "status");
  append_json_string(out, recording_status_text(s.status));
  out += ',';
  append_json_key(out, "provider");
  append_json_string(out, s.provider);
  out += ',';
  append_json_key(out, "model");
  append_json_string(out, s.model);
  out += ',';
  append_json_key(out, "attemptCount");
  append_json_int(out, s.attempt_count);
  out += ',';
  append_json_key(out, "lastErrorCode");
  append_json_opt_string(out, s.last_error_code);
  out += ',';
  append_json_key(out, "lastErrorMessage");
  append_json_opt_string(out, s.last_error_message);
  out += ',';
  append_json_key(out, "cost");
  append_json_opt_float(out, s.cost);
  out += ',';
  append_json_key(out, "generationId");
  append_json_opt_string(out, s.generation_id);
  out += ',';
  append_json_key(out, "latencyMs");
  append_json_opt_int(out, s.latency_ms);
  out += '}';
}

void serialize_history_page(const HistoryPage& page, std::string& out) {
  out += "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) out += ',';
    serialize_recording_summary(page.items[i], out);
  }
  out += "],";
  append_json_key(out, "nextCursor");
  append_json_opt_string(out, page.next_cursor);
  out += ',';
  append_json_key(out, "total");
  append_json_int(out, page.total);
  out += ',';
  append_json_key(out, "hasMore");
  out += page.has_more ? "true" : "false";
  out += '}';
}

}  // namespace murmia::history
