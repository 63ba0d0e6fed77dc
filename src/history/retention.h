// Retention: which stored recordings the user's age and size limits delete and what a changed limit would delete
// (the preview the user confirms). The deletions themselves are staged (history/staged_delete.h) and the audio
// folder's clean-up is history/orphan_audio.h. Every file operation on a recording's audio goes through
// `resolve_audio_file`, so a row can never make retention touch a file outside the audio folder.
//
// Callers collect the protected ids and names first (each context lock alone), then take the history lock and
// call these with it held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_error.h"
#include "history/history_store.h"
#include "json/decode_error.h"
#include "json/source.h"

namespace murmia::history {

// Recordings nothing may delete right now, and bare audio file names nothing may remove.
using ProtectedIds = std::set<std::string>;
using ProtectedNames = std::unordered_set<std::string>;

// A day count of 1, 3, 7, 30 or 90; none keeps recordings forever.
struct RetentionPolicy {
  std::optional<std::uint32_t> days;
  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};
// A byte count; none is unlimited (the form settings::parse_storage_limit gives).
using StorageLimit = std::optional<std::uint64_t>;

// Exactly "1d", "3d", "7d", "30d" or "90d"; every other text keeps recordings forever.
RetentionPolicy parse_retention_days(std::string_view text);

// The name a staged file gets: its stored name, this marker and a random UUID.
inline constexpr std::string_view delete_pending_marker = ".murmia-delete-pending-";

// What retention reads of a `recordings` row: enough to plan, protect and delete it.
struct RetentionRow {
  std::string id;
  SystemTime created_at{};
  std::optional<std::string> raw_audio_path;
  std::optional<std::string> processed_audio_path;
  bool tombstone = false;  // last error code "Cancelled"
  friend bool operator==(const RetentionRow&, const RetentionRow&) = default;
};

// Every row's retention columns, in the order of `list_all_recordings` and with its storage-class checks on the
// columns read; a plan over a large history reads nothing else.
Result<std::vector<RetentionRow>> list_retention_rows(HistoryStore& store);

struct RetentionPlan {
  std::vector<RetentionRow> recordings;  // age selections oldest first, then size selections oldest first
  std::uint64_t protected_entries = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t total_audio_bytes = 0;
};

// What a setting would delete; the user confirms exactly this.
struct RetentionPreview {
  std::uint64_t entries_to_delete = 0;
  std::vector<std::string> recording_ids_to_delete;
  std::uint64_t files_to_delete = 0;
  std::uint64_t bytes_to_free = 0;
  std::uint64_t protected_entries = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t total_audio_bytes = 0;
  // Every field, the ids element by element in order.
  friend bool operator==(const RetentionPreview&, const RetentionPreview&) = default;
};

bool retention_preview_equals(const RetentionPreview& a, const RetentionPreview& b);
// Compact JSON, keys "entriesToDelete", "recordingIdsToDelete", "filesToDelete", "bytesToFree",
// "protectedEntries", "protectedBytes", "totalAudioBytes" in this order.
std::string serialize_retention_preview(const RetentionPreview& preview);
// The object form (all seven keys, each once; others skipped) or an array of the seven values in key order.
json::Decoded<RetentionPreview> read_retention_preview(json::Source& source);

// The id is protected, or the file name of either stored audio path is a protected name.
bool is_recording_protected(const HistoryRecording& recording, const ProtectedIds& ids, const ProtectedNames& names);
// The sizes of the recording's raw and processed files (links followed); anything unreadable counts 0.
std::uint64_t recording_audio_bytes(const std::filesystem::path& audio_dir, const HistoryRecording& recording);

// Fails only with the StorageFailed of reading the rows. Cutoffs come from the system clock.
Result<RetentionPlan> plan_retention(HistoryStore& store, const std::filesystem::path& audio_dir,
                                     RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                     const ProtectedNames& names);
Result<RetentionPreview> compute_retention_preview(HistoryStore& store, const std::filesystem::path& audio_dir,
                                                   RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                                   const ProtectedNames& names);

}  // namespace murmia::history
