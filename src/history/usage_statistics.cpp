/*
 * Adds up the dictation and attempt rows of a time range into totals, per-day and per-model
 * entries, and writes the result as JSON. The range parser has to run first, because the query
 * takes its two instants unchecked and creates an entry for every local day between them. The
 * query prunes old rows, then scans two tables with the same half-open text bounds and merges both
 * into the same two maps. These ordered maps are moved into vectors, whose order the serializer
 * keeps. A failed read drops the partial sums and returns the error.
 */
#include "history/usage_statistics.h"

#include <map>

#include <fmt/format.h>

#include "history/json_out.h"
#include "history/row_mapping.h"
#include "platform/clock.h"

namespace murmia::history {

using namespace detail;

namespace {

using namespace std::chrono;

// Shared by both range checks, so a reversed or empty range and one that is too long give the same
// text.
constexpr std::string_view range_message = "statistics range must be 1-90 days";

// Drops the time of day after the shift to local time. The sys_days holds a local date here and
// not a UTC instant, so a day of 23 or 25 hours still counts as one.
sys_days local_day(SystemTime t) {
  const auto local = platform::to_local(t);
  return sys_days{year{local.year} / month{static_cast<unsigned>(local.month)} / day{static_cast<unsigned>(local.day)}};
}

// Has to give the same form as local_date_text, since both make keys for the same day map;
// different padding would split one day into two entries.
std::string day_text(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The local day of a stored time; a damaged text counts under its first ten characters.
std::string day_key(std::string_view stored) {
  auto parsed = read_rfc3339(stored);
  // The conversion can change the date: 23:30 UTC on 1 March counts under 2 March in a zone one
  // hour ahead.
  if (parsed) return local_date_text(*parsed);
  std::size_t bytes = 0;
  int chars = 0;
  while (bytes < stored.size() && chars < 10) {
    const auto c = static_cast<unsigned char>(stored[bytes]);
    // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte counts as one character, so the loop still advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Keeps the count inside the text when its last sequence is cut short.
    bytes = std::min(stored.size(), bytes + len);
    ++chars;
  }
  return std::string(stored.substr(0, bytes));
}

// An empty sum means that no row had an estimate, which differs from an estimate of 0; the first
// value turns it into a number.
void add_estimate(std::optional<double>& sum, double value) { sum = sum.value_or(0.0) + value; }

// The key is copied into a new entry because only the entry leaves the map later. The reference
// stays valid during further inserts, as std::map does not move its nodes.
DailyUsage& day_entry(std::map<std::string, DailyUsage>& days, const std::string& key) {
  auto [it, inserted] = days.try_emplace(key);
  if (inserted) it->second.date = key;
  return it->second;
}

// Models are told apart by their exact text, so a difference in case gives a second entry.
ModelUsage& model_entry(std::map<std::string, ModelUsage>& models, const std::string& key) {
  auto [it, inserted] = models.try_emplace(key);
  if (inserted) it->second.model = key;
  return it->second;
}

// A reported cost counts in the totals, its day and its model alike.
void add_reported_cost(UsageStatistics& stats, DailyUsage& day, ModelUsage& model, double cost) {
  stats.reported_cost_usd += cost;
  day.reported_cost_usd += cost;
  model.reported_cost_usd += cost;
  day.has_reported_cost = true;
  model.has_reported_cost = true;
}

}  // namespace

Result<std::pair<SystemTime, SystemTime>> parse_statistics_range(std::string_view start_text,
                                                                 std::string_view end_text) {
  auto start = read_rfc3339(start_text);
  if (!start) return std::unexpected(storage_failed(start.error()));
  auto end = read_rfc3339(end_text);
  if (!end) return std::unexpected(storage_failed(end.error()));
  // Equal instants fail too, since a half-open range between them holds nothing.
  if (!(*start < *end)) return std::unexpected(storage_failed(std::string(range_message)));
  const sys_days first = local_day(*start);
  // The end is exclusive, so a range that stops at local midnight must not touch the day beginning
  // there: midnight 1 March to midnight 2 March gives 1 March twice.
  const sys_days last = local_day(*end - nanoseconds{1});
  // The difference is one less than the days touched: 1 January to 31 March 2025 is 89, so 90 days
  // pass, while 1 April gives 90 and fails.
  if (last < first || (last - first).count() >= max_statistics_days) {
    return std::unexpected(storage_failed(std::string(range_message)));
  }
  return std::pair{*start, *end};
}

Result<UsageStatistics> query_usage_statistics(HistoryStore& store, SystemTime start, SystemTime end) {
  Db& db = store.db();
  // Runs before the scans, so expired rows are missing from the answer even if the range reaches
  // back to them. It also makes this query a writing call.
  if (auto ok = detail::prune_usage_before(db, platform::sys_clock().system_now() - usage_retention); !ok)
    return std::unexpected(ok.error());
  // The bounds go through the writer of the stored times because SQL compares text. "+" sorts
  // before "." and the digits, so a whole second precedes its own fractions.
  const std::string from = format_rfc3339(start);
  const std::string to = format_rfc3339(end);

  UsageStatistics stats;
  // Both scans fill these maps, and their key order becomes the output order; fixed-width dates
  // sort by calendar.
  std::map<std::string, DailyUsage> by_day;
  std::map<std::string, ModelUsage> models;

  auto dictations = db.prepare(
      "SELECT created_at,model,duration_ms,status,cost_usd,prepared_duration_ms,"
      "upload_duration_ms FROM usage_dictations WHERE created_at>=?1 AND created_at<?2");
  if (!dictations) return std::unexpected(dictations.error());
  if (auto ok = dictations->bind_text(1, from); !ok) return std::unexpected(ok.error());
  if (auto ok = dictations->bind_text(2, to); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto has_row = dictations->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    auto created = dictations->text(0);
    if (!created) return std::unexpected(created.error());
    auto model = dictations->text(1);
    if (!model) return std::unexpected(model.error());
    auto duration = dictations->integer(2);
    if (!duration) return std::unexpected(duration.error());
    auto status = dictations->text(3);
    if (!status) return std::unexpected(status.error());
    // Two layers: the Result tells whether the read worked, the optional inside whether the column
    // was NULL.
    auto cost = dictations->opt_real(4);
    if (!cost) return std::unexpected(cost.error());
    auto prepared = dictations->opt_integer(5);
    if (!prepared) return std::unexpected(prepared.error());
    auto uploaded = dictations->opt_integer(6);
    if (!uploaded) return std::unexpected(uploaded.error());
    DailyUsage& d = day_entry(by_day, day_key(*created));
    ModelUsage& m = model_entry(models, *model);
    ++stats.dictations;
    ++d.dictations;
    ++m.dictations;
    // A row with some other status still counts as a dictation, so these three need not add up to
    // the total.
    if (*status == "completed") ++stats.completed;
    if (*status == "failed") ++stats.failed;
    if (*status == "interrupted") ++stats.interrupted;
    if (*duration > 0) stats.audio_duration_ms += *duration;
    // Only rows with both lengths can be compared. Prepared 10000 and uploaded 7000 add 10000
    // measured and 3000 trimmed; an upload longer than the prepared audio trims nothing.
    if (*prepared && *uploaded) {
      ++stats.measured_dictations;
      stats.measured_audio_duration_ms += **prepared;
      if (**prepared > **uploaded) stats.trimmed_duration_ms += **prepared - **uploaded;
    }
    if (*cost) add_reported_cost(stats, d, m, **cost);
  }

  auto attempts = db.prepare(
      "SELECT occurred_at,model,cost_usd,estimated_openai_cost_usd FROM usage_attempts "
      "WHERE occurred_at>=?1 AND occurred_at<?2");
  if (!attempts) return std::unexpected(attempts.error());
  if (auto ok = attempts->bind_text(1, from); !ok) return std::unexpected(ok.error());
  if (auto ok = attempts->bind_text(2, to); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto has_row = attempts->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    auto occurred = attempts->text(0);
    if (!occurred) return std::unexpected(occurred.error());
    auto model = attempts->text(1);
    if (!model) return std::unexpected(model.error());
    auto cost = attempts->opt_real(2);
    if (!cost) return std::unexpected(cost.error());
    auto estimate = attempts->opt_real(3);
    if (!estimate) return std::unexpected(estimate.error());
    DailyUsage& d = day_entry(by_day, day_key(*occurred));
    ModelUsage& m = model_entry(models, *model);
    ++stats.api_requests;
    ++d.api_requests;
    ++m.api_requests;
    // A reported cost of 0 counts as priced; only NULL makes the attempt unpriced.
    if (*cost) {
      add_reported_cost(stats, d, m, **cost);
    } else {
      ++stats.unpriced_attempts;
      ++m.unpriced_attempts;
    }
    // Independent of the reported cost, so one attempt can add to both sums.
    if (*estimate) {
      add_estimate(stats.estimated_openai_cost_usd, **estimate);
      add_estimate(d.estimated_openai_cost_usd, **estimate);
      add_estimate(m.estimated_openai_cost_usd, **estimate);
    }
  }

  // The page shows every day of the range, also the empty ones.
  const sys_days first = local_day(start);
  // The same exclusive end as in the range check, so the days filled in are the days that were
  // counted there.
  const sys_days last = local_day(end - nanoseconds{1});
  // Days that already have rows keep their entry, because try_emplace inserts only absent keys.
  for (sys_days d = first; d <= last; d += days{1}) day_entry(by_day, day_text(d));

  for (auto& [key, entry] : by_day) stats.daily.push_back(std::move(entry));
  for (auto& [key, entry] : models) stats.models.push_back(std::move(entry));
  return stats;
}

namespace {

// Begins with a key, so the caller must have an object open.
void write_daily_usage(json::JsonWriter& writer, const std::vector<DailyUsage>& daily) {
  writer.key("daily");
  writer.begin_array();
  for (const DailyUsage& d : daily) {
    writer.begin_object();
    writer.member("date", d.date);
    integer_member(writer, "dictations", d.dictations);
    integer_member(writer, "apiRequests", d.api_requests);
    cost_member(writer, "reportedCostUsd", d.reported_cost_usd);
    writer.member("hasReportedCost", d.has_reported_cost);
    cost_member(writer, "estimatedOpenaiCostUsd", d.estimated_openai_cost_usd);
    writer.end_object();
  }
  writer.end_array();
}

void write_model_usage(json::JsonWriter& writer, const std::vector<ModelUsage>& models) {
  writer.key("models");
  writer.begin_array();
  for (const ModelUsage& m : models) {
    writer.begin_object();
    writer.member("model", m.model);
    integer_member(writer, "dictations", m.dictations);
    integer_member(writer, "apiRequests", m.api_requests);
    cost_member(writer, "reportedCostUsd", m.reported_cost_usd);
    writer.member("hasReportedCost", m.has_reported_cost);
    cost_member(writer, "estimatedOpenaiCostUsd", m.estimated_openai_cost_usd);
    integer_member(writer, "unpricedAttempts", m.unpriced_attempts);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace

// The twelve totals are written first; both array helpers have to run before the object is closed.
void serialize_usage_statistics(const UsageStatistics& s, std::string& out) {
  json::JsonWriter writer(out);
  writer.begin_object();
  integer_member(writer, "dictations", s.dictations);
  integer_member(writer, "completed", s.completed);
  integer_member(writer, "failed", s.failed);
  integer_member(writer, "interrupted", s.interrupted);
  integer_member(writer, "apiRequests", s.api_requests);
  cost_member(writer, "reportedCostUsd", s.reported_cost_usd);
  cost_member(writer, "estimatedOpenaiCostUsd", s.estimated_openai_cost_usd);
  integer_member(writer, "unpricedAttempts", s.unpriced_attempts);
  integer_member(writer, "audioDurationMs", s.audio_duration_ms);
  integer_member(writer, "trimmedDurationMs", s.trimmed_duration_ms);
  integer_member(writer, "measuredAudioDurationMs", s.measured_audio_duration_ms);
  integer_member(writer, "measuredDictations", s.measured_dictations);
  write_daily_usage(writer, s.daily);
  write_model_usage(writer, s.models);
  writer.end_object();
}

}  // namespace murmia::history
