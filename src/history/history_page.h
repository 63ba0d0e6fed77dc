// The history page's list and search: key-based pages over (created_at, id), newest first, with a folded
// substring search. Cancelled tombstones are never listed or counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/history_store.h"

namespace murmia::history {

inline constexpr std::int64_t default_page_limit = 50;
inline constexpr std::int64_t max_page_limit = 200;

// The reduced recording of a page.
struct RecordingSummary {
  std::string id;
  SystemTime created_at{};
  std::int64_t duration_ms = 0;
  std::optional<std::string> raw_audio_path;
  std::optional<std::string> processed_audio_path;
  std::optional<std::string> transcript;
  RecordingStatus status = RecordingStatus::processing;
  std::string provider;
  std::string model;
  std::int64_t attempt_count = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::optional<double> cost;
  std::optional<std::string> generation_id;
  std::optional<std::int64_t> latency_ms;
};

struct HistoryPage {
  std::vector<RecordingSummary> items;
  // "{created_at}|{id}" of the last item, in the row's stored text, when more rows follow.
  std::optional<std::string> next_cursor;
  std::int64_t total = 0;  // rows the same query matches over the whole history
  bool has_more = false;
};

// How a search finds its rows: through the trigram index wherever it answers exactly (the program's plan), or by
// reading every stored key (the plan before the index, kept to compare the two).
enum class SearchPlan : std::uint8_t { indexed, scan };

// `limit` is clamped to 1..200. `cursor` is "created_at|id" or a bare recording id (an unknown id gives the first
// page); `query` is trimmed, and an empty one means no filter.
Result<HistoryPage> list_recordings_page(HistoryStore& store, const std::optional<std::string>& cursor,
                                         std::int64_t limit, const std::optional<std::string>& query,
                                         SearchPlan plan = SearchPlan::indexed);

// Listed rows matching `query` (all listed rows without one).
Result<std::int64_t> count_recordings(HistoryStore& store, const std::optional<std::string>& query,
                                      SearchPlan plan = SearchPlan::indexed);

// The (created_at, id) texts a cursor stands for, or none when it names no stored row.
Result<std::optional<std::pair<std::string, std::string>>> read_cursor_row(HistoryStore& store,
                                                                           std::string_view cursor);

// {"items":[...],"nextCursor":...,"total":N,"hasMore":...}
void serialize_history_page(const HistoryPage& page, std::string& out);
void serialize_recording_summary(const RecordingSummary& summary, std::string& out);

}  // namespace murmia::history
