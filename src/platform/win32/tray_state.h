// What the Windows tray icon holds, shared by tray_icon.cpp and the test desk's tray controls (test_desk_tray.cpp):
// the icon as the backend keeps it, and the messages the shell and the popup menu send its hidden window.
#pragma once

#include <windows.h>
// After windows.h, which these need first.
#include <shellapi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/tray_icon.h"

// The shell's notifications of NOTIFYICON_VERSION_4, where the headers lack them.
#ifndef NIN_SELECT
#define NIN_SELECT (WM_USER + 0)
#endif
#ifndef NIN_POPUPOPEN
#define NIN_POPUPOPEN (WM_USER + 6)
#endif
#ifndef NIN_POPUPCLOSE
#define NIN_POPUPCLOSE (WM_USER + 7)
#endif

namespace murmia::platform::win32 {

// The callback message the shell sends the icon's window, and the icon's id under that window.
inline constexpr UINT tray_callback_message = WM_APP + 1;
inline constexpr UINT tray_icon_uid = 1;

struct TrayIconState {
  std::mutex mutex;
  std::weak_ptr<AppHandle::Core> app;
  std::string id;
  HWND window = nullptr;
  HICON icon = nullptr;
  std::string tooltip;
  std::vector<MenuItem> items;
  HMENU menu = nullptr;
  std::map<UINT, std::string> commands;  // menu command id → item id, of the current menu
  std::vector<HMENU> retired;            // menus replaced while a popup was tracking, destroyed after it
  bool tracking = false;
  bool menu_on_left_click = true;
  bool in_shell = false;   // the shell holds the icon (NIM_ADD answered TRUE)
  bool version_4 = false;  // NIM_SETVERSION took NOTIFYICON_VERSION_4
  int menu_opened = 0;     // times the popup menu was shown
  int close_menus = 0;     // popups the test desk asked to have closed as soon as they are shown
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;

  ~TrayIconState();
};

// A notification-area icon of this process that the shell holds, on which notifications show as its balloons.
struct BalloonHost {
  HWND window = nullptr;
  HICON icon = nullptr;
};
std::optional<BalloonHost> tray_balloon_host();

// The icon of that id in the application, if it was built.
std::shared_ptr<TrayIconState> find_tray_icon(const AppHandle& app, std::string_view id);
// The next build fails with `text`.
void fail_next_tray_build(std::string text);

}  // namespace murmia::platform::win32
