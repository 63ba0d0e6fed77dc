// How stored audio names map to files. Rows hold bare file names inside the audio folder; anything else is
// refused, with the Windows path rules applied on every system so a row accepted here is accepted everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace murmia::history {

// The audio folder joined with `stored` when it is exactly one normal path component; none for a drive or UNC
// prefix, a root or separator ("\" or "/"), "." or "..", or an empty text.
std::optional<std::filesystem::path> resolve_audio_file(const std::filesystem::path& audio_dir,
                                                        std::string_view stored);
// Whether `resolve_audio_file` gives a path for `stored`, without building it.
bool is_audio_file_name(std::string_view stored);

// The canonical lower-case hyphenated form of a UUID written in any of its text forms: 32 hex digits, the
// hyphenated 8-4-4-4-12 form alone, in braces, or as "urn:uuid:..." (hex digits of either case).
std::optional<std::string> canonical_uuid_text(std::string_view text);

// Removes the recording's eight derived audio files and its staged copies (".murmia-delete-pending-") from
// `audio_dir`; changes no database row. An id that is no UUID removes nothing. Names are built from the id's
// canonical form, the one the program writes files under. Failures are collected and joined with "; ".
// Removes one audio file of a cancelled or deleted recording; a missing file is no failure. Any other failure is
// logged and adds "<path>: <system error text>" to `failures`.
void remove_cancelled_audio_file(const std::filesystem::path& path, std::vector<std::string>& failures);

Result<void> remove_recording_audio(const std::filesystem::path& audio_dir, std::string_view recording_id);

// Every file name the comparison writes begins with it.
inline constexpr std::string_view compare_clip_prefix = "model-compare.";

// Deletes the entries directly inside `folder` whose name (as lossy UTF-8, compared byte for byte) begins with
// "model-compare.", by their raw names, and goes on after every failure. Answers what could not be done, in
// listing order: the folder's path when it cannot be listed (a missing folder is nothing to do and is not
// created), or the full path of each entry that could not be deleted (a folder among them: it is never
// removed). An entry that vanished after the listing counts as deleted. Blocking; takes no lock, logs nothing.
std::vector<std::string> remove_compare_audio(const std::filesystem::path& folder);

}  // namespace murmia::history
