#include "history/retention.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include "core/uuid.h"
#include "history/audio_file.h"
#include "history/filter_preview.h"
#include "history/sqlite_db.h"
#include "json/json_writer.h"
#include "json/record_reader.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace murmia::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view preview_changed = "retention preview changed; review the updated preview before applying";

std::string text_of(const AppError& e) { return error_kind_message(e); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

std::string shown(const fs::path& path) { return platform::display_path(path); }

// A recording's id with the names its audio is stored under, from a full row or a retention row.
struct AudioOwner {
  const std::string& id;
  const std::optional<std::string>& raw;
  const std::optional<std::string>& processed;
};

AudioOwner owner_of(const HistoryRecording& r) { return {r.id, r.raw_audio_path, r.processed_audio_path}; }
AudioOwner owner_of(const RetentionRow& r) { return {r.id, r.raw_audio_path, r.processed_audio_path}; }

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
  // The rows and names outlive the rules; the tables of names are built on first use (views, no copies), since
  // a plan learns most of what they tell from the folder listing.
  OrphanRules(const std::vector<RetentionRow>& rows, const ProtectedNames& protected_names)
      : rows_(rows), names_(protected_names) {
    protected_.reserve(protected_names.size());
    for (const auto& name : protected_names) protected_.insert(name);
  }

  enum class Verdict : std::uint8_t { keep, remove, remove_generated, staged };

  // `name` as text; staged names are settled by the caller.
  Verdict verdict(std::string_view name) const {
    return decide(name, is_protected(name), [&] { return referenced(name); });
  }
  // The same verdict when the caller already knows whether the name is protected and whether a row or a
  // protected name refers to it.
  Verdict verdict(std::string_view name, bool is_protected, bool is_referenced) const {
    return decide(name, is_protected, [&] { return is_referenced; });
  }

  bool referenced(std::string_view name) const {
    if (!references_built_) build_references();
    return referenced_.contains(name);
  }
  bool is_protected(std::string_view name) const { return protected_.contains(name); }

 private:
  template <class Referenced>
  Verdict decide(std::string_view name, bool is_protected, Referenced is_referenced) const {
    if (staged_stored_name(name)) return Verdict::staged;
    if (is_protected) return Verdict::keep;
    if (is_generated_filter_preview_name(name)) return Verdict::remove_generated;
    if (!name.ends_with(".tmp")) {
      if (is_referenced()) return Verdict::keep;
      if (name.size() >= 4 && name.ends_with(".wav") && !is_filter_artifact_name(name)) return Verdict::remove;
      return Verdict::keep;
    }
    return is_raw_partial(name) ? Verdict::keep : Verdict::remove;
  }

  // A raw file being written: a stored raw name with ".tmp" added, or a stored raw name's file name with its
  // extension replaced by "wav.tmp". `name` ends with ".tmp".
  bool is_raw_partial(std::string_view name) const {
    if (!partials_built_) build_partials();
    if (raw_names_.contains(name.substr(0, name.size() - 4))) return true;
    return name.ends_with(".wav.tmp") && raw_stems_.contains(name.substr(0, name.size() - 8));
  }

  void build_references() const {
    referenced_.reserve(2 * rows_.size() + names_.size());
    for (const auto& name : names_) referenced_.insert(name);
    for (const auto& row : rows_) {
      if (row.raw_audio_path) referenced_.insert(*row.raw_audio_path);
      if (row.processed_audio_path) referenced_.insert(*row.processed_audio_path);
    }
    references_built_ = true;
  }
  void build_partials() const {
    raw_names_.reserve(rows_.size());
    raw_stems_.reserve(rows_.size());
    for (const auto& row : rows_) {
      if (!row.raw_audio_path) continue;
      const std::string_view stored = *row.raw_audio_path;
      raw_names_.insert(stored);
      // The file name without its extension (a leading dot starts no extension).
      const auto slash = stored.find_last_of('/');
      const std::string_view name = slash == std::string_view::npos ? stored : stored.substr(slash + 1);
      if (name.empty()) continue;
      const auto dot = name.rfind('.');
      raw_stems_.insert(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
    }
    partials_built_ = true;
  }

  const std::vector<RetentionRow>& rows_;
  const ProtectedNames& names_;
  std::unordered_set<std::string_view> protected_;
  mutable bool references_built_ = false;
  mutable bool partials_built_ = false;
  mutable std::unordered_set<std::string_view> referenced_;
  mutable std::unordered_set<std::string_view> raw_names_;
  mutable std::unordered_set<std::string_view> raw_stems_;
};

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

namespace {

Result<std::vector<StagedAudio>> stage_owned_audio(const fs::path& audio_dir, const AudioOwner& recording) {
  auto& sysfs = platform::sys_fs();
  std::vector<StagedAudio> staged;
  auto fail = [&](std::string message) -> Result<std::vector<StagedAudio>> {
    if (auto undone = restore_staged_audio(staged); !undone) return std::unexpected(undone.error());
    return std::unexpected(storage_failed(std::move(message)));
  };
  for (const auto* stored : {&recording.raw, &recording.processed}) {
    if (!*stored) continue;
    auto path = resolve_audio_file(audio_dir, **stored);
    if (!path) {
      // Not a name in the audio folder, so not a file this program wrote: refusing the delete over it would keep
      // the row for good and select it again on every pass.
      log::warn(retention_log_target, "ignore recording audio path outside the audio folder",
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

}  // namespace

Result<std::vector<StagedAudio>> stage_audio_for_delete(const fs::path& audio_dir, const HistoryRecording& recording) {
  return stage_owned_audio(audio_dir, owner_of(recording));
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
                                               const AudioOwner& recording,
                                               std::initializer_list<const char*> statements) {
  auto staged = stage_owned_audio(audio_dir, recording);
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
      log::warn(retention_log_target, "remove staged recording audio after delete",
                {{"error", removed.error().text}, {"file", shown(file.staged_path)}});
      problems.push_back(shown(file.staged_path) + ": " + removed.error().text);
    }
  }
  if (!problems.empty()) {
    return std::unexpected(storage_failed("history was deleted, but audio cleanup is pending: " + joined(problems)));
  }
  return DeleteOutcome::deleted;
}

Result<DeleteOutcome> retention_delete(HistoryStore& store, const fs::path& audio_dir, const AudioOwner& recording) {
  // The usage ledgers keep their rows: a recording that ages out still counted when it was made.
  return delete_with_staged_audio(
      store, audio_dir, recording,
      {"DELETE FROM transcription_attempts WHERE recording_id=?1", "DELETE FROM usage_suppressed WHERE recording_id=?1",
       "DELETE FROM recordings WHERE id=?1"});
}

}  // namespace

Result<DeleteOutcome> delete_recording_with_staged_audio(HistoryStore& store, const fs::path& audio_dir,
                                                         const HistoryRecording& recording) {
  return retention_delete(store, audio_dir, owner_of(recording));
}

Result<bool> delete_history_entry(HistoryStore& store, const fs::path& audio_dir, const HistoryRecording& recording) {
  auto done = delete_with_staged_audio(
      store, audio_dir, owner_of(recording),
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
    auto done = retention_delete(store, audio_dir, owner_of(recording));
    if (done) {
      (*done == DeleteOutcome::deleted ? outcome.deleted : outcome.incomplete).push_back(recording.id);
      continue;
    }
    log::warn(retention_log_target, "retention deletion incomplete", {{"error", text_of(done.error())}, {"id", recording.id}});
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
    log::warn(retention_log_target, "retention deletion incomplete", {{"error", text_of(done.error())}, {"id", row.id}});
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
  log::warn(retention_log_target, "orphan audio cleanup left an entry for a later pass", {{"error", message}});
}

}  // namespace

Result<void> cleanup_orphan_audio(HistoryStore& store, const fs::path& audio_dir,
                                  const ProtectedNames& protected_names) {
  auto rows = list_retention_rows(store);
  if (!rows) return std::unexpected(rows.error());
  const OrphanRules rules(*rows, protected_names);
  auto& sysfs = platform::sys_fs();
  if (!sysfs.metadata(audio_dir, platform::Follow::yes)) return {};
  auto entries = sysfs.read_dir(audio_dir);
  if (!entries) return std::unexpected(storage_failed(entries.error().text));
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::directory) continue;
    const std::string name = platform::lossy_utf8(entry.name);
    const fs::path path = audio_dir / platform::path_of_name(entry.name);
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
        const fs::path stored_path =
            audio_dir / platform::path_of_name(entry.name.substr(0, entry.name.find(delete_pending_marker)));
        if (rules.referenced(stored)) {
          if (sysfs.metadata(stored_path, platform::Follow::no)) {
            defer_entry("cannot recover staged audio " + shown(path) + " because " + shown(stored_path) +
                        " already exists");
          } else if (auto renamed = sysfs.rename(path, stored_path); !renamed) {
            log::warn(retention_log_target, "restore staged audio during orphan cleanup",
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
