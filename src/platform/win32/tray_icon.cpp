// The notification-area icon on Windows: Shell_NotifyIconW with NOTIFYICON_VERSION_4, owned by a hidden top-level
// window of the thread that builds it (top-level so that the shell's "TaskbarCreated" broadcast reaches it and the
// icon comes back after the shell restarts). The shell's callback messages become the icon's pointer events, its
// context click opens the popup menu (TrackPopupMenuEx, with the window brought to the foreground first so that the
// menu closes when the user clicks elsewhere), and the menu's WM_COMMAND becomes the menu event. Handlers are handed
// to the application's main thread.
#include <windows.h>
// After windows.h, which these need first.
#include <shellapi.h>
#include <windowsx.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win32/toast_record.h"
#include "platform/win32/tray_state.h"

namespace murmia::platform {
namespace {

using win32::TrayIconState;

constexpr std::string_view tray_log_target = "murmia_lib::tray";
constexpr wchar_t tray_window_class[] = L"MurmiaTrayWindow";
// Posted to the icon's window: end the popup menu now (the test desk's request), destroy the window (its owner
// went away on another thread).
constexpr UINT close_menu_message = WM_APP + 2;
constexpr UINT destroy_message = WM_APP + 3;

// One per application, kept in its managed state.
struct TrayRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TrayIconState>, std::less<>> icons;
};

// The icons by window, for the window procedure, and the planted build failure.
struct Globals {
  std::mutex mutex;
  std::map<HWND, std::weak_ptr<TrayIconState>> by_window;
  std::optional<std::string> build_fault;
  bool exit_flush_added = false;
};

Globals& globals() {
  static Globals* g = new Globals();  // outlives the icons that detached threads may still drop
  return *g;
}

std::mutex registry_mutex;

std::shared_ptr<TrayRegistry> registry_of(const AppHandle& app) {
  std::lock_guard lock(registry_mutex);
  auto registry = app.try_state<TrayRegistry>();
  if (!registry) {
    registry = std::make_shared<TrayRegistry>();
    app.manage(registry);
  }
  return registry;
}

}  // namespace

namespace win32 {
std::optional<BalloonHost> tray_balloon_host() {
  std::vector<std::shared_ptr<TrayIconState>> icons;
  {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    for (const auto& [window, weak] : g.by_window) {
      if (auto icon = weak.lock()) icons.push_back(std::move(icon));
    }
  }
  for (const auto& icon : icons) {
    std::lock_guard lock(icon->mutex);
    if (icon->in_shell && icon->window) return BalloonHost{icon->window, icon->icon};
  }
  return std::nullopt;
}
}  // namespace win32

namespace {

UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

std::shared_ptr<TrayIconState> icon_of_window(HWND window) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  auto it = g.by_window.find(window);
  return it == g.by_window.end() ? nullptr : it->second.lock();
}

std::string system_failure(std::string_view what, DWORD code) {
  return std::string(what) + ": " + system_message(static_cast<LStatus>(code));
}

NOTIFYICONDATAW icon_data(const TrayIconState& icon) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = icon.window;
  data.uID = win32::tray_icon_uid;
  return data;
}

// The tooltip as the shell takes it: at most 127 UTF-16 units, never half a surrogate pair.
void put_tooltip(NOTIFYICONDATAW& data, std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  std::size_t n = std::min(wide.size(), std::size(data.szTip) - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::copy_n(wide.begin(), n, data.szTip);
  data.szTip[n] = L'\0';
}

// Gives the shell the icon (NIM_ADD, or NIM_MODIFY where it has it already, then NIM_SETVERSION); called under the
// icon's lock.
bool add_to_shell(TrayIconState& icon) {
  NOTIFYICONDATAW data = icon_data(icon);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = win32::tray_callback_message;
  data.hIcon = icon.icon;
  put_tooltip(data, icon.tooltip);
  icon.in_shell = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  // "TaskbarCreated" also comes when only the taskbar's scale changed: the shell still holds the icon then.
  if (!icon.in_shell) icon.in_shell = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  if (icon.in_shell) {
    data.uVersion = NOTIFYICON_VERSION_4;
    icon.version_4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  }
  return icon.in_shell;
}

// Decodes the builder's image: a PNG file, or the RGBA bytes of a square icon. Answers BGRA, straight alpha.
std::expected<std::vector<std::uint8_t>, std::string> decode_image(const std::vector<std::uint8_t>& bytes,
                                                                   std::uint32_t& side_x, std::uint32_t& side_y) {
  static constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= sizeof(png_signature) &&
      std::equal(std::begin(png_signature), std::end(png_signature), bytes.begin())) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
      std::string why = image.message;
      png_image_free(&image);
      return std::unexpected("the tray icon's PNG cannot be read: " + why);
    }
    if (image.width == 0 || image.height == 0 || image.width > 256 || image.height > 256) {
      png_image_free(&image);
      return std::unexpected(std::string("the tray icon's PNG is not between 1 and 256 pixels a side"));
    }
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
      std::string why = image.message;
      png_image_free(&image);
      return std::unexpected("the tray icon's PNG cannot be read: " + why);
    }
    side_x = image.width;
    side_y = image.height;
    return out;
  }
  const std::size_t pixels = bytes.size() / 4;
  const auto side = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(pixels))));
  if (bytes.size() % 4 != 0 || side == 0 || side > 256 || side * side != pixels) {
    return std::unexpected(std::string("the tray icon's image is neither a PNG nor the RGBA bytes of a square icon"));
  }
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  side_x = side_y = static_cast<std::uint32_t>(side);
  return out;
}

std::expected<HICON, std::string> make_icon(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  auto bgra = decode_image(bytes, width, height);
  if (!bgra) return std::unexpected(bgra.error());
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(width);
  header.bV5Height = -static_cast<LONG>(height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HBITMAP colour = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!colour || !bits) return std::unexpected(system_failure("cannot make the tray icon's bitmap", GetLastError()));
  std::memcpy(bits, bgra->data(), bgra->size());
  // The alpha channel decides; the mask only has to be there.
  HBITMAP mask = CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, nullptr);
  if (!mask) {
    const DWORD code = GetLastError();
    DeleteObject(colour);
    return std::unexpected(system_failure("cannot make the tray icon's mask", code));
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = CreateIconIndirect(&info);
  const DWORD code = GetLastError();
  DeleteObject(mask);
  DeleteObject(colour);
  if (!icon) return std::unexpected(system_failure("cannot make the tray icon", code));
  return icon;
}

// A popup menu of the items; each item gets a command id the icon maps back to the item's id.
std::expected<HMENU, std::string> make_popup(const std::vector<MenuItem>& items,
                                             std::map<UINT, std::string>& commands) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return std::unexpected(system_failure("cannot make the tray menu", GetLastError()));
  commands.clear();
  UINT command = 1;
  for (const MenuItem& item : items) {
    const std::u16string label = utf8_to_utf16(item.label);
    const std::wstring wide(label.begin(), label.end());
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    if (!AppendMenuW(menu, flags, command, wide.c_str())) {
      const DWORD code = GetLastError();
      DestroyMenu(menu);
      return std::unexpected(system_failure("cannot add to the tray menu", code));
    }
    commands[command] = item.id;
    ++command;
  }
  return menu;
}

void deliver_icon_event(TrayIconState& icon, TrayIconEvent event) {
  std::weak_ptr<AppHandle::Core> app;
  TrayIconHandler handler;
  {
    std::lock_guard lock(icon.mutex);
    app = icon.app;
    handler = icon.on_icon;
  }
  if (!handler) return;
  auto core = app.lock();
  if (!core) return;
  const AppHandle handle(core);
  (void)handle.run_on_main_thread([handle, handler, event] { handler(handle, event); });
}

void open_menu(TrayIconState& icon, POINT anchor) {
  HMENU menu = nullptr;
  {
    std::lock_guard lock(icon.mutex);
    if (icon.tracking || !icon.menu) return;
    icon.tracking = true;
    menu = icon.menu;
  }
  // Without the foreground the menu would stay open when the user clicks elsewhere.
  SetForegroundWindow(icon.window);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  if (!TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, anchor.x, anchor.y, icon.window, nullptr)) {
    log::warn(tray_log_target, "the tray menu could not be shown", {{"error", system_message(GetLastError())}});
  }
  // Lets the menu's own loop see that it has ended before the next click.
  PostMessageW(icon.window, WM_NULL, 0, 0);
  std::vector<HMENU> retired;
  {
    std::lock_guard lock(icon.mutex);
    icon.tracking = false;
    icon.close_menus = 0;
    retired.swap(icon.retired);
  }
  for (HMENU old : retired) DestroyMenu(old);
}

std::optional<TrayIconEvent> pointer_event(UINT message) {
  using Kind = TrayIconEvent::Kind;
  switch (message) {
    case WM_LBUTTONDOWN:
      return TrayIconEvent{Kind::click, MouseButton::left, MouseButtonState::down};
    case WM_LBUTTONUP:
      return TrayIconEvent{Kind::click, MouseButton::left, MouseButtonState::up};
    case WM_RBUTTONDOWN:
      return TrayIconEvent{Kind::click, MouseButton::right, MouseButtonState::down};
    case WM_RBUTTONUP:
      return TrayIconEvent{Kind::click, MouseButton::right, MouseButtonState::up};
    case WM_MBUTTONDOWN:
      return TrayIconEvent{Kind::click, MouseButton::middle, MouseButtonState::down};
    case WM_MBUTTONUP:
      return TrayIconEvent{Kind::click, MouseButton::middle, MouseButtonState::up};
    case WM_LBUTTONDBLCLK:
      return TrayIconEvent{Kind::double_click, MouseButton::left, MouseButtonState::up};
    case WM_RBUTTONDBLCLK:
      return TrayIconEvent{Kind::double_click, MouseButton::right, MouseButtonState::up};
    case WM_MBUTTONDBLCLK:
      return TrayIconEvent{Kind::double_click, MouseButton::middle, MouseButtonState::up};
    case WM_MOUSEMOVE:
      return TrayIconEvent{Kind::move, MouseButton::left, MouseButtonState::up};
    case NIN_POPUPOPEN:
      return TrayIconEvent{Kind::enter, MouseButton::left, MouseButtonState::up};
    case NIN_POPUPCLOSE:
      return TrayIconEvent{Kind::leave, MouseButton::left, MouseButtonState::up};
    default:
      return std::nullopt;
  }
}

// The shell's callback. With NOTIFYICON_VERSION_4 the event is the low word of lParam and wParam holds the
// anchor point; the context click comes as WM_CONTEXTMENU after WM_RBUTTONUP, a left click as NIN_SELECT after
// WM_LBUTTONUP. An older shell sends only the mouse message.
void on_shell_callback(TrayIconState& icon, WPARAM wparam, LPARAM lparam) {
  bool version_4 = false;
  bool menu_on_left_click = false;
  {
    std::lock_guard lock(icon.mutex);
    version_4 = icon.version_4;
    menu_on_left_click = icon.menu_on_left_click;
  }
  const UINT message = version_4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
  POINT anchor{};
  if (version_4) {
    anchor = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  } else {
    GetCursorPos(&anchor);
  }
  // The balloon of a notification shown on this icon: answered, and the icon stays.
  if (win32::tray_balloon_event(message)) return;
  if (auto event = pointer_event(message)) deliver_icon_event(icon, *event);
  if (version_4) {
    if (message == WM_CONTEXTMENU || (message == NIN_SELECT && menu_on_left_click)) open_menu(icon, anchor);
  } else if (message == WM_RBUTTONUP || (message == WM_LBUTTONUP && menu_on_left_click)) {
    open_menu(icon, anchor);
  }
}

void on_menu_command(TrayIconState& icon, UINT command) {
  std::weak_ptr<AppHandle::Core> app;
  TrayMenuHandler handler;
  std::string item;
  {
    std::lock_guard lock(icon.mutex);
    auto it = icon.commands.find(command);
    if (it == icon.commands.end()) return;
    item = it->second;
    app = icon.app;
    handler = icon.on_menu;
  }
  if (!handler) return;
  auto core = app.lock();
  if (!core) return;
  const AppHandle handle(core);
  (void)handle.run_on_main_thread([handle, handler, item = std::move(item)] { handler(handle, item); });
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Only the icon's own end closes its window: a WM_CLOSE from outside would leave the program without its icon.
  if (message == WM_CLOSE) return 0;
  if (message == destroy_message) {
    DestroyWindow(window);
    return 0;
  }
  auto icon = icon_of_window(window);
  if (!icon) return DefWindowProcW(window, message, wparam, lparam);
  if (message == taskbar_created_message() && message != 0) {
    // The shell started again and knows no icons: give it ours once more.
    std::lock_guard lock(icon->mutex);
    if (!add_to_shell(*icon)) log::warn(tray_log_target, "the restarted shell did not take the tray icon");
    return 0;
  }
  switch (message) {
    case win32::tray_callback_message:
      on_shell_callback(*icon, wparam, lparam);
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0) on_menu_command(*icon, LOWORD(wparam));
      return 0;
    case WM_INITMENUPOPUP: {
      bool close = false;
      {
        std::lock_guard lock(icon->mutex);
        if (reinterpret_cast<HMENU>(wparam) != icon->menu) break;
        ++icon->menu_opened;
        if (icon->close_menus > 0) {
          --icon->close_menus;
          close = true;
        }
      }
      if (close) PostMessageW(window, close_menu_message, 0, 0);
      break;
    }
    case close_menu_message:
      EndMenu();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

std::expected<void, std::string> register_window_class() {
  static std::once_flag once;
  static DWORD failure = 0;
  std::call_once(once, [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = tray_window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = tray_window_class;
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) failure = GetLastError();
  });
  if (failure != 0) return std::unexpected(system_failure("cannot register the tray window class", failure));
  return {};
}

// Takes every icon still in the shell out of it: the shell would otherwise show a dead icon until the pointer
// passes over it.
void remove_all_from_shell() {
  std::vector<std::shared_ptr<TrayIconState>> icons;
  {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    for (auto& [window, weak] : g.by_window) {
      if (auto icon = weak.lock()) icons.push_back(std::move(icon));
    }
  }
  for (auto& icon : icons) {
    std::lock_guard lock(icon->mutex);
    if (!icon->in_shell) continue;
    NOTIFYICONDATAW data = icon_data(*icon);
    Shell_NotifyIconW(NIM_DELETE, &data);
    icon->in_shell = false;
  }
}

}  // namespace

namespace win32 {

TrayIconState::~TrayIconState() {
  if (in_shell) {
    NOTIFYICONDATAW data = icon_data(*this);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (window) {
    {
      Globals& g = globals();
      std::lock_guard lock(g.mutex);
      g.by_window.erase(window);
    }
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
      DestroyWindow(window);
    } else {
      PostMessageW(window, destroy_message, 0, 0);
    }
  }
  if (menu) DestroyMenu(menu);
  for (HMENU old : retired) DestroyMenu(old);
  if (icon) DestroyIcon(icon);
}

std::shared_ptr<TrayIconState> find_tray_icon(const AppHandle& app, std::string_view id) {
  auto registry = registry_of(app);
  std::lock_guard lock(registry->mutex);
  auto found = registry->icons.find(id);
  return found == registry->icons.end() ? nullptr : found->second;
}

void fail_next_tray_build(std::string text) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  g.build_fault = std::move(text);
}

}  // namespace win32

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string label, bool enabled) {
  return MenuItem{std::move(id), std::move(label), enabled};
}

std::expected<void, std::string> TrayIcon::set_menu(Menu menu) const {
  auto icon = win32::find_tray_icon(app_, id_);
  if (!icon) return std::unexpected(std::string("tray icon not found"));
  std::map<UINT, std::string> commands;
  auto popup = make_popup(menu.items, commands);
  if (!popup) return std::unexpected(popup.error());
  HMENU old = nullptr;
  {
    std::lock_guard lock(icon->mutex);
    old = std::exchange(icon->menu, *popup);
    icon->commands = std::move(commands);
    icon->items = std::move(menu.items);
    // A popup still tracking the old menu keeps it until it closes.
    if (old && icon->tracking) {
      icon->retired.push_back(old);
      old = nullptr;
    }
  }
  if (old) DestroyMenu(old);
  return {};
}

std::expected<void, std::string> TrayIcon::set_tooltip(std::string tooltip) const {
  auto icon = win32::find_tray_icon(app_, id_);
  if (!icon) return std::unexpected(std::string("tray icon not found"));
  std::lock_guard lock(icon->mutex);
  icon->tooltip = std::move(tooltip);
  if (!icon->in_shell) return {};
  NOTIFYICONDATAW data = icon_data(*icon);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  put_tooltip(data, icon->tooltip);
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return std::unexpected(std::string("the shell refused the tooltip"));
  return {};
}

std::expected<TrayIcon, std::string> TrayIconBuilder::build(const AppHandle& app) {
  {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    if (g.build_fault) {
      std::string text = std::move(*g.build_fault);
      g.build_fault.reset();
      return std::unexpected(std::move(text));
    }
  }
  if (icon_.empty()) return std::unexpected(std::string("the tray icon has no image"));
  if (auto registered = register_window_class(); !registered) return std::unexpected(registered.error());

  auto state = std::make_shared<TrayIconState>();
  state->app = app.core();
  state->id = id_;
  state->tooltip = tooltip_;
  state->items = menu_.items;
  state->menu_on_left_click = menu_on_left_click_;
  state->on_menu = on_menu_;
  state->on_icon = on_icon_;
  auto icon = make_icon(icon_);
  if (!icon) return std::unexpected(icon.error());
  state->icon = *icon;
  auto popup = make_popup(state->items, state->commands);
  if (!popup) return std::unexpected(popup.error());
  state->menu = *popup;
  // Hidden and without a taskbar button; not a message-only window, which broadcasts never reach.
  state->window = CreateWindowExW(WS_EX_TOOLWINDOW, tray_window_class, L"Murmia tray", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!state->window) return std::unexpected(system_failure("cannot make the tray window", GetLastError()));
  // An elevated program still hears the shell's restart.
  if (const UINT restarted = taskbar_created_message(); restarted != 0) {
    ChangeWindowMessageFilterEx(state->window, restarted, MSGFLT_ALLOW, nullptr);
  }
  {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.by_window[state->window] = state;
    if (!g.exit_flush_added) {
      g.exit_flush_added = true;
      add_exit_flush(remove_all_from_shell);
    }
  }
  {
    std::lock_guard lock(state->mutex);
    if (!add_to_shell(*state)) {
      // Without a taskbar (a logon start that comes before the shell) the icon waits for "TaskbarCreated";
      // a shell that is there and refuses it is a failure.
      if (FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr) {
        return std::unexpected(std::string("the notification area did not take the tray icon"));
      }
      log::warn(tray_log_target, "no notification area yet: the tray icon is added once the shell starts");
    }
  }
  auto registry = registry_of(app);
  std::shared_ptr<TrayIconState> replaced;
  {
    std::lock_guard lock(registry->mutex);
    replaced = std::exchange(registry->icons[id_], std::move(state));
  }
  replaced.reset();  // an icon of the same id built before goes away here, outside the lock
  return TrayIcon(app, id_);
}

std::optional<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id) {
  if (!win32::find_tray_icon(app, id)) return std::nullopt;
  return TrayIcon(app, std::string(id));
}

}  // namespace murmia::platform
