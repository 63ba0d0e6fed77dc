// The served file over a Windows handle: FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it
// points to, so a link is seen and refused; GetFinalPathNameByHandleW tells where the handle really is. The file
// is shared for reading, writing and deletion, so serving it never stops the program replacing or removing it.
#include "platform/served_file.h"

#include <windows.h>

#include <string>

namespace murmia::platform {

namespace {

class Win32ServedFile final : public ServedFile {
 public:
  Win32ServedFile(HANDLE handle, std::uint64_t size) : handle_(handle), size_(size) {}
  Win32ServedFile(const Win32ServedFile&) = delete;
  Win32ServedFile& operator=(const Win32ServedFile&) = delete;
  ~Win32ServedFile() override { CloseHandle(handle_); }

  std::uint64_t size() const override { return size_; }
  std::optional<std::filesystem::path> real_path() const override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
      DWORD n = GetFinalPathNameByHandleW(handle_, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return std::nullopt;
      if (n < buffer.size()) {
        buffer.resize(n);
        // The answer carries the long-path prefix; the paths the host compares it with do not.
        std::wstring_view view = buffer;
        if (view.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + std::wstring(view.substr(8)));
        if (view.starts_with(L"\\\\?\\")) view.remove_prefix(4);
        return std::filesystem::path(std::wstring(view));
      }
      buffer.assign(n, L'\0');
    }
    return std::nullopt;
  }
  std::int64_t read_at(std::uint64_t offset, char* data, std::size_t length) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD got = 0;
    if (!ReadFile(handle_, data, want, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<std::int64_t>(got);
  }

 private:
  HANDLE handle_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ServedFile> ServedFile::open(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  bool regular = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                 (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                          FILE_ATTRIBUTE_DEVICE)) == 0 &&
                 GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size);
  if (!regular) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<Win32ServedFile>(handle, static_cast<std::uint64_t>(size.QuadPart));
}

}  // namespace murmia::platform
