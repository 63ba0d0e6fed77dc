#include "history/retention.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <unordered_set>

#include "history/audio_file.h"
#include "history/detail/retention_rules.h"
#include "history/sqlite_db.h"
#include "json/json_writer.h"
#include "json/record_reader.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace murmia::history {

namespace fs = std::filesystem;

using detail::AudioOwner;
using detail::OrphanRules;
using detail::owner_of;
using detail::saturating_add;

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

bool names_audio_file(const std::optional<std::string>& stored) { return stored && is_audio_file_name(*stored); }

// The size of a regular file, links followed; none for anything else or anything unreadable.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  auto meta = platform::sys_fs().metadata(path, platform::Follow::yes);
  if (!meta || meta->type != platform::FileType::regular) return std::nullopt;
  return meta->size;
}

// The protected names as views, for lookups that allocate nothing.
using NameViews = std::unordered_set<std::string_view>;

bool has_name(const ProtectedNames& names, std::string_view name) { return names.contains(std::string(name)); }
bool has_name(const NameViews& names, std::string_view name) { return names.contains(name); }

template <class Names>
bool protected_name(const Names& names, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  // The last component under the Windows separators as well, so a stored "dir\\name" is matched by its name.
  const auto cut = stored->find_last_of("/\\");
  const std::string_view last =
      cut == std::string::npos ? std::string_view(*stored) : std::string_view(*stored).substr(cut + 1);
  return !last.empty() && has_name(names, last);
}

// One listing of the audio folder with each entry's own type and size, so a plan examines every file once
// however many recordings and protected names mention it. Entries are numbered, so a plan looks each stored
// name up once and works with numbers after that; the lookup table is one flat array of numbers, since a large
// folder makes a table of separately allocated nodes the slowest part of a plan. When the folder cannot be
// listed, a name is examined on its first lookup instead (bare names only: nothing outside the folder is looked
// at).
class FolderSnapshot {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  explicit FolderSnapshot(const fs::path& audio_dir) : audio_dir_(audio_dir) {
    // The listing's own look gives each regular file's size: one look per file, no path built.
    auto entries = platform::sys_fs().read_dir(audio_dir);
    if (!entries) return;
    listed_ = true;
    entries_ = std::move(*entries);
    rebuild(entries_.size());
  }

  // The number of the entry of this name, or none.
  std::uint32_t find(std::string_view name) const {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t number = slots_.empty() ? none : slots_[at];
      if (number == none) break;
      if (entries_[number].name == name) return number;
    }
    if (listed_ || !is_audio_file_name(name)) return none;
    auto meta = platform::sys_fs().metadata(audio_dir_ / std::string(name), platform::Follow::no);
    if (!meta) return none;
    const bool regular = meta->type == platform::FileType::regular;
    entries_.push_back(platform::DirEntry{std::string(name), meta->type, regular ? meta->size : 0});
    rebuild(entries_.size());
    return static_cast<std::uint32_t>(entries_.size() - 1);
  }
  // Entries numbered so far (all of them once the folder is listed).
  std::size_t size() const { return entries_.size(); }

  // The size of the regular file of this number (links followed), or none.
  std::optional<std::uint64_t> regular_size(std::uint32_t number) const {
    if (number == none) return std::nullopt;
    const auto& e = entries_[number];
    if (e.type == platform::FileType::regular) return e.size;
    if (e.type != platform::FileType::symlink) return std::nullopt;
    return regular_file_size(audio_dir_ / e.name);
  }
  // Any kind of file of this number, links followed; 0 when it cannot be examined.
  std::uint64_t any_size(std::uint32_t number) const {
    if (number == none) return 0;
    const auto& e = entries_[number];
    if (e.type == platform::FileType::regular) return e.size;
    auto meta = platform::sys_fs().metadata(audio_dir_ / e.name, platform::Follow::yes);
    return meta ? meta->size : 0;
  }

  // The audio files the next clean-up keeps: regular ".wav" and ".wav.tmp" files by their listed size. The marks
  // (by entry number) tell which entries are protected names and which a row or protected name refers to.
  std::uint64_t total_audio_bytes(const OrphanRules& rules, const std::vector<char>& is_protected,
                                  const std::vector<char>& is_referenced) const {
    if (!listed_) return 0;
    std::uint64_t total = 0;
    for (std::size_t number = 0; number < entries_.size(); ++number) {
      const auto& entry = entries_[number];
      if (entry.type != platform::FileType::regular) continue;
      const bool valid = platform::is_valid_utf8(entry.name);
      const std::string fixed = valid ? std::string() : platform::lossy_utf8(entry.name);
      const std::string_view name = valid ? std::string_view(entry.name) : std::string_view(fixed);
      if (name.size() < 4 || !(name.ends_with(".wav") || name.ends_with(".wav.tmp"))) continue;
      // The marks come from the raw bytes, which are the text only when valid.
      const auto verdict =
          valid ? rules.verdict(name, is_protected[number] != 0, is_referenced[number] != 0) : rules.verdict(name);
      if (verdict == OrphanRules::Verdict::keep) total = saturating_add(total, entry.size);
    }
    return total;
  }

 private:
  // Open addressing over at least twice as many slots as entries; a listing never holds a name twice.
  void rebuild(std::size_t count) const {
    std::size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    if (slots == slots_.size() && count > 0) {
      place(static_cast<std::uint32_t>(count - 1));
      return;
    }
    slots_.assign(slots, none);
    mask_ = slots - 1;
    for (std::size_t number = 0; number < count; ++number) place(static_cast<std::uint32_t>(number));
  }
  void place(std::uint32_t number) const {
    std::size_t at = std::hash<std::string_view>{}(entries_[number].name) & mask_;
    while (slots_[at] != none) at = (at + 1) & mask_;
    slots_[at] = number;
  }

  fs::path audio_dir_;
  bool listed_ = false;
  mutable std::vector<platform::DirEntry> entries_;
  mutable std::vector<std::uint32_t> slots_;
  mutable std::size_t mask_ = 0;
};

template <class Names>
bool owner_protected(const AudioOwner& owner, const ProtectedIds& ids, const Names& names) {
  if (!ids.empty() && ids.contains(owner.id)) return true;
  if (names.empty()) return false;
  return protected_name(names, owner.raw) || protected_name(names, owner.processed);
}

// A plan before its rows are handed out: the preview reads the chosen rows in place.
struct Selection {
  std::vector<RetentionRow> rows;
  // Per row, the folder entry numbers of its raw and processed file; none for a missing file or a stored path
  // that names no file of the audio folder.
  std::vector<std::array<std::uint32_t, 2>> files;
  std::vector<std::size_t> chosen;  // indices into `rows`, in plan order
  std::uint64_t protected_entries = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t total_audio_bytes = 0;
};

Result<Selection> select_over(HistoryStore& store, const FolderSnapshot& folder, RetentionPolicy policy,
                              StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names);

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
  return owner_protected(owner_of(recording), ids, names);
}

std::uint64_t recording_audio_bytes(const fs::path& audio_dir, const HistoryRecording& recording) {
  std::uint64_t total = 0;
  for (const auto* stored : {&recording.raw_audio_path, &recording.processed_audio_path}) {
    if (!*stored) continue;
    auto path = resolve_audio_file(audio_dir, **stored);
    if (!path) continue;
    auto meta = platform::sys_fs().metadata(*path, platform::Follow::yes);
    if (meta) total = saturating_add(total, meta->size);
  }
  return total;
}

namespace {

Result<Selection> select_over(HistoryStore& store, const FolderSnapshot& folder, RetentionPolicy policy,
                              StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  auto rows = list_retention_rows(store);
  if (!rows) return std::unexpected(rows.error());
  Selection out;
  out.rows = std::move(*rows);
  const std::vector<RetentionRow>& all = out.rows;

  // Every stored name is looked up once. Any entry a row names counts as referenced for the size total, as the
  // clean-up sees it; only bare names count as the row's files.
  std::vector<std::array<std::uint32_t, 2>> named(all.size());
  out.files.resize(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      const auto& stored = k == 0 ? all[i].raw_audio_path : all[i].processed_audio_path;
      named[i][k] = stored ? folder.find(*stored) : FolderSnapshot::none;
      out.files[i][k] = names_audio_file(stored) ? named[i][k] : FolderSnapshot::none;
    }
  }
  std::vector<std::uint32_t> protected_entries;
  protected_entries.reserve(names.size());
  for (const auto& name : names) protected_entries.push_back(folder.find(name));
  // The folder only grows while names are looked up; every number is known from here on.
  std::vector<char> is_named(folder.size(), 0);
  std::vector<char> is_protected_name(folder.size(), 0);
  for (const auto& pair : named) {
    for (std::uint32_t number : pair) {
      if (number != FolderSnapshot::none) is_named[number] = 1;
    }
  }
  for (std::uint32_t number : protected_entries) {
    if (number != FolderSnapshot::none) is_named[number] = is_protected_name[number] = 1;
  }

  std::vector<std::size_t> sorted;
  sorted.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].tombstone) sorted.push_back(i);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::size_t a, std::size_t b) { return all[a].created_at < all[b].created_at; });

  const NameViews name_views(names.begin(), names.end());
  std::vector<bool> is_protected(sorted.size(), false);
  std::vector<char> protected_file(folder.size(), 0);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!owner_protected(owner_of(all[sorted[i]]), ids, name_views)) continue;
    is_protected[i] = true;
    ++out.protected_entries;
    for (std::uint32_t number : out.files[sorted[i]]) {
      if (number != FolderSnapshot::none) protected_file[number] = 1;
    }
  }
  auto name_it = names.begin();
  for (std::uint32_t number : protected_entries) {
    const std::string& name = *name_it++;
    if (number != FolderSnapshot::none && is_audio_file_name(name)) protected_file[number] = 1;
  }
  for (std::uint32_t number = 0; number < protected_file.size(); ++number) {
    if (!protected_file[number]) continue;
    if (auto size = folder.regular_size(number)) out.protected_bytes = saturating_add(out.protected_bytes, *size);
  }
  out.total_audio_bytes = folder.total_audio_bytes(OrphanRules(all, names), is_protected_name, is_named);

  auto audio_bytes = [&](std::size_t row) {
    std::uint64_t total = 0;
    for (std::uint32_t number : out.files[row]) total = saturating_add(total, folder.any_size(number));
    return total;
  };
  std::vector<bool> selected(sorted.size(), false);
  std::uint64_t freed = 0;
  if (policy.days) {
    const SystemTime cutoff =
        platform::sys_clock().system_now() - std::chrono::seconds{std::int64_t{*policy.days} * 86400};
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (is_protected[i] || !(all[sorted[i]].created_at < cutoff)) continue;
      selected[i] = true;
      freed = saturating_add(freed, audio_bytes(sorted[i]));
      out.chosen.push_back(sorted[i]);
    }
  }
  std::uint64_t remaining = policy.days ? saturating_sub(out.total_audio_bytes, freed) : out.total_audio_bytes;
  if (limit && out.protected_bytes < *limit && *limit < remaining) {
    for (std::size_t i = 0; i < sorted.size() && *limit < remaining; ++i) {
      if (is_protected[i] || selected[i]) continue;
      const std::uint64_t bytes = audio_bytes(sorted[i]);
      if (bytes == 0) continue;
      selected[i] = true;
      out.chosen.push_back(sorted[i]);
      remaining = saturating_sub(remaining, bytes);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<RetentionRow>> list_retention_rows(HistoryStore& store) {
  auto stmt = store.db().prepare(
      "SELECT id, created_at, raw_audio_path, processed_audio_path, last_error_code FROM recordings "
      "ORDER BY created_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<RetentionRow> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return rows;
    RetentionRow& row = rows.emplace_back();
    auto id = stmt->text(0);
    if (!id) return std::unexpected(id.error());
    row.id = std::move(*id);
    auto created = stmt->text(1);
    if (!created) return std::unexpected(created.error());
    row.created_at = read_stored_time(*created);
    auto raw = stmt->opt_text(2);
    if (!raw) return std::unexpected(raw.error());
    row.raw_audio_path = std::move(*raw);
    auto processed = stmt->opt_text(3);
    if (!processed) return std::unexpected(processed.error());
    row.processed_audio_path = std::move(*processed);
    auto code = stmt->opt_text(4);
    if (!code) return std::unexpected(code.error());
    row.tombstone = *code == std::optional<std::string>("Cancelled");
  }
}

Result<RetentionPlan> plan_retention(HistoryStore& store, const fs::path& audio_dir, RetentionPolicy policy,
                                     StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  const FolderSnapshot folder(audio_dir);
  auto selection = select_over(store, folder, policy, limit, ids, names);
  if (!selection) return std::unexpected(selection.error());
  RetentionPlan plan;
  plan.recordings.reserve(selection->chosen.size());
  // No row is chosen twice, so each can be moved out.
  for (std::size_t i : selection->chosen) plan.recordings.push_back(std::move(selection->rows[i]));
  plan.protected_entries = selection->protected_entries;
  plan.protected_bytes = selection->protected_bytes;
  plan.total_audio_bytes = selection->total_audio_bytes;
  return plan;
}

Result<RetentionPreview> compute_retention_preview(HistoryStore& store, const fs::path& audio_dir,
                                                   RetentionPolicy policy, StorageLimit limit, const ProtectedIds& ids,
                                                   const ProtectedNames& names) {
  const FolderSnapshot folder(audio_dir);
  auto selection = select_over(store, folder, policy, limit, ids, names);
  if (!selection) return std::unexpected(selection.error());
  RetentionPreview preview;
  preview.recording_ids_to_delete.reserve(selection->chosen.size());
  // Two rows may name one file: it is counted once.
  std::vector<char> counted(folder.size(), 0);
  for (std::size_t i : selection->chosen) {
    for (std::uint32_t number : selection->files[i]) {
      if (number == FolderSnapshot::none || counted[number]) continue;
      auto size = folder.regular_size(number);
      if (!size) continue;
      counted[number] = 1;
      ++preview.files_to_delete;
      preview.bytes_to_free = saturating_add(preview.bytes_to_free, *size);
    }
    preview.recording_ids_to_delete.push_back(std::move(selection->rows[i].id));
  }
  preview.entries_to_delete = preview.recording_ids_to_delete.size();
  preview.protected_entries = selection->protected_entries;
  preview.protected_bytes = selection->protected_bytes;
  preview.total_audio_bytes = selection->total_audio_bytes;
  return preview;
}

}  // namespace murmia::history
