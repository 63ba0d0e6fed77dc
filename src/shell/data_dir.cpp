#include "shell/data_dir.h"

#include "platform/fs.h"
#include "platform/os.h"
#include "platform/path_text.h"

namespace murmia::shell {

Result<std::filesystem::path> resolve_base_dir() {
  // The environment's text is UTF-8; on Windows a path made from a std::string would read it in the ANSI code page.
  if (auto appdata = platform::env("APPDATA")) return platform::path_of_name(*appdata);
  auto own = platform::app_data_dir(legacy_data_folder_name);
  if (!own) return std::unexpected(storage_failed(own.error()));
  std::filesystem::path parent = own->parent_path();
  if (parent.empty() || parent == *own) return std::unexpected(storage_failed("app data parent"));
  return parent;
}

Result<std::filesystem::path> resolve_data_dir() {
  auto base = resolve_base_dir();
  if (!base) return std::unexpected(base.error());
  const std::filesystem::path current = *base / data_folder_name;
  const std::filesystem::path legacy = *base / legacy_data_folder_name;
  platform::Fs& fs = platform::sys_fs();
  if (fs.metadata(current, platform::Follow::yes)) return current;
  if (fs.metadata(legacy, platform::Follow::yes)) {
    if (fs.rename(legacy, current)) return current;
    return legacy;
  }
  return current;
}

}  // namespace murmia::shell
