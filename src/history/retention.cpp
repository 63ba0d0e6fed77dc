#include "history/retention.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <unordered_map>

#include "core/uuid.h"
#include "history/audio_file.h"
#include "history/filter_preview.h"
#include "history/sqlite_db.h"
#include "json/json_writer.h"
#include "json/record_reader.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace murmia::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "murmia_lib::history::retention";
constexpr std::string_view preview_changed = "retention preview changed; review the updated preview before applying";

std::string text_of(const AppError& e) { return error_kind_message(e); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

std::string shown(const fs::path& path) { return platform::lossy_utf8(path.native()); }

bool is_tombstone(const HistoryRecording& row) {
  return row.last_error_code == std::optional<std::string>("Cancelled");
}

std::optional<fs::path> resolved(const fs::path& audio_dir, const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return resolve_audio_file(audio_dir, *stored);
}

// The size of a regular file, links followed; none for anything else or anything unreadable.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  auto meta = platform::sys_fs().metadata(path, platform::Follow::yes);
  if (!meta || meta->type != platform::FileType::regular) return std::nullopt;
  return meta->size;
}

bool protected_name(const ProtectedNames& names, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  // The last component under the Windows separators as well, so a stored "dir\\name" is matched by its name.
  const auto cut = stored->find_last_of("/\\");
  const std::string_view last =
      cut == std::string::npos ? std::string_view(*stored) : std::string_view(*stored).substr(cut + 1);
  return !last.empty() && names.contains(std::string(last));
}

// Lets string-keyed tables be searched with views, so a lookup allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The stored name of a staged file ("<name>.wav" + marker + at least one byte), or none.
std::optional<std::string_view> staged_stored_name(std::string_view name) {
  const auto at = name.find(delete_pending_marker);
  if (at == std::string_view::npos || at + delete_pending_marker.size() >= name.size()) return std::nullopt;
  const std::string_view stored = name.substr(0, at);
  if (stored.size() <= 3 || !stored.ends_with(".wav")) return std::nullopt;
  return stored;
}

// What the orphan clean-up does with one folder entry, decided from the rows and the protected names. The size
// total uses the same verdicts, so files the next clean-up removes never make a limit delete recordings.
class OrphanRules {
 public:
  OrphanRules(const std::vector<HistoryRecording>& rows, const ProtectedNames& protected_names)
      : protected_(protected_names) {
    // Views into `rows` and the protected names, which outlive the rules.
    referenced_.reserve(2 * rows.size() + protected_names.size());
    raw_partials_.reserve(2 * rows.size());
    for (const auto& name : protected_names) referenced_.insert(name);
    for (const auto& row : rows) {
      if (row.raw_audio_path) {
        referenced_.insert(*row.raw_audio_path);
        raw_partials_.insert(*row.raw_audio_path + ".tmp");
        // The file name with its extension replaced by "wav.tmp" (a leading dot starts no extension).
        const std::string& stored = *row.raw_audio_path;
        const std::string name =
            stored.substr(stored.find_last_of('/') == std::string::npos ? 0 : stored.find_last_of('/') + 1);
        if (!name.empty()) {
          const auto dot = name.rfind('.');
          raw_partials_.insert((dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".wav.tmp");
        }
      }
      if (row.processed_audio_path) referenced_.insert(*row.processed_audio_path);
    }
  }

  enum class Verdict : std::uint8_t { keep, remove, remove_generated, staged };

  // `name` as text; staged names are settled by the caller.
  Verdict verdict(std::string_view name) const {
    if (staged_stored_name(name)) return Verdict::staged;
    if (!protected_.empty() && protected_.contains(std::string(name))) return Verdict::keep;
    if (is_generated_filter_preview_name(name)) return Verdict::remove_generated;
    if (!name.ends_with(".tmp")) {
      if (referenced_.contains(name)) return Verdict::keep;
      if (name.size() >= 4 && name.ends_with(".wav") && !is_filter_artifact_name(name)) return Verdict::remove;
      return Verdict::keep;
    }
    return raw_partials_.contains(name) ? Verdict::keep : Verdict::remove;
  }

  bool referenced(std::string_view name) const { return referenced_.contains(name); }
  bool is_protected(const std::string& name) const { return protected_.contains(name); }

 private:
  const ProtectedNames& protected_;
  std::unordered_set<std::string_view> referenced_;
  TextSet raw_partials_;
};

// One listing of the audio folder with each entry's own type and size, so a plan examines every file once
// however many recordings and protected names mention it.
class FolderSnapshot {
 public:
  explicit FolderSnapshot(const fs::path& audio_dir) : audio_dir_(audio_dir) {
    auto& sysfs = platform::sys_fs();
    auto entries = sysfs.read_dir(audio_dir);
    if (!entries) return;
    listed_ = true;
    entries_.reserve(entries->size());
    for (auto& entry : *entries) {
      Entry e{entry.type, 0};
      if (entry.type == platform::FileType::regular) {
        auto meta = sysfs.metadata(audio_dir / entry.name, platform::Follow::no);
        if (!meta) continue;  // gone since the listing
        e = Entry{meta->type, meta->size};
      }
      entries_.emplace(std::move(entry.name), e);
    }
  }

  // The size of the regular file of this bare name (links followed), or none.
  std::optional<std::uint64_t> regular_size(std::string_view name) const {
    if (listed_) {
      auto it = entries_.find(name);
      if (it == entries_.end()) return std::nullopt;
      if (it->second.type == platform::FileType::regular) return it->second.size;
      if (it->second.type != platform::FileType::symlink) return std::nullopt;
    }
    return regular_file_size(audio_dir_ / std::string(name));
  }
  // Any kind of file of this name, links followed; 0 when it cannot be examined.
  std::uint64_t any_size(std::string_view name) const {
    if (listed_) {
      auto it = entries_.find(name);
      if (it == entries_.end()) return 0;
      if (it->second.type == platform::FileType::regular) return it->second.size;
    }
    auto meta = platform::sys_fs().metadata(audio_dir_ / std::string(name), platform::Follow::yes);
    return meta ? meta->size : 0;
  }

  // The audio files the next clean-up keeps: regular ".wav" and ".wav.tmp" files by their listed size.
  std::uint64_t total_audio_bytes(const OrphanRules& rules) const {
    std::uint64_t total = 0;
    for (const auto& [raw, entry] : entries_) {
      if (entry.type != platform::FileType::regular) continue;
      const std::string fixed = platform::is_valid_utf8(raw) ? std::string() : platform::lossy_utf8(raw);
      const std::string_view name = fixed.empty() ? std::string_view(raw) : std::string_view(fixed);
      if (name.size() < 4 || !(name.ends_with(".wav") || name.ends_with(".wav.tmp"))) continue;
      if (rules.verdict(name) == OrphanRules::Verdict::keep) total = saturating_add(total, entry.size);
    }
    return total;
  }

 private:
  struct Entry {
    platform::FileType type;
    std::uint64_t size;
  };
  fs::path audio_dir_;
  bool listed_ = false;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

std::uint64_t audio_bytes_in(const FolderSnapshot& folder, const fs::path& audio_dir,
                             const HistoryRecording& recording) {
  std::uint64_t total = 0;
  for (const auto* stored : {&recording.raw_audio_path, &recording.processed_audio_path}) {
    if (*stored && resolve_audio_file(audio_dir, **stored)) total = saturating_add(total, folder.any_size(**stored));
  }
  return total;
}

// The plan with the folder snapshot it was made over, which the preview reuses.
Result<RetentionPlan> plan_over(HistoryStore& store, const fs::path& audio_dir, const FolderSnapshot& folder,
                                RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                const ProtectedNames& names);

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

}  // namespace

RetentionPolicy parse_retention_days(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> known{
      {{"1d", 1}, {"3d", 3}, {"7d", 7}, {"30d", 30}, {"90d", 90}}};
  for (const auto& [name, days] : known) {
    if (text == name) return RetentionPolicy{days};
  }
  return RetentionPolicy{};
}

bool retention_preview_equals(const RetentionPreview& a, const RetentionPreview& b) { return a == b; }

std::string serialize_retention_preview(const RetentionPreview& preview) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member_u64("entriesToDelete", preview.entries_to_delete);
  w.key("recordingIdsToDelete");
  w.begin_array();
  for (const auto& id : preview.recording_ids_to_delete) w.string(id);
  w.end_array();
  w.member_u64("filesToDelete", preview.files_to_delete);
  w.member_u64("bytesToFree", preview.bytes_to_free);
  w.member_u64("protectedEntries", preview.protected_entries);
  w.member_u64("protectedBytes", preview.protected_bytes);
  w.member_u64("totalAudioBytes", preview.total_audio_bytes);
  w.end_object();
  return out;
}

namespace {

const std::array<json::Field<RetentionPreview>, 7> preview_fields{{
    {"entriesToDelete", json::member<&RetentionPreview::entries_to_delete, json::read_u64>},
    {"recordingIdsToDelete", json::member<&RetentionPreview::recording_ids_to_delete, json::deserialize_text_list>},
    {"filesToDelete", json::member<&RetentionPreview::files_to_delete, json::read_u64>},
    {"bytesToFree", json::member<&RetentionPreview::bytes_to_free, json::read_u64>},
    {"protectedEntries", json::member<&RetentionPreview::protected_entries, json::read_u64>},
    {"protectedBytes", json::member<&RetentionPreview::protected_bytes, json::read_u64>},
    {"totalAudioBytes", json::member<&RetentionPreview::total_audio_bytes, json::read_u64>},
}};
const json::RecordDescription<RetentionPreview> preview_record{"RetentionPreview", preview_fields};

}  // namespace

json::Decoded<RetentionPreview> read_retention_preview(json::Source& source) {
  return json::read_record(source, preview_record);
}

bool is_recording_protected(const HistoryRecording& recording, const ProtectedIds& ids, const ProtectedNames& names) {
  if (!ids.empty() && ids.contains(recording.id)) return true;
  if (names.empty()) return false;
  return protected_name(names, recording.raw_audio_path) || protected_name(names, recording.processed_audio_path);
}

std::uint64_t recording_audio_bytes(const fs::path& audio_dir, const HistoryRecording& recording) {
  std::uint64_t total = 0;
  for (const auto* stored : {&recording.raw_audio_path, &recording.processed_audio_path}) {
    auto path = resolved(audio_dir, *stored);
    if (!path) continue;
    auto meta = platform::sys_fs().metadata(*path, platform::Follow::yes);
    if (meta) total = saturating_add(total, meta->size);
  }
  return total;
}

namespace {

Result<RetentionPlan> plan_over(HistoryStore& store, const fs::path& audio_dir, const FolderSnapshot& folder,
                                RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                const ProtectedNames& names) {
  auto rows = list_all_recordings(store);
  if (!rows) return std::unexpected(rows.error());
  const OrphanRules rules(*rows, names);

  std::vector<const HistoryRecording*> sorted;
  sorted.reserve(rows->size());
  for (auto& row : *rows) {
    if (!is_tombstone(row)) sorted.push_back(&row);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const HistoryRecording* a, const HistoryRecording* b) { return a->created_at < b->created_at; });

  RetentionPlan plan;
  std::vector<bool> is_protected(sorted.size(), false);
  std::unordered_set<std::string_view> protected_files;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!is_recording_protected(*sorted[i], ids, names)) continue;
    is_protected[i] = true;
    ++plan.protected_entries;
    for (const auto* stored : {&sorted[i]->raw_audio_path, &sorted[i]->processed_audio_path}) {
      if (resolved(audio_dir, *stored)) protected_files.insert(**stored);
    }
  }
  for (const auto& name : names) {
    auto path = resolve_audio_file(audio_dir, name);
    if (path && folder.regular_size(name)) protected_files.insert(name);
  }
  for (const auto& name : protected_files) {
    if (auto size = folder.regular_size(name)) plan.protected_bytes = saturating_add(plan.protected_bytes, *size);
  }
  plan.total_audio_bytes = folder.total_audio_bytes(rules);

  std::vector<bool> selected(sorted.size(), false);
  std::uint64_t freed = 0;
  if (policy.days) {
    const SystemTime cutoff =
        platform::sys_clock().system_now() - std::chrono::seconds{std::int64_t{*policy.days} * 86400};
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (is_protected[i] || !(sorted[i]->created_at < cutoff)) continue;
      selected[i] = true;
      freed = saturating_add(freed, audio_bytes_in(folder, audio_dir, *sorted[i]));
      plan.recordings.push_back(*sorted[i]);
    }
  }
  std::uint64_t remaining = policy.days ? saturating_sub(plan.total_audio_bytes, freed) : plan.total_audio_bytes;
  if (limit && plan.protected_bytes < *limit && *limit < remaining) {
    for (std::size_t i = 0; i < sorted.size() && *limit < remaining; ++i) {
      if (is_protected[i] || selected[i]) continue;
      const std::uint64_t bytes = audio_bytes_in(folder, audio_dir, *sorted[i]);
      if (bytes == 0) continue;
      selected[i] = true;
      plan.recordings.push_back(*sorted[i]);
      remaining = saturating_sub(remaining, bytes);
    }
  }
  return plan;
}

}  // namespace

Result<RetentionPlan> plan_retention(HistoryStore& store, const fs::path& audio_dir, RetentionPolicy policy,
                                     StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  const FolderSnapshot folder(audio_dir);
  return plan_over(store, audio_dir, folder, policy, limit, ids, names);
}

Result<RetentionPreview> compute_retention_preview(HistoryStore& store, const fs::path& audio_dir,
                                                   RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                                   const ProtectedNames& names) {
  const FolderSnapshot folder(audio_dir);
  auto plan = plan_over(store, audio_dir, folder, policy, limit, ids, names);
  if (!plan) return std::unexpected(plan.error());
  RetentionPreview preview;
  std::unordered_set<std::string_view> files;  // views into the plan's recordings
  for (const auto& recording : plan->recordings) {
    preview.recording_ids_to_delete.push_back(recording.id);
    for (const auto* stored : {&recording.raw_audio_path, &recording.processed_audio_path}) {
      auto path = resolved(audio_dir, *stored);
      if (path && folder.regular_size(**stored)) files.insert(**stored);
    }
  }
  for (const auto& name : files) {
    if (auto size = folder.regular_size(name)) preview.bytes_to_free = saturating_add(preview.bytes_to_free, *size);
  }
  preview.files_to_delete = files.size();
  preview.entries_to_delete = preview.recording_ids_to_delete.size();
  preview.protected_entries = plan->protected_entries;
  preview.protected_bytes = plan->protected_bytes;
  preview.total_audio_bytes = plan->total_audio_bytes;
  return preview;
}

// ---- staged delete

Result<void> restore_staged_audio(const std::vector<StagedAudio>& staged) {
  auto& sysfs = platform::sys_fs();
  std::vector<std::string> problems;
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    if (!sysfs.metadata(it->staged_path, platform::Follow::yes)) continue;
    if (sysfs.metadata(it->stored_path, platform::Follow::no)) {
      problems.push_back(shown(it->stored_path) + ": destination already exists");
      continue;
    }
    if (auto renamed = sysfs.rename(it->staged_path, it->stored_path); !renamed) {
      problems.push_back(shown(it->stored_path) + ": " + renamed.error().text);
    }
  }
  if (problems.empty()) return {};
  return std::unexpected(storage_failed("restore recording audio after failed delete: " + joined(problems)));
}

Result<std::vector<StagedAudio>> stage_audio_for_delete(const fs::path& audio_dir, const HistoryRecording& recording) {
  auto& sysfs = platform::sys_fs();
  std::vector<StagedAudio> staged;
  auto fail = [&](std::string message) -> Result<std::vector<StagedAudio>> {
    if (auto undone = restore_staged_audio(staged); !undone) return std::unexpected(undone.error());
    return std::unexpected(storage_failed(std::move(message)));
  };
  for (const auto* stored : {&recording.raw_audio_path, &recording.processed_audio_path}) {
    if (!*stored) continue;
    auto path = resolve_audio_file(audio_dir, **stored);
    if (!path) {
      // Not a name in the audio folder, so not a file this program wrote: refusing the delete over it would keep
      // the row for good and select it again on every pass.
      log::warn(log_target, "ignore recording audio path outside the audio folder",
                {{"id", recording.id}, {"path", **stored}});
      continue;
    }
    auto meta = sysfs.metadata(*path, platform::Follow::no);
    if (!meta) {
      if (meta.error().code == ENOENT) continue;
      return fail("inspect recording audio for delete: " + meta.error().text);
    }
    if (meta->type == platform::FileType::directory) return fail("recording audio path is not a file: " + shown(*path));
    auto id = new_uuid_v4();
    if (!id) return fail("stage recording audio for delete: " + id.error().text);
    fs::path staged_path = *path;
    staged_path += std::string(delete_pending_marker) + id->to_string();
    if (auto renamed = sysfs.rename(*path, staged_path); !renamed) {
      return fail("stage recording audio for delete: " + renamed.error().text);
    }
    staged.push_back({*path, std::move(staged_path)});
  }
  return staged;
}

namespace {

// Deletes in one transaction, each with the id as ?1; answers how many rows the last statement removed (the
// `recordings` row).
Result<std::int64_t> delete_rows_of(HistoryStore& store, const std::string& id,
                                    std::initializer_list<const char*> statements) {
  auto& db = store.db();
  auto tx = detail::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  std::int64_t deleted = 0;
  for (const char* sql : statements) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(bound.error());
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    deleted = db.changes();
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return deleted;
}

// Staging, the row deletes, then the staged files' removal; a failed or empty delete puts the files back.
Result<DeleteOutcome> delete_with_staged_audio(HistoryStore& store, const fs::path& audio_dir,
                                               const HistoryRecording& recording,
                                               std::initializer_list<const char*> statements) {
  auto staged = stage_audio_for_delete(audio_dir, recording);
  if (!staged) return std::unexpected(staged.error());
  auto deleted = delete_rows_of(store, recording.id, statements);
  if (!deleted) {
    if (auto restored = restore_staged_audio(*staged); !restored) return std::unexpected(restored.error());
    return std::unexpected(deleted.error());
  }
  if (*deleted == 0) {
    if (auto restored = restore_staged_audio(*staged); !restored) return std::unexpected(restored.error());
    return DeleteOutcome::not_found;
  }
  std::vector<std::string> problems;
  for (const auto& file : *staged) {
    if (auto removed = platform::sys_fs().remove_file(file.staged_path); !removed && removed.error().code != ENOENT) {
      log::warn(log_target, "remove staged recording audio after delete",
                {{"error", removed.error().text}, {"file", shown(file.staged_path)}});
      problems.push_back(shown(file.staged_path) + ": " + removed.error().text);
    }
  }
  if (!problems.empty()) {
    return std::unexpected(storage_failed("history was deleted, but audio cleanup is pending: " + joined(problems)));
  }
  return DeleteOutcome::deleted;
}

}  // namespace

Result<DeleteOutcome> delete_recording_with_staged_audio(HistoryStore& store, const fs::path& audio_dir,
                                                         const HistoryRecording& recording) {
  // The usage ledgers keep their rows: a recording that ages out still counted when it was made.
  return delete_with_staged_audio(
      store, audio_dir, recording,
      {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
       "DELETE FROM recordings WHERE id=?1"});
}

Result<bool> delete_history_entry(HistoryStore& store, const fs::path& audio_dir, const HistoryRecording& recording) {
  auto done = delete_with_staged_audio(
      store, audio_dir, recording,
      {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_attempts WHERE recording_id=?1",
       "DELETE FROM usage_dictations WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
       "DELETE FROM recordings WHERE id=?1"});
  if (!done) return std::unexpected(done.error());
  return *done == DeleteOutcome::deleted;
}

Result<RetentionOutcome> apply_retention(HistoryStore& store, const fs::path& audio_dir, RetentionPolicy policy,
                                         StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  auto plan = plan_retention(store, audio_dir, policy, limit, ids, names);
  if (!plan) return std::unexpected(plan.error());
  RetentionOutcome outcome;
  for (const auto& recording : plan->recordings) {
    auto done = delete_recording_with_staged_audio(store, audio_dir, recording);
    if (done) {
      (*done == DeleteOutcome::deleted ? outcome.deleted : outcome.incomplete).push_back(recording.id);
      continue;
    }
    log::warn(log_target, "retention deletion incomplete", {{"error", text_of(done.error())}, {"id", recording.id}});
    if (auto again = find_recording(store, recording.id); again && !*again) outcome.deleted.push_back(recording.id);
    outcome.incomplete.push_back(recording.id);
  }
  return outcome;
}

Result<RetentionDeletionReport> apply_retention_deletions(HistoryStore& store, const fs::path& audio_dir,
                                                          const std::vector<std::string>& ids,
                                                          const ProtectedIds& protected_ids,
                                                          const ProtectedNames& protected_names) {
  std::vector<HistoryRecording> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    auto found = find_recording(store, id);
    if (!found) return std::unexpected(found.error());
    if (!*found || is_recording_protected(**found, protected_ids, protected_names)) {
      return std::unexpected(validation_failed(std::string(preview_changed)));
    }
    rows.push_back(std::move(**found));
  }
  RetentionDeletionReport report;
  for (const auto& row : rows) {
    auto done = delete_recording_with_staged_audio(store, audio_dir, row);
    if (done) {
      (*done == DeleteOutcome::deleted ? report.deleted : report.failed).push_back(row.id);
      continue;
    }
    log::warn(log_target, "retention deletion incomplete", {{"error", text_of(done.error())}, {"id", row.id}});
    if (auto again = find_recording(store, row.id); again && !*again) report.deleted.push_back(row.id);
    report.failed.push_back(row.id);
  }
  return report;
}

// ---- orphan clean-up

bool is_filter_artifact_name(std::string_view name) {
  if (name == "filter-sample.wav") return true;
  return name.size() >= 14 && name.starts_with("filter-preview") && !is_generated_filter_preview_name(name);
}

namespace {

void defer_entry(const std::string& message) {
  log::warn(log_target, "orphan audio cleanup left an entry for a later pass", {{"error", message}});
}

}  // namespace

Result<void> cleanup_orphan_audio(HistoryStore& store, const fs::path& audio_dir,
                                  const ProtectedNames& protected_names) {
  auto rows = list_all_recordings(store);
  if (!rows) return std::unexpected(rows.error());
  const OrphanRules rules(*rows, protected_names);
  auto& sysfs = platform::sys_fs();
  if (!sysfs.metadata(audio_dir, platform::Follow::yes)) return {};
  auto entries = sysfs.read_dir(audio_dir);
  if (!entries) return std::unexpected(storage_failed(entries.error().text));
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::directory) continue;
    const std::string name = platform::lossy_utf8(entry.name);
    const fs::path path = audio_dir / entry.name;
    switch (rules.verdict(name)) {
      case OrphanRules::Verdict::keep:
        break;
      case OrphanRules::Verdict::remove:
        (void)sysfs.remove_file(path);
        break;
      case OrphanRules::Verdict::remove_generated:
        if (auto removed = sysfs.remove_file(path); !removed) {
          defer_entry("could not remove generated filter preview " + shown(path) + ": " + removed.error().text);
        }
        break;
      case OrphanRules::Verdict::staged: {
        const std::string stored(*staged_stored_name(name));
        // The marker is ASCII, so it stands at the same place in the raw bytes, which name the file.
        const fs::path stored_path = audio_dir / entry.name.substr(0, entry.name.find(delete_pending_marker));
        if (rules.referenced(stored)) {
          if (sysfs.metadata(stored_path, platform::Follow::no)) {
            defer_entry("cannot recover staged audio " + shown(path) + " because " + shown(stored_path) +
                        " already exists");
          } else if (auto renamed = sysfs.rename(path, stored_path); !renamed) {
            log::warn(log_target, "restore staged audio during orphan cleanup",
                      {{"error", renamed.error().text}, {"file", shown(path)}});
            defer_entry("could not restore staged audio " + shown(path) + ": " + renamed.error().text);
          }
        } else if (!rules.is_protected(name)) {
          if (auto removed = sysfs.remove_file(path); !removed && removed.error().code != ENOENT) {
            defer_entry("could not remove staged audio " + shown(path) + ": " + removed.error().text);
          }
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace murmia::history
