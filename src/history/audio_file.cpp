/*
 * Maps stored names and recording ids to files in a folder, and deletes the files that belong to a
 * recording or to a comparison. Names are accepted only as a single component before they are
 * joined to the folder, and ids are brought to one spelling before file names are built from them.
 * The removal functions collect failures while they go on with the remaining files, so one
 * stubborn file does not keep the others in place.
 */
#include "history/audio_file.h"

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace murmia::history {
namespace {

constexpr std::string_view repository_log_target = "murmia_lib::history::repository";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes ASCII letters only, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `prefix` must be given in lower case, as only `text` is folded.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Expects exactly 36 characters with hyphens at 8, 13, 18 and 23 and hex digits elsewhere; one
// character out of place refuses the whole text.
std::optional<std::string> from_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return std::nullopt;
    out.push_back(lower(s[i]));
  }
  return out;
}

}  // namespace

bool is_audio_file_name(std::string_view stored) {
  if (stored.empty() || stored == "." || stored == "..") return false;
  for (char c : stored) {
    // Both separators are refused on every system. A NUL is refused too, because a system call
    // taking a C string would end the name there.
    if (c == '\\' || c == '/' || c == '\0') return false;
  }
  // A drive prefix ("C:", also "C:name", which Windows reads relative to that drive's folder).
  return !(stored.size() >= 2 && stored[1] == ':' &&
           ((stored[0] >= 'A' && stored[0] <= 'Z') || (stored[0] >= 'a' && stored[0] <= 'z')));
}

std::optional<std::filesystem::path> resolve_audio_file(const std::filesystem::path& audio_dir,
                                                        std::string_view stored) {
  // The check has to precede the join: `/` on paths discards the left side when the right one is
  // absolute, so the result would leave `audio_dir`.
  if (!is_audio_file_name(stored)) return std::nullopt;
  return audio_dir / platform::path_of_name(stored);
}

// The length alone picks the form to try: 32 bare digits, 36 hyphenated, 38 with braces, 45 with
// the nine-character URN prefix. Any other length gives none.
std::optional<std::string> canonical_uuid_text(std::string_view text) {
  if (text.size() == 32) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
      if (!is_hex(text[i])) return std::nullopt;
      // `i` counts input digits, not output characters: hyphens before digits 8, 12, 16 and 20
      // land at output positions 8, 13, 18 and 23.
      if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
      out.push_back(lower(text[i]));
    }
    return out;
  }
  if (text.size() == 36) return from_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return from_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && iequals_prefix(text, "urn:uuid:")) return from_hyphenated(text.substr(9));
  return std::nullopt;
}

void remove_cancelled_audio_file(const std::filesystem::path& path, std::vector<std::string>& failures) {
  auto removed = platform::sys_fs().remove_file(path);
  if (removed) return;
  log::warn(repository_log_target, "remove cancelled audio artifact", {{"error", removed.error().text}, {"file", platform::display_path(path)}});
  failures.push_back(fmt::format("{}: {}", platform::display_path(path), removed.error().text));
}

Result<void> remove_recording_audio(const std::filesystem::path& audio_dir, std::string_view recording_id) {
  const auto id = canonical_uuid_text(recording_id);
  // Without a valid id no file name can be built, so this counts as success with nothing done.
  if (!id) return {};
  auto& fs = platform::sys_fs();
  std::vector<std::string> failures;
  auto remove_one = [&](const std::filesystem::path& path) { remove_cancelled_audio_file(path, failures); };
  // Raw and processed, each as the recording and its upload copy, each finished or still under its
  // temporary name: 2 x 2 x 2 names.
  static constexpr std::array<std::string_view, 8> suffixes = {
      ".raw.wav",     ".processed.wav",     ".raw.stt.wav",     ".processed.stt.wav",
      ".raw.wav.tmp", ".processed.wav.tmp", ".raw.stt.wav.tmp", ".processed.stt.wav.tmp"};
  for (auto suffix : suffixes) remove_one(audio_dir / fmt::format("{}{}", *id, suffix));

  auto entries = fs.read_dir(audio_dir);
  if (entries) {
    // Staged copies carry text that is not known here, so they are found by listing. Both the id
    // with its dot and the marker must match, which leaves other recordings' staged copies alone.
    // The match is case-sensitive, hence the canonical lower-case id.
    const std::string prefix = *id + ".";
    for (const auto& entry : *entries) {
      if (entry.name.starts_with(prefix) && entry.name.find(".murmia-delete-pending-") != std::string::npos) {
        remove_one(audio_dir / platform::path_of_name(entry.name));
      }
    }
  } else if (entries.error().code != ENOENT) {
    // A folder that exists but cannot be listed might hide staged copies: that is not a success.
    return std::unexpected(storage_failed(entries.error().text));
  }
  if (failures.empty()) return {};
  return std::unexpected(storage_failed(fmt::format("{}", fmt::join(failures, "; "))));
}

std::vector<std::string> remove_compare_audio(const std::filesystem::path& folder) {
  auto& fs = platform::sys_fs();
  std::vector<std::string> failures;
  auto entries = fs.read_dir(folder);
  if (!entries) {
    if (entries.error().code != ENOENT) failures.push_back(platform::display_path(folder));
    return failures;
  }
  for (const auto& entry : *entries) {
    if (!platform::lossy_utf8(entry.name).starts_with(compare_clip_prefix)) continue;
    // Built from the raw name, because the lossy text may have replaced bytes and would then name
    // a different entry.
    const auto path = folder / platform::path_of_name(entry.name);
    // Unlinking never removes a folder; one that carries the prefix is reported and left in place.
    auto removed = fs.remove_file(path);
    if (!removed && removed.error().code != ENOENT) failures.push_back(platform::display_path(path));
  }
  return failures;
}

}  // namespace murmia::history
