#include "history/history_page.h"

#include <algorithm>

#include <fmt/format.h>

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

std::optional<std::string> search_pattern(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  const std::string_view trimmed = trim_query(*query);
  if (trimmed.empty()) return std::nullopt;
  return build_like_pattern(fold_search_text({trimmed}));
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
  const auto pattern = search_pattern(query);
  TRY(version, db.data_version());
  const std::int64_t changes = db.total_changes();
  auto& cache = db.count_cache;
  for (const auto& entry : cache) {
    if (entry.pattern == pattern && entry.data_version == *version && entry.total_changes == changes) {
      return entry.count;
    }
  }
  std::string sql = "SELECT COUNT(*) FROM recordings WHERE COALESCE(last_error_code,'') <> 'Cancelled'";
  if (pattern) sql += " AND search_text LIKE ?1 ESCAPE '\\'";
  TRY(stmt, db.prepare(sql));
  if (pattern) TRY_VOID(stmt->bind_text(1, *pattern));
  TRY(has_row, stmt->step());
  std::int64_t count = 0;
  if (*has_row) {
    TRY(value, stmt->integer(0));
    count = *value;
  }
  // The unfiltered total and the last few searches are enough for paging back and forth.
  constexpr std::size_t kept = 4;
  std::erase_if(cache, [&](const Db::CachedCount& e) {
    return e.pattern == pattern || e.data_version != *version || e.total_changes != changes;
  });
  if (cache.size() >= kept) cache.erase(cache.begin());
  cache.push_back({pattern, *version, changes, count});
  return count;
}

Result<HistoryPage> list_recordings_page(HistoryStore& store, const std::optional<std::string>& cursor,
                                         std::int64_t limit, const std::optional<std::string>& query) {
  limit = std::clamp<std::int64_t>(limit, 1, max_page_limit);
  const auto pattern = search_pattern(query);
  std::optional<std::pair<std::string, std::string>> position;
  if (cursor) {
    TRY(found, read_cursor_row(store, *cursor));
    position = std::move(*found);
  }

  std::string sql(page_head);
  int next = 1;
  if (pattern) sql += fmt::format(" AND search_text LIKE ?{} ESCAPE '\\'", next++);
  if (position) {
    sql += fmt::format(" AND (created_at < ?{0} OR (created_at = ?{0} AND id < ?{1}))", next, next + 1);
    next += 2;
  }
  sql += fmt::format(" ORDER BY created_at DESC, id DESC LIMIT ?{}", next);

  TRY(stmt, store.db().prepare(sql));
  int at = 1;
  if (pattern) TRY_VOID(stmt->bind_text(at++, *pattern));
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
