/*
 * Turns stored audio names into a canonical file path for reading, and recording id text into a
 * UUID. Candidates are tried in the order given, and the first that names a regular file decides
 * the result, whether a path or an error. Finding nothing is an empty success, which
 * require_original_audio turns into an error for callers that cannot go on without a file.
 */
#include "history/audio_access.h"

#include <algorithm>

#include "history/audio_file.h"
#include "platform/fs.h"

namespace murmia::history {

namespace fs = std::filesystem;

namespace {

// Component by component, so "audio-old/x" never passes for a file in "audio".
bool lies_within(const fs::path& file, const fs::path& folder) {
  // The comparison is purely textual, so both paths must be canonical: a ".." left in `file` would
  // be matched as an ordinary name.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty() && std::next(d) == folder.end()) break;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<fs::path>> ensure_within_audio_dir(const fs::path& audio_dir,
                                                        const std::vector<std::string>& candidates) {
  auto& sysfs = platform::sys_fs();
  for (const auto& stored : candidates) {
    auto path = resolve_audio_file(audio_dir, stored);
    if (!path) continue;
    // Links are followed, so a link to a regular file passes this test; where it leads is judged
    // below.
    auto meta = sysfs.metadata(*path, platform::Follow::yes);
    if (!meta || meta->type != platform::FileType::regular) continue;
    auto canonical_file = sysfs.canonicalize(*path);
    if (!canonical_file) return std::unexpected(storage_failed(canonical_file.error().text));
    // The folder is resolved too, because it may itself be reached through a link, and its plain
    // spelling would then not match the file's canonical one.
    auto canonical_dir = sysfs.canonicalize(audio_dir);
    if (!canonical_dir) return std::unexpected(storage_failed(canonical_dir.error().text));
    if (!lies_within(*canonical_file, *canonical_dir)) return std::unexpected(storage_failed("audio path escaped"));
    return std::optional<fs::path>(std::move(*canonical_file));
  }
  return std::optional<fs::path>();
}

Result<std::optional<fs::path>> resolve_reprocess_audio(const fs::path& audio_dir,
                                                        const std::optional<std::string>& stored) {
  // An absent name is answered without touching the file system.
  if (!stored) return std::optional<fs::path>();
  return ensure_within_audio_dir(audio_dir, {*stored});
}

// The order is the preference, since ensure_within_audio_dir stops at the first usable file.
std::vector<std::string> playback_candidates(const HistoryRecording& recording) {
  std::vector<std::string> out;
  if (recording.processed_audio_path) out.push_back(*recording.processed_audio_path);
  if (recording.raw_audio_path) out.push_back(*recording.raw_audio_path);
  return out;
}

Result<fs::path> require_original_audio(const std::optional<fs::path>& path) {
  if (!path) return std::unexpected(storage_failed("original audio missing"));
  return *path;
}

Result<Uuid> parse_recording_id(std::string_view id) {
  auto parsed = parse_uuid(id);
  if (!parsed) return std::unexpected(storage_failed("invalid recording id"));
  return *parsed;
}

}  // namespace murmia::history
