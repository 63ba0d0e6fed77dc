// The Linux side of the file system: errno texts and RealFs over POSIX calls.
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/private_files.h"
#include "platform/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace murmia::platform {

// Uses the pointer strerror_r returns, not buf, because the GNU variant may answer with a static
// string and leave buf untouched. Code 2 becomes "No such file or directory (os error 2)".
IoError io_error_from_errno(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return IoError{code, std::string(msg) + " (os error " + std::to_string(code) + ")"};
}
std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

Path path_of_name(std::string_view name) { return Path(std::string(name)); }

std::string path_text(const Path& path) { return path.native(); }

std::string generic_path_text(const Path& path) { return path.generic_string(); }

namespace {

std::unexpected<IoError> errno_failure() { return std::unexpected(io_error_from_errno(errno)); }

// Sockets, pipes and devices come out as other. A symlink shows up here only when the stat did not
// follow links, as with lstat.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

Metadata metadata_of(const struct stat& st) {
  Metadata m;
  m.type = type_of(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are added first and then cut to the system clock's tick, so the
  // fraction survives: 10 s and 500000000 ns give 10.5 s.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  m.modified = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch));
  return m;
}

}  // namespace

// Answers the new absolute position, so an offset of 0 with SEEK_CUR reads the current one without
// moving it.
std::expected<std::uint64_t, IoError> File::seek(std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) return errno_failure();
  return static_cast<std::uint64_t>(at);
}

// Asks the descriptor, not the path, so the answer still describes this file after it was renamed
// or unlinked.
std::expected<Metadata, IoError> File::metadata() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno_failure();
  return metadata_of(st);
}
// ---- RealFs

std::expected<Metadata, IoError> RealFs::metadata(const Path& path, Follow follow) {
  struct stat st;
  // With Follow::yes a dangling link fails with ENOENT; otherwise the link itself is described.
  const int rc = follow == Follow::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return errno_failure();
  return metadata_of(st);
}

std::expected<File, IoError> RealFs::open(const Path& path, const OpenMode& mode) {
  // Close-on-exec keeps these descriptors out of the new run when replace_process calls execv.
  int flags = O_CLOEXEC;
  // Append counts as writing, so read with append needs O_RDWR even when write is not set.
  if (mode.read && (mode.write || mode.append)) {
    flags |= O_RDWR;
  } else if (mode.write || mode.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (mode.create) flags |= O_CREAT;
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link.
  if (mode.create_new) flags |= O_CREAT | O_EXCL;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.append) flags |= O_APPEND;
  if (mode.nofollow) flags |= O_NOFOLLOW;
  if (mode.nonblock) flags |= O_NONBLOCK;
  // Matters only for a file this call creates, and the umask still trims it: with umask 022 a
  // shared file ends as 0644, a private one as 0600.
  const mode_t created_mode = mode.shared ? 0666 : 0600;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, created_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_failure();
  return File(this, fd, path);
}

std::expected<void, IoError> RealFs::create_dir_all(const Path& path) {
  // From the outermost missing folder inwards, each made 0700; one that appears meanwhile is no failure.
  std::vector<Path> missing;
  // Climbs until a folder exists. For a/b/c with only a present, missing holds a/b/c and a/b, and
  // the reverse loop makes a/b first. A relative path ends when its parent becomes empty.
  for (Path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
      break;
    }
    // Only a missing entry may be created; a refused access or a file in the middle of the path
    // ends the call here.
    if (errno != ENOENT) return errno_failure();
    missing.push_back(p);
    // The root is its own parent, so without this the climb would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST also covers a trailing slash: a/b/ puts both a/b/ and a/b into the list, and the
    // second mkdir finds the folder made.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno_failure();
  }
  // The tolerated EEXIST may have come from a plain file, so the result is checked once more. An
  // empty path skips both loops and fails here with ENOENT.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno_failure();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
  return {};
}

// An existing file at the target is replaced in one step. Moving to another file system fails with
// EXDEV, as nothing is copied.
std::expected<void, IoError> RealFs::rename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return {};
}

// A file that is already gone counts as removed, so the call can be repeated.
std::expected<void, IoError> RealFs::remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_failure();
  return {};
}

// Takes only an empty folder, and one that is missing already counts as success.
std::expected<void, IoError> RealFs::remove_dir(const Path& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errno_failure();
  return {};
}

// The size comes from a second look at the target after the copy, so a failure of that look fails
// the call although the copy is in place.
std::expected<std::uint64_t, IoError> RealFs::copy(const Path& from, const Path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  auto m = metadata(to, Follow::yes);
  if (!m) return std::unexpected(m.error());
  return m->size;
}

std::expected<void, IoError> RealFs::sync_dir(const Path& path) {
  // An empty path means the current folder, which is what parent_path() gives for a bare file
  // name.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_failure();
  const int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error_from_errno(saved));
  return {};
}

// Entries come in the order the system lists them, unsorted. A failure partway drops what was
// gathered.
std::expected<std::vector<DirEntry>, IoError> RealFs::read_dir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno_failure();
  std::vector<DirEntry> out;
  const int fd = ::dirfd(dir);
  for (;;) {
    // readdir tells its own failure only through errno, which a look at an entry that vanished meanwhile sets.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry& entry = out.emplace_back(DirEntry{std::string(name), FileType::other, 0});
    // The listing's own type spares a look at everything but regular files, whose size takes one anyway; the look
    // is relative to the open folder, so no path is built.
    switch (e->d_type) {
      case DT_DIR:
        entry.type = FileType::directory;
        continue;
      case DT_LNK:
        entry.type = FileType::symlink;
        continue;
      case DT_REG:
      // Some file systems do not report a type in the listing, so the type has to come from
      // fstatat as well.
      case DT_UNKNOWN:
        break;
      default:
        continue;
    }
    struct stat st;
    // An entry that vanished since it was listed stays in the result as other with size 0.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = type_of(st.st_mode);
      if (entry.type == FileType::regular) entry.size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  // Zero here means the listing reached its end; it is read before closedir can change it.
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) return std::unexpected(io_error_from_errno(saved));
  return out;
}

// Every part of the path must exist. The buffer comes from malloc inside realpath, hence the free.
std::expected<Path, IoError> RealFs::canonicalize(const Path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return errno_failure();
  Path out(resolved);
  std::free(resolved);
  return out;
}

// One write call, which may take fewer bytes than given; the caller has to go on from the returned
// count. An interrupted call comes back as an error.
std::expected<std::size_t, IoError> RealFs::file_write(File& file, std::span<const std::byte> data) {
  const ssize_t n = ::write(file.fd(), data.data(), data.size());
  if (n < 0) return errno_failure();
  return static_cast<std::size_t>(n);
}

// A count of 0 for a non-empty buffer means the end of the file.
std::expected<std::size_t, IoError> RealFs::file_read(File& file, std::span<std::byte> out) {
  const ssize_t n = ::read(file.fd(), out.data(), out.size());
  if (n < 0) return errno_failure();
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> RealFs::file_sync(File& file) {
  if (::fsync(file.fd()) != 0) return errno_failure();
  return {};
}

// Growing the file fills the new part with zeros; the file position does not move.
std::expected<void, IoError> RealFs::file_set_len(File& file, std::uint64_t size) {
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) return errno_failure();
  return {};
}

std::expected<void, IoError> RealFs::file_close(File& file) {
  // On Linux the descriptor is released even when close reports EINTR, so this counts as closed; a
  // second close could hit a descriptor another thread has just got.
  if (::close(file.fd()) != 0 && errno != EINTR) return errno_failure();
  return {};
}

std::expected<std::filesystem::path, IoError> create_private_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError{0, ec.message()});
  // mkdtemp overwrites the six X in place and makes the folder with mode 0700, so the pattern must
  // be a writable string and holds the final path afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(io_error_from_errno(errno));
  return std::filesystem::path(pattern);
}

std::expected<void, IoError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL refuses a name that already exists, and 0700 lets the owner run the file as well.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so EIO stands in for it; treating it as progress
      // would loop forever.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(io_error_from_errno(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace murmia::platform
