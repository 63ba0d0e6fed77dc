// Every file operation of the program goes through sys_fs(), so tests can make any step fail (CI runs as root,
// where permission tricks do not fail). SQLite does its own I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace murmia::platform {

using Path = std::filesystem::path;

enum class FileType : std::uint8_t { regular, directory, symlink, other };
enum class Follow : std::uint8_t { yes, no };

struct Metadata {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
};

struct OpenMode {
  bool read = false;
  bool write = false;
  bool create = false;      // create when missing
  bool create_new = false;  // fail when it exists (O_EXCL)
  bool truncate = false;
  bool append = false;
  bool nofollow = false;
  bool nonblock = false;
  // A file created by this open is the user's alone (0600 on Linux): everything the program keeps in its data
  // folder. `shared` gives the usual mode instead, for a file the user places in a folder of their own.
  bool shared = false;
};

struct DirEntry {
  std::string name;                 // the raw bytes of the name (deletion uses these)
  FileType type = FileType::other;  // the entry itself (a link is a symlink)
  std::uint64_t size = 0;           // a regular file's size from the same look; 0 for every other type
};

class Fs;

// An open file; closed when dropped.
class File {
 public:
  File() = default;
  File(Fs* fs, int fd, Path path) : fs_(fs), fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Writes every byte: partial writes continue, EINTR is retried, a write of 0 bytes is an error.
  std::expected<void, IoError> write_all(std::span<const std::byte> data);
  std::expected<void, IoError> write_all(std::string_view data);
  // Reads up to out.size() bytes; 0 at the end.
  std::expected<std::size_t, IoError> read(std::span<std::byte> out);
  std::expected<void, IoError> sync_all();
  std::expected<void, IoError> set_len(std::uint64_t size);
  std::expected<std::uint64_t, IoError> seek(std::int64_t offset, int whence);
  std::expected<Metadata, IoError> metadata();
  std::expected<void, IoError> close();

  int fd() const { return fd_; }
  const Path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  Fs* fs_ = nullptr;
  int fd_ = -1;
  Path path_;
};

enum class FsOp : std::uint8_t {
  metadata,
  open,
  create_dir_all,
  rename,
  remove_file,
  remove_dir,
  copy,
  sync_dir,
  read_dir,
  canonicalize,
  write,
  read,
  sync,
  set_len,
  close,
};
std::string_view fs_op_name(FsOp op);

class Fs {
 public:
  virtual ~Fs() = default;
  virtual std::expected<Metadata, IoError> metadata(const Path& path, Follow follow) = 0;
  virtual std::expected<File, IoError> open(const Path& path, const OpenMode& mode) = 0;
  // The folders it creates are the user's alone (0700 on Linux); folders already there keep their mode.
  virtual std::expected<void, IoError> create_dir_all(const Path& path) = 0;
  // Replaces `to` when it exists.
  virtual std::expected<void, IoError> rename(const Path& from, const Path& to) = 0;
  // "Not found" counts as done.
  virtual std::expected<void, IoError> remove_file(const Path& path) = 0;
  virtual std::expected<void, IoError> remove_dir(const Path& path) = 0;
  virtual std::expected<std::uint64_t, IoError> copy(const Path& from, const Path& to) = 0;
  // Flushes a folder's entries, so a rename inside it survives a crash.
  virtual std::expected<void, IoError> sync_dir(const Path& path) = 0;
  virtual std::expected<std::vector<DirEntry>, IoError> read_dir(const Path& path) = 0;
  virtual std::expected<Path, IoError> canonicalize(const Path& path) = 0;

  // Operations on open files; File forwards here so a decorator sees them.
  virtual std::expected<std::size_t, IoError> file_write(File& file, std::span<const std::byte> data) = 0;
  virtual std::expected<std::size_t, IoError> file_read(File& file, std::span<std::byte> out) = 0;
  virtual std::expected<void, IoError> file_sync(File& file) = 0;
  virtual std::expected<void, IoError> file_set_len(File& file, std::uint64_t size) = 0;
  virtual std::expected<void, IoError> file_close(File& file) = 0;

  // Helpers over the operations above.
  bool exists(const Path& path);
  bool is_regular_file(const Path& path);  // lstat: a symlink is not a regular file
  // Reads at most `limit` bytes; `truncated` tells whether the file held more.
  std::expected<std::string, IoError> read_at_most(const Path& path, std::size_t limit, bool* truncated = nullptr);
  std::expected<std::string, IoError> read_to_string(const Path& path);
};

// The POSIX file system.
class RealFs : public Fs {
 public:
  std::expected<Metadata, IoError> metadata(const Path& path, Follow follow) override;
  std::expected<File, IoError> open(const Path& path, const OpenMode& mode) override;
  std::expected<void, IoError> create_dir_all(const Path& path) override;
  std::expected<void, IoError> rename(const Path& from, const Path& to) override;
  std::expected<void, IoError> remove_file(const Path& path) override;
  std::expected<void, IoError> remove_dir(const Path& path) override;
  std::expected<std::uint64_t, IoError> copy(const Path& from, const Path& to) override;
  std::expected<void, IoError> sync_dir(const Path& path) override;
  std::expected<std::vector<DirEntry>, IoError> read_dir(const Path& path) override;
  std::expected<Path, IoError> canonicalize(const Path& path) override;
  std::expected<std::size_t, IoError> file_write(File& file, std::span<const std::byte> data) override;
  std::expected<std::size_t, IoError> file_read(File& file, std::span<std::byte> out) override;
  std::expected<void, IoError> file_sync(File& file) override;
  std::expected<void, IoError> file_set_len(File& file, std::uint64_t size) override;
  std::expected<void, IoError> file_close(File& file) override;

 protected:
  friend class File;
};

// The file system installed for this process (the real one unless a test installed another).
Fs& sys_fs();
// Installs `fs` for the process; a null pointer puts the real one back. Installed objects live until exit.
void install_fs(std::shared_ptr<Fs> fs);

// Writes `bytes` to `temporary`, flushes it, renames it onto `target` and flushes the folder. On a failure up to
// the rename the temporary file is removed and `target` keeps its old content. Once the rename has happened the
// new content is in place, so a failed folder flush is not a failed write: it only weakens crash safety and is
// handed back through `folder_flush_failure` for the caller to log.
//
// `Temporary::create_new` is for a temporary in a folder the program does not own (one the user chose): it is
// created only when no file of that name exists and never through a symbolic link, so nothing already there is
// truncated or written through; a name that is taken fails the write and is left alone. Such a file gets the
// usual mode of the user's files; every other one is the user's alone.
enum class Temporary : std::uint8_t { truncate, create_new };
std::expected<void, IoError> write_file_atomically(const Path& target, const Path& temporary, std::string_view bytes,
                                                   std::optional<IoError>* folder_flush_failure = nullptr,
                                                   Temporary temporary_mode = Temporary::truncate);

}  // namespace murmia::platform
