/*
 * Holds the part of file access that does not depend on the system: the File handle, helpers over
 * the Fs operations, the process-wide choice of Fs and the atomic write. A File forwards its work
 * to the Fs pointer it carries, while new work finds its Fs through sys_fs, which falls back to a
 * RealFs when none is installed. Errors come back as IoError values.
 */
#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace murmia::platform {
namespace {

std::mutex fs_mutex;
// Keeps replaced objects alive, since sys_fs hands out bare references without the lock and a File
// holds a raw Fs pointer.
std::vector<std::shared_ptr<Fs>> kept_fs;
std::atomic<Fs*> current_fs{nullptr};

Fs& real_fs() {
  // Never destroyed: a detached thread may still remove a file while the process ends.
  static auto* fs = new RealFs;
  return *fs;
}

}  // namespace

std::string_view fs_op_name(FsOp op) {
  // Indexed by the enum's value, so the names must stay in FsOp's order.
  static constexpr std::string_view names[] = {"metadata",   "open", "create_dir_all", "rename",   "remove_file",
                                               "remove_dir", "copy", "sync_dir",       "read_dir", "canonicalize",
                                               "write",      "read", "sync",           "set_len",  "close"};
  return names[static_cast<std::size_t>(op)];
}

// ---- File

File::File(File&& other) noexcept
    : fs_(std::exchange(other.fs_, nullptr)), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fs_ = std::exchange(other.fs_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

std::expected<void, IoError> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = fs_->file_write(*this, data);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return std::unexpected(n.error());
    }
    // Without this check a write that takes nothing would leave data unchanged and loop forever.
    if (*n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    data = data.subspan(*n);
  }
  return {};
}

std::expected<void, IoError> File::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

std::expected<std::size_t, IoError> File::read(std::span<std::byte> out) {
  for (;;) {
    auto n = fs_->file_read(*this, out);
    if (!n && n.error().code == EINTR) continue;
    return n;
  }
}

std::expected<void, IoError> File::sync_all() { return fs_->file_sync(*this); }
std::expected<void, IoError> File::set_len(std::uint64_t size) { return fs_->file_set_len(*this, size); }

std::expected<void, IoError> File::close() {
  if (fd_ < 0) return {};
  auto r = fs_->file_close(*this);
  // Cleared even when the close failed, so a later close or the destructor does not close the same
  // descriptor again.
  fd_ = -1;
  return r;
}

// ---- helpers

bool Fs::exists(const Path& path) { return metadata(path, Follow::no).has_value(); }

bool Fs::is_regular_file(const Path& path) {
  auto m = metadata(path, Follow::no);
  return m && m->type == FileType::regular;
}

std::expected<std::string, IoError> Fs::read_at_most(const Path& path, std::size_t limit, bool* truncated) {
  auto file = open(path, OpenMode{.read = true});
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::byte buf[65536];
  if (truncated) *truncated = false;
  for (;;) {
    auto n = file->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // out never grows past limit, so this cannot wrap. With a limit of 100000 and full reads of
    // 65536, the second pass has room for 34464, keeps that many and reports truncation. A file of
    // exactly limit bytes is not truncated, because the next read gives 0.
    const std::size_t room = limit - out.size();
    if (*n > room) {
      out.append(reinterpret_cast<const char*>(buf), room);
      if (truncated) *truncated = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

std::expected<std::string, IoError> Fs::read_to_string(const Path& path) {
  return read_at_most(path, std::string().max_size());
}

Fs& sys_fs() {
  Fs* fs = current_fs.load(std::memory_order_acquire);
  return fs ? *fs : real_fs();
}

void install_fs(std::shared_ptr<Fs> fs) {
  std::lock_guard lock(fs_mutex);
  // The pointer is taken before fs is moved into the list below.
  current_fs.store(fs.get(), std::memory_order_release);
  if (fs) kept_fs.push_back(std::move(fs));
}

std::expected<void, IoError> write_file_atomically(const Path& target, const Path& temporary, std::string_view bytes,
                                                   std::optional<IoError>* folder_flush_failure,
                                                   Temporary temporary_mode) {
  Fs& fs = sys_fs();
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    (void)fs.remove_file(temporary);
    return std::unexpected(std::move(e));
  };
  {
    const OpenMode mode = temporary_mode == Temporary::create_new
                              ? OpenMode{.write = true, .create_new = true, .nofollow = true, .shared = true}
                              : OpenMode{.write = true, .create = true, .truncate = true};
    auto file = fs.open(temporary, mode);
    // Returns without fail(): under create_new the open fails when the name is taken, and removing
    // that file would delete one this call did not make.
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write_all(bytes); !w) return fail(w.error());
    if (auto s = file->sync_all(); !s) return fail(s.error());
    // Closed explicitly because the destructor drops the error, and before the rename, so a failed
    // close leaves the target untouched.
    if (auto c = file->close(); !c) return fail(c.error());
  }
  if (auto r = fs.rename(temporary, target); !r) return fail(r.error());
  // A bare file name has an empty parent path, so "notes.txt" syncs the current folder ".".
  const Path folder = target.has_parent_path() ? target.parent_path() : Path(".");
  if (auto synced = fs.sync_dir(folder); !synced && folder_flush_failure) *folder_flush_failure = synced.error();
  return {};
}

}  // namespace murmia::platform
