// The file dialogs on Windows: the system's common item dialogs (IFileOpenDialog, IFileSaveDialog), shown on the
// calling thread (a thread of the blocking pool) with COM for the call. Only a location in the file system is
// usable; a cancel answers nothing chosen. While a test has scripted the dialogs (platform/testing/dialog_probe.h),
// the scripted answer is taken and none is shown.
#include "platform/dialogs.h"

#include <windows.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "platform/detail/dialog_script.h"
#include "platform/log.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {
namespace {

constexpr std::string_view dialogs_log_target = "murmia::dialogs";

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// The filters as the dialog takes them: "Name" and "*.a;*.b"; the texts outlive the call.
struct Filters {
  std::vector<std::wstring> names;
  std::vector<std::wstring> patterns;
  std::vector<COMDLG_FILTERSPEC> types;
  explicit Filters(std::span<const FileFilter> filters) {
    for (const auto& filter : filters) {
      std::wstring pattern;
      for (const auto& ext : filter.extensions) {
        if (!pattern.empty()) pattern += L';';
        pattern += L"*." + win32::to_wide(ext);
      }
      if (pattern.empty()) pattern = L"*.*";
      names.push_back(win32::to_wide(filter.name));
      patterns.push_back(std::move(pattern));
    }
    for (std::size_t i = 0; i < names.size(); ++i) types.push_back({names[i].c_str(), patterns[i].c_str()});
  }
};

void log_failure(std::string_view what, HRESULT hr) {
  log::warn(dialogs_log_target, "file dialog failed",
            {{"step", what}, {"error", win32::io_error_from_win32(static_cast<unsigned long>(hr)).text}});
}

std::optional<FileLocation> show(bool save, std::span<const FileFilter> filters, const std::string& default_name) {
  if (auto answer = detail::scripted_dialog(save, filters, default_name)) return std::move(*answer);
  ComScope com;
  Com<IFileDialog> dialog;
  HRESULT hr = save ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                       reinterpret_cast<void**>(dialog.put()))
                    : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                       reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) {
    log_failure("create", hr);
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  options |= save ? FOS_OVERWRITEPROMPT : FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST;
  dialog->SetOptions(options);
  Filters file_types(filters);
  if (!file_types.types.empty()) {
    dialog->SetFileTypes(static_cast<UINT>(file_types.types.size()), file_types.types.data());
  }
  if (save) {
    if (!default_name.empty()) dialog->SetFileName(win32::to_wide(default_name).c_str());
    if (!filters.empty() && !filters.front().extensions.empty()) {
      dialog->SetDefaultExtension(win32::to_wide(filters.front().extensions.front()).c_str());
    }
  }
  // Owned by the main window, so the dialog stays in front of the page that asked for it.
  hr = dialog->Show(win32::adopted_main_window());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
  if (FAILED(hr)) {
    log_failure("show", hr);
    return std::nullopt;
  }
  Com<IShellItem> item;
  if (FAILED(hr = dialog->GetResult(item.put()))) {
    log_failure("result", hr);
    return std::nullopt;
  }
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) {
    return FileLocation::unusable("the chosen location is not a local file path");
  }
  Path chosen{std::wstring(path)};
  CoTaskMemFree(path);
  return FileLocation::path(std::move(chosen));
}

}  // namespace

std::optional<FileLocation> pick_file(std::span<const FileFilter> filters) { return show(false, filters, {}); }

std::optional<FileLocation> save_file(std::span<const FileFilter> filters, std::string default_name) {
  return show(true, filters, default_name);
}

}  // namespace murmia::platform
