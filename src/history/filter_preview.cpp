/*
 * Builds and recognises the names of generated filter previews, and deletes a preview's files when
 * its guard is destroyed. The guard keeps the canonical folder path and the UUID; the names are
 * rebuilt from the UUID whenever they are needed. Formatter and recogniser must stay in step,
 * because the cleanup skips a name that the recogniser rejects.
 */
#include "history/filter_preview.h"

#include "history/audio_file.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace murmia::history {

namespace {

constexpr std::string_view preview_prefix = "filter-preview-";

}  // namespace

std::array<std::string, 4> format_filter_preview_names(const Uuid& id) {
  const std::string text = id.to_string();
  return {"filter-preview-" + text + "-original.wav", "filter-preview-" + text + ".wav",
          "filter-preview-" + text + "-original.wav.tmp", "filter-preview-" + text + ".wav.tmp"};
}

bool is_generated_filter_preview_name(std::string_view name) {
  if (name.ends_with(".wav.tmp")) {
    name.remove_suffix(8);
  } else if (name.ends_with(".wav")) {
    name.remove_suffix(4);
  } else {
    return false;
  }
  if (name.size() < preview_prefix.size() || !name.starts_with(preview_prefix)) return false;
  name.remove_prefix(preview_prefix.size());
  constexpr std::string_view original = "-original";
  // The marker goes before the UUID is parsed: "filter-preview-<uuid>-original.wav.tmp" loses 8
  // characters at the end, the 15 of the prefix, then the 9 of "-original", leaving the UUID
  // alone.
  if (name.size() > 8 && name.ends_with(original)) name.remove_suffix(original.size());
  return canonical_uuid_text(name).has_value();
}

Result<std::shared_ptr<GeneratedFilterPreview>> GeneratedFilterPreview::create(const std::filesystem::path& audio_dir,
                                                                               Uuid id) {
  auto canonical = platform::sys_fs().canonicalize(audio_dir);
  if (!canonical) return std::unexpected(storage_failed(canonical.error().text));
  return std::make_shared<GeneratedFilterPreview>(std::move(*canonical), id);
}

void cleanup_generated_filter_preview(const GeneratedFilterPreview& preview) {
  auto& fs = platform::sys_fs();
  // The path is resolved again because the folder may have changed while the guard lived.
  auto now = fs.canonicalize(preview.audio_dir());
  // path equality compares component by component, root name included.
  if (!now || *now != preview.audio_dir()) return;
  for (const auto& name : preview.names()) {
    if (!is_generated_filter_preview_name(name)) continue;
    auto path = resolve_audio_file(preview.audio_dir(), name);
    if (!path) continue;
    // The guard's destructor calls this and cannot return an error, so a failure ends in the log.
    if (auto removed = fs.remove_file(*path); !removed) {
      log::warn(retention_log_target, "Generated filter preview cleanup deferred to orphan maintenance",
                {{"error", removed.error().text}});
    }
  }
}

}  // namespace murmia::history
