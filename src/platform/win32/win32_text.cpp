/*
 * Text is converted by calling the system converter twice, first to measure and then to fill a
 * string of exactly that size. Error codes become an IoError in one place, which pairs the mapped
 * errno with the system's own message converted to UTF-8, and the last-error variant only feeds
 * the calling thread's current code into it.
 */
#include "platform/win32/win32_text.h"

#include <windows.h>

#include <cerrno>

namespace murmia::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  // The system converter treats a length of zero as an error, so empty text is answered before it
  // is asked.
  if (utf8.empty()) return {};
  // The length is passed explicitly, so the view needs no terminator and n counts none: the two
  // bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int errno_of(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

IoError io_error_from_win32(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text, which is why the address of the pointer is passed and LocalFree
  // follows. Without IGNORE_INSERTS, a message holding placeholders such as %1 would need
  // arguments that nobody has here.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer) {
    message = to_utf8(std::wstring_view(buffer, n));
    // System messages end in a line break, which would otherwise split the text before " (os error
    // 2)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (buffer) LocalFree(buffer);
  if (message.empty()) message = "Unknown error";
  return IoError{errno_of(code), message + " (os error " + std::to_string(code) + ")"};
}

// Call this directly after the failed call, since another API call in between may replace the
// thread's error code.
IoError last_win32_error() { return io_error_from_win32(GetLastError()); }

}  // namespace murmia::platform::win32
