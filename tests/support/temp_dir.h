// A fresh folder under the system's temporary folder, removed with everything in it when dropped.
#pragma once

#include <filesystem>
#include <string>

namespace murmia::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "murmia-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace murmia::testing
