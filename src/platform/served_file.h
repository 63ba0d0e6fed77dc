// A file the page host serves: opened once, for reading, without following a final link, and judged afterwards by
// what was really opened, so a file swapped in after the host's checks is never served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace murmia::platform {

class ServedFile {
 public:
  // The regular file at `path`, or nothing when it is missing, no regular file, or a link.
  static std::unique_ptr<ServedFile> open(const std::filesystem::path& path);
  virtual ~ServedFile() = default;

  virtual std::uint64_t size() const = 0;
  // Where the open file really is (links and short names resolved); nothing when the system cannot say.
  virtual std::optional<std::filesystem::path> real_path() const = 0;
  // Up to `length` bytes from `offset` into `data`: the count read, 0 at the end, below 0 on an error.
  virtual std::int64_t read_at(std::uint64_t offset, char* data, std::size_t length) = 0;
};

}  // namespace murmia::platform
