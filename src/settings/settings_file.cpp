#include "settings/settings_file.h"

#include <string>

#include "platform/log.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"

namespace murmia::settings {

platform::Path settings_temp_path(const platform::Path& settings_path) {
  const std::string name = settings_path.filename().string();
  const auto dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) {
    temp_name = name + ".json.tmp";
  } else {
    temp_name = name.substr(0, dot) + ".json.tmp";
  }
  return settings_path.parent_path() / temp_name;
}

Result<void> save_settings_file(const AppSettings& settings, const platform::Path& settings_path) {
  if (auto ok = validate_retry_settings(settings.retry); !ok) return ok;
  if (auto ok = validate_mic_tune(settings.mic_tune); !ok) return ok;

  platform::Fs& fs = platform::sys_fs();
  const platform::Path folder = settings_path.parent_path();
  if (!folder.empty()) {
    if (auto made = fs.create_dir_all(folder); !made) return std::unexpected(storage_failed(made.error().text));
  }
  const platform::Path temporary = settings_temp_path(settings_path);

  std::string text;
  text.reserve(128);
  serialize_app_settings_pretty(settings, text);

  // The temporary file is flushed before the rename: without it a power loss soon after can leave an empty or
  // partial settings file, which the next start would set aside as damaged and replace by defaults.
  std::optional<platform::IoError> flush_failure;
  if (auto w = platform::write_file_atomically(settings_path, temporary, text, &flush_failure); !w) {
    return std::unexpected(storage_failed(w.error().text));
  }
  // The new text is in place and complete; reporting a failed folder flush as a failed save would leave the
  // callers' copy behind the file.
  if (flush_failure) log::warn("murmia_lib::settings", "settings folder flush failed: {}", flush_failure->text);
  return {};
}

}  // namespace murmia::settings
