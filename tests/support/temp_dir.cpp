#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace murmia::testing {

TempDir::TempDir(const std::string& prefix) {
  // A new name of six random characters, as mkdtemp makes; create_directory tells whether the folder is new.
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + "-";
    {
      std::lock_guard lock(mutex);
      for (int i = 0; i < 6; ++i) name += letters[random() % letters.size()];
    }
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      return;
    }
    if (ec) throw std::runtime_error("could not create a temporary folder: " + ec.message());
  }
  throw std::runtime_error("could not create a temporary folder: every name tried was taken");
}

namespace {

// Removes a tree by visiting each entry once, links not followed. The library's remove_all can go round for ever on
// Windows while something still holds a file inside (the entry, pending deletion, is listed again on every pass), so
// a held file leaves its folder behind rather than hanging the test.
void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    std::vector<std::filesystem::path> children;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) remove_tree(child);
  }
  std::filesystem::remove(path, ec);
}

}  // namespace

TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace murmia::testing
