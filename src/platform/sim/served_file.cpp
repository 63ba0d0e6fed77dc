// The served file over a POSIX descriptor: O_NOFOLLOW refuses a final link, and /proc tells where the descriptor
// really points.
#include "platform/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace murmia::platform {

namespace {

// Owns the descriptor and closes it once, which is why copying is deleted. The size is the one
// seen at opening and does not follow later changes.
class PosixServedFile final : public ServedFile {
 public:
  PosixServedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  PosixServedFile(const PosixServedFile&) = delete;
  PosixServedFile& operator=(const PosixServedFile&) = delete;
  ~PosixServedFile() override { ::close(fd_); }

  std::uint64_t size() const override { return size_; }
  std::optional<std::filesystem::path> real_path() const override {
    std::error_code ec;
    // Read afresh on each call, so a rename after opening shows up here.
    auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
    if (ec) return std::nullopt;
    return opened;
  }
  std::int64_t read_at(std::uint64_t offset, char* data, std::size_t length) override {
    // pread leaves the descriptor's position alone, so reads do not depend on each other. It may
    // return fewer bytes than asked, 0 at the end and -1 on failure.
    return ::pread(fd_, data, length, static_cast<off_t>(offset));
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ServedFile> ServedFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a pipe without a writer from blocking the open; the fstat below then turns it
  // away, as it does folders and devices.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixServedFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace murmia::platform
