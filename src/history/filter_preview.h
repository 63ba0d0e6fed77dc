// The files of one rendered filter preview and the guard that removes them. A preview's four file names carry a
// UUID, so the orphan clean-up can tell a generated preview (always removable unless protected) from the filter
// sample's own fixed files. The guard is shared by the preview's users; the context lists weak references to the
// live guards so that retention spares their files while any user still holds one.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/uuid.h"

namespace murmia::history {

// Where the cleanup of recordings' audio and of generated filter previews logs.
inline constexpr std::string_view retention_log_target = "murmia_lib::history::retention";

// "filter-preview-<uuid>-original.wav", "filter-preview-<uuid>.wav", then the two ".wav.tmp" forms, in this order;
// the UUID in its lower-case hyphenated form.
std::array<std::string, 4> format_filter_preview_names(const Uuid& id);

// True for a name of the four forms above, with the UUID written in any of its text forms (hyphenated, 32 plain
// hex digits, braced or "urn:uuid:"; either case).
bool is_generated_filter_preview_name(std::string_view name);

class GeneratedFilterPreview;

// Removes the guard's four files from its audio folder, unless that folder no longer canonicalises to the path
// the guard saw at creation (a folder swapped for a link elsewhere keeps its files; the orphan clean-up has them
// then). A missing file is fine; other failures are logged and the next name is tried. Takes no lock.
void cleanup_generated_filter_preview(const GeneratedFilterPreview& preview);

class GeneratedFilterPreview {
 public:
  // Canonicalises `audio_dir` now; StorageFailed when that fails.
  static Result<std::shared_ptr<GeneratedFilterPreview>> create(const std::filesystem::path& audio_dir, Uuid id);
  GeneratedFilterPreview(std::filesystem::path canonical_audio_dir, Uuid id)
      : audio_dir_(std::move(canonical_audio_dir)), id_(id) {}
  GeneratedFilterPreview(const GeneratedFilterPreview&) = delete;
  GeneratedFilterPreview& operator=(const GeneratedFilterPreview&) = delete;
  // The last user letting go removes the files.
  ~GeneratedFilterPreview() { cleanup_generated_filter_preview(*this); }

  const std::filesystem::path& audio_dir() const { return audio_dir_; }
  const Uuid& id() const { return id_; }
  std::array<std::string, 4> names() const { return format_filter_preview_names(id_); }
  // The full path of one of `names()`.
  std::filesystem::path path_of(std::string_view name) const { return audio_dir_ / std::string(name); }

 private:
  std::filesystem::path audio_dir_;
  Uuid id_;
};

}  // namespace murmia::history
