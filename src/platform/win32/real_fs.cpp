// The Windows side of the file system: RealFs over the wide-character Win32 file calls. Open files are C runtime
// descriptors over Win32 handles, opened with every share mode so that, as on POSIX, a file that is open can still
// be renamed or removed. Replacing a file is a rename with POSIX semantics, so a target open elsewhere is replaced
// too; where that is refused, MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, and ReplaceFileW
// when that finds the target open. Names given as text are UTF-8 (path_of_name), never the C runtime's code page.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/private_files.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {

IoError io_error_from_errno(int code) {
  return IoError{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

std::string display_path(const std::filesystem::path& path) { return win32::to_utf8(path.native()); }

Path path_of_name(std::string_view name) { return Path(win32::to_wide(name)); }

std::string path_text(const Path& path) { return win32::to_utf8(path.native()); }

std::string generic_path_text(const Path& path) { return win32::to_utf8(path.generic_wstring()); }

namespace {

using win32::io_error_from_win32;
using win32::last_win32_error;

std::unexpected<IoError> win32_failure() { return std::unexpected(last_win32_error()); }

std::unexpected<IoError> crt_failure() { return std::unexpected(io_error_from_errno(errno)); }

std::unexpected<IoError> from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return std::unexpected(io_error_from_win32(static_cast<DWORD>(ec.value())));
  return std::unexpected(io_error_from_errno(ec.value()));
}

std::filesystem::file_time_type time_of(const FILETIME& ft) {
  // FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const std::int64_t since_unix = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_unix * 100));
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch));
}

FileType type_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return FileType::symlink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::other;
  return FileType::regular;
}

Metadata metadata_of_handle_info(const BY_HANDLE_FILE_INFORMATION& info, DWORD reparse_tag) {
  Metadata m;
  m.type = type_of(info.dwFileAttributes, reparse_tag);
  m.size = m.type == FileType::directory
               ? 0
               : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  m.modified = time_of(info.ftLastWriteTime);
  return m;
}

DWORD reparse_tag_of(const Path& path) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(path.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file.fd())); }

}  // namespace

std::expected<std::uint64_t, IoError> File::seek(std::int64_t offset, int whence) {
  const __int64 at = ::_lseeki64(fd_, offset, whence);
  if (at < 0) return crt_failure();
  return static_cast<std::uint64_t>(at);
}

std::expected<Metadata, IoError> File::metadata() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(*this), &info)) return win32_failure();
  return metadata_of_handle_info(info, 0);
}

std::expected<Metadata, IoError> RealFs::metadata(const Path& path, Follow follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
  if (follow == Follow::no) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_failure();
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(io_error_from_win32(error));
  DWORD tag = 0;
  if (follow == Follow::no && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) tag = reparse_tag_of(path);
  return metadata_of_handle_info(info, tag);
}

std::expected<File, IoError> RealFs::open(const Path& path, const OpenMode& mode) {
  DWORD access = 0;
  if (mode.read) access |= GENERIC_READ;
  if (mode.write) access |= GENERIC_WRITE;
  if (mode.append) access |= FILE_APPEND_DATA;
  if (access == 0) access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (mode.create_new) {
    disposition = CREATE_NEW;
  } else if (mode.create && mode.truncate) {
    disposition = CREATE_ALWAYS;
  } else if (mode.create) {
    disposition = OPEN_ALWAYS;
  } else if (mode.truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (mode.nofollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_failure();
  if (mode.nofollow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      return std::unexpected(io_error_from_errno(ELOOP));
    }
  }
  int crt_flags = _O_BINARY | _O_NOINHERIT;
  if (mode.append) crt_flags |= _O_APPEND;
  if (!(access & (GENERIC_WRITE | FILE_APPEND_DATA))) crt_flags |= _O_RDONLY;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
  if (fd < 0) {
    CloseHandle(h);
    return std::unexpected(io_error_from_errno(EMFILE));
  }
  return File(this, fd, path);
}

std::expected<void, IoError> RealFs::create_dir_all(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return from_error_code(ec);
  return {};
}

namespace {

// A rename with POSIX semantics (Windows 10 1607 and later, NTFS): the target is replaced even while another
// process holds it open with every share mode, as a reader of the settings file or the journal does.
bool rename_replacing_open_target(const Path& from, const Path& to) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::error_code ec;
  const std::wstring target = std::filesystem::absolute(to, ec).native();
  if (ec) {
    CloseHandle(h);
    return false;
  }
  const std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(WCHAR);
  std::vector<std::byte> buffer(bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
  // FileRenameInfoEx, which these headers declare only for a newer _WIN32_WINNT.
  constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const BOOL ok = SetFileInformationByHandle(h, rename_info_ex, info, static_cast<DWORD>(bytes));
  CloseHandle(h);
  return ok != FALSE;
}

}  // namespace

std::expected<void, IoError> RealFs::rename(const Path& from, const Path& to) {
  if (rename_replacing_open_target(from, to)) return {};
  // A system or file system without POSIX renames: the classic replacement, which fails while the target is open.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD error = GetLastError();
  // A target file that another handle holds open (with delete sharing, as every open of this program does) is
  // still replaced by ReplaceFileW: it moves the old file out of the name before the new one takes it.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    const DWORD from_attributes = GetFileAttributesW(from.c_str());
    const DWORD to_attributes = GetFileAttributesW(to.c_str());
    if (from_attributes != INVALID_FILE_ATTRIBUTES && to_attributes != INVALID_FILE_ATTRIBUTES &&
        !(from_attributes & FILE_ATTRIBUTE_DIRECTORY) && !(to_attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      return {};
    }
  }
  return std::unexpected(io_error_from_win32(error));
}

std::expected<void, IoError> RealFs::remove_file(const Path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(io_error_from_win32(error));
  }
  return {};
}

std::expected<void, IoError> RealFs::remove_dir(const Path& path) {
  if (!RemoveDirectoryW(path.c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(io_error_from_win32(error));
  }
  return {};
}

std::expected<std::uint64_t, IoError> RealFs::copy(const Path& from, const Path& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return win32_failure();
  auto m = metadata(to, Follow::yes);
  if (!m) return std::unexpected(m.error());
  return m->size;
}

std::expected<void, IoError> RealFs::sync_dir(const Path& path) {
  // A folder that is gone is an error, as on POSIX.
  const Path folder = path.empty() ? Path(".") : path;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win32_failure();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(io_error_from_errno(ENOTDIR));
  // The rename with POSIX semantics is not written through, so the folder's entries are flushed through a handle
  // of the folder itself (NTFS flushes them for a handle with write access). Where the folder cannot be opened
  // so, or the file system has no such flush, the rename's own write-through (MOVEFILE_WRITE_THROUGH, the
  // fallback rename) is what there is.
  HANDLE h = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return {};
    return std::unexpected(io_error_from_win32(error));
  }
  const BOOL flushed = FlushFileBuffers(h);
  const DWORD error = flushed ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (flushed || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_ACCESS_DENIED ||
      error == ERROR_INVALID_PARAMETER) {
    return {};
  }
  return std::unexpected(io_error_from_win32(error));
}

std::expected<std::vector<DirEntry>, IoError> RealFs::read_dir(const Path& path) {
  const Path pattern = path / L"*";
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An empty folder has no entry at all, not even "." on some file systems.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) {
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    if (error == ERROR_DIRECTORY) return std::unexpected(io_error_from_errno(ENOTDIR));
    return std::unexpected(io_error_from_win32(error));
  }
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    DirEntry entry{win32::to_utf8(name), type_of(data.dwFileAttributes, tag), 0};
    if (entry.type == FileType::regular) {
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    out.push_back(std::move(entry));
  } while (FindNextFileW(h, &data));
  const DWORD error = GetLastError();
  FindClose(h);
  if (error != ERROR_NO_MORE_FILES) return std::unexpected(io_error_from_win32(error));
  return out;
}

std::expected<Path, IoError> RealFs::canonicalize(const Path& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_failure();
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  }
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (n == 0) return std::unexpected(io_error_from_win32(error));
  buffer.resize(n);
  // The answer carries the long-path prefix; the plain drive form is what every other call gives.
  if (buffer.starts_with(L"\\\\?\\UNC\\")) {
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.starts_with(L"\\\\?\\")) {
    buffer = buffer.substr(4);
  }
  return Path(buffer);
}

std::expected<std::size_t, IoError> RealFs::file_write(File& file, std::span<const std::byte> data) {
  const unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(data.size(), INT_MAX));
  const int n = ::_write(file.fd(), data.data(), chunk);
  if (n < 0) return crt_failure();
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> RealFs::file_read(File& file, std::span<std::byte> out) {
  const unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(out.size(), INT_MAX));
  const int n = ::_read(file.fd(), out.data(), chunk);
  if (n < 0) return crt_failure();
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> RealFs::file_sync(File& file) {
  if (!FlushFileBuffers(handle_of(file))) return win32_failure();
  return {};
}

std::expected<void, IoError> RealFs::file_set_len(File& file, std::uint64_t size) {
  if (const errno_t rc = ::_chsize_s(file.fd(), static_cast<__int64>(size)); rc != 0) {
    return std::unexpected(io_error_from_errno(rc));
  }
  return {};
}

std::expected<void, IoError> RealFs::file_close(File& file) {
  if (::_close(file.fd()) != 0) return crt_failure();
  return {};
}

std::expected<std::filesystem::path, IoError> create_private_temp_folder(std::string_view prefix) {
  // The user's temporary folder is the user's own; a folder made in it inherits that.
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError{0, ec.message()});
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::byte random[6];
    if (auto filled = fill_random(random); !filled) return std::unexpected(filled.error());
    std::string name(prefix);
    for (std::byte b : random) name += letters[std::to_integer<unsigned>(b) % letters.size()];
    const std::filesystem::path folder = base / win32::to_wide(name);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return win32_failure();
  }
  return std::unexpected(io_error_from_errno(EEXIST));
}

std::expected<void, IoError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_failure();
  std::size_t written = 0;
  while (written < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    if (!WriteFile(h, bytes.data() + written, chunk, &n, nullptr) || n == 0) {
      const IoError error = last_win32_error();
      CloseHandle(h);
      return std::unexpected(error);
    }
    written += n;
  }
  if (!FlushFileBuffers(h)) {
    const IoError error = last_win32_error();
    CloseHandle(h);
    return std::unexpected(error);
  }
  if (!CloseHandle(h)) return win32_failure();
  return {};
}

}  // namespace murmia::platform
