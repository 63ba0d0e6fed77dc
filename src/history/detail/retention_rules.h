// What the retention plan, the staged deletion and the orphan clean-up share: the byte arithmetic, how a path is
// shown in a message, a recording as the owner of its stored audio names, and the rules that decide what the
// orphan clean-up does with each entry of the audio folder (the size total follows the same rules).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/filter_preview.h"
#include "history/orphan_audio.h"
#include "history/retention.h"
#include "platform/path_text.h"

namespace murmia::history::detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::string shown(const std::filesystem::path& path) { return platform::display_path(path); }

// A recording's id with the names its audio is stored under, from a full row or a retention row.
struct AudioOwner {
  const std::string& id;
  const std::optional<std::string>& raw;
  const std::optional<std::string>& processed;
};

inline AudioOwner owner_of(const HistoryRecording& r) { return {r.id, r.raw_audio_path, r.processed_audio_path}; }
inline AudioOwner owner_of(const RetentionRow& r) { return {r.id, r.raw_audio_path, r.processed_audio_path}; }

// The stored name of a staged file ("<name>.wav" + marker + at least one byte), or none.
inline std::optional<std::string_view> staged_stored_name(std::string_view name) {
  const auto at = name.find(delete_pending_marker);
  if (at == std::string_view::npos || at + delete_pending_marker.size() >= name.size()) return std::nullopt;
  const std::string_view stored = name.substr(0, at);
  if (stored.size() <= 3 || !stored.ends_with(".wav")) return std::nullopt;
  return stored;
}

enum class OrphanVerdict : std::uint8_t { keep, remove, remove_generated, staged };

// What the orphan clean-up does with the entry `name` (as text): a staged name is settled by the caller; a
// protected name stays; a generated filter preview goes; any other ".tmp" name stays only while it is a raw file
// being written (`is_raw_partial`), and any other name stays while a row or a protected name refers to it
// (`is_referenced`) or when it is no ".wav" file or one of the filter sample's own.
template <class Referenced, class RawPartial>
OrphanVerdict orphan_verdict(std::string_view name, bool is_protected, Referenced is_referenced,
                             RawPartial is_raw_partial) {
  if (staged_stored_name(name)) return OrphanVerdict::staged;
  if (is_protected) return OrphanVerdict::keep;
  if (is_generated_filter_preview_name(name)) return OrphanVerdict::remove_generated;
  if (!name.ends_with(".tmp")) {
    if (is_referenced()) return OrphanVerdict::keep;
    if (name.size() >= 4 && name.ends_with(".wav") && !is_filter_artifact_name(name)) return OrphanVerdict::remove;
    return OrphanVerdict::keep;
  }
  return is_raw_partial() ? OrphanVerdict::keep : OrphanVerdict::remove;
}

// Does what the verdict says with one entry of the folder (`raw_name` its bytes). A staged entry
// is renamed back when `stored_referenced` (a row or protected name still means its stored name), left when
// `name_protected`, removed otherwise. Whatever cannot be settled now is logged and left. True when the entry was
// renamed back.
bool settle_orphan_entry(const std::filesystem::path& audio_dir, std::string_view raw_name,
                         OrphanVerdict verdict, bool stored_referenced, bool name_protected);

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

  using Verdict = OrphanVerdict;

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
    return orphan_verdict(name, is_protected, is_referenced, [&] { return is_raw_partial(name); });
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

}  // namespace murmia::history::detail
