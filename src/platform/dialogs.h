// The framework's file dialogs: pick one file to open, or choose where to save one. Both are called from the
// blocking pool and wait for the user. On Linux they are zenity's file selection when zenity and a display are
// there; otherwise every dialog answers "cancelled". On Windows they are the system's open and save dialogs.
// Tests script the answers on both systems (platform/testing/dialog_probe.h).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace murmia::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What a dialog answered. A location need not be a file-system path (a portal URI, say); to_path then fails with
// the dialog service's text.
class FileLocation {
 public:
  static FileLocation path(Path path) { return FileLocation(std::move(path), std::nullopt); }
  static FileLocation unusable(std::string text) { return FileLocation({}, std::move(text)); }

  std::expected<Path, std::string> to_path() const {
    if (failure_) return std::unexpected(*failure_);
    return path_;
  }

 private:
  FileLocation(Path path, std::optional<std::string> failure) : path_(std::move(path)), failure_(std::move(failure)) {}
  Path path_;
  std::optional<std::string> failure_;
};

// None when the user cancelled.
std::optional<FileLocation> pick_file(std::span<const FileFilter> filters);
std::optional<FileLocation> save_file(std::span<const FileFilter> filters, std::string default_name);

}  // namespace murmia::platform
