// The retention pass as it was before the pass over changes: the orphan clean-up over every row and the whole
// folder, then the plan over every row, then the deletions. Kept unchanged as the reference the differential
// test holds the program's passes to.
#include "support/reference_retention.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <unordered_set>

#include "history/audio_file.h"
#include "history/filter_preview.h"
#include "history/orphan_audio.h"
#include "history/staged_delete.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace murmia::test_support::reference_retention {

using namespace murmia::history;
namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }


// A recording's id with the names its audio is stored under, from a full row or a retention row.
struct AudioOwner {
  const std::string& id;
  const std::optional<std::string>& raw;
  const std::optional<std::string>& processed;
};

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


Result<std::vector<RetentionRow>> plan(HistoryStore& store, const fs::path& audio_dir, RetentionPolicy policy,
                                       StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  const FolderSnapshot folder(audio_dir);
  auto selection = select_over(store, folder, policy, limit, ids, names);
  if (!selection) return std::unexpected(selection.error());
  std::vector<RetentionRow> out;
  for (std::size_t i : selection->chosen) out.push_back(std::move(selection->rows[i]));
  return out;
}

Result<void> cleanup(HistoryStore& store, const fs::path& audio_dir, const ProtectedNames& protected_names) {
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
      case OrphanRules::Verdict::remove_generated:
        (void)sysfs.remove_file(path);
        break;
      case OrphanRules::Verdict::staged: {
        const std::string stored(*staged_stored_name(name));
        const fs::path stored_path =
            audio_dir / platform::path_of_name(entry.name.substr(0, entry.name.find(delete_pending_marker)));
        if (rules.referenced(stored)) {
          if (!sysfs.metadata(stored_path, platform::Follow::no)) (void)sysfs.rename(path, stored_path);
        } else if (!rules.is_protected(name)) {
          (void)sysfs.remove_file(path);
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<RetentionOutcome> run_pass(HistoryStore& store, const fs::path& audio_dir, RetentionPolicy policy,
                                  StorageLimit limit, const ProtectedIds& ids, const ProtectedNames& names) {
  if (auto cleaned = cleanup(store, audio_dir, names); !cleaned) return std::unexpected(cleaned.error());
  auto planned = plan(store, audio_dir, policy, limit, ids, names);
  if (!planned) return std::unexpected(planned.error());
  RetentionOutcome outcome;
  for (const auto& row : *planned) {
    HistoryRecording recording;
    recording.id = row.id;
    recording.raw_audio_path = row.raw_audio_path;
    recording.processed_audio_path = row.processed_audio_path;
    auto done = delete_recording_with_staged_audio(store, audio_dir, recording);
    if (done) {
      (*done == DeleteOutcome::deleted ? outcome.deleted : outcome.incomplete).push_back(row.id);
      continue;
    }
    if (auto again = find_recording(store, row.id); again && !*again) outcome.deleted.push_back(row.id);
    outcome.incomplete.push_back(row.id);
  }
  return outcome;
}

}  // namespace murmia::test_support::reference_retention
