// The front end compiled into the program: each file one Brotli stream, found by its exact path. The table itself
// is generated at build time from the front end's build output (see cmake/frontend.cmake); this header is its
// shape and the provider the page host reads it through.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmia::ui_config {

struct EmbeddedFile {
  std::string_view path;  // below the build folder, with a leading "/"
  const unsigned char* data;
  std::size_t size;
};

struct EmbeddedPageHashes {
  std::string_view page;
  std::span<const std::string_view> inline_script_hashes;
};

// Everything the generated table holds; it points at constant data of the program.
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;              // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", sorted by text
  std::span<const EmbeddedPageHashes> page_hashes;  // sorted by page
  std::span<const unsigned char> program_icon_png;  // the program icon the default window icon is made from
};

// Defined by the generated source.
EmbeddedAssets embedded_assets();

// The asset provider: exact lookups, decompressed per request.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(EmbeddedAssets assets) : assets_(assets) {}

  // The decompressed file, or none when the exact path is not in the table (or its stream is damaged).
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::vector<std::string> script_hashes() const;
  std::vector<std::string> inline_script_hashes(std::string_view page) const;
  std::span<const unsigned char> program_icon_png() const { return assets_.program_icon_png; }
  // The compressed stream, for size accounting.
  std::optional<std::span<const unsigned char>> stored(std::string_view path) const;

 private:
  const EmbeddedFile* find(std::string_view path) const;
  EmbeddedAssets assets_{};
};

}  // namespace murmia::ui_config
