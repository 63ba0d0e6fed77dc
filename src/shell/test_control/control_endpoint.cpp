#include "shell/test_control/control_endpoint.h"

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/app_context.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/manual_run.h"
#include "platform/os.h"
#include "platform/outside_json.h"
#include "platform/path_text.h"
#include "platform/test_desk.h"
#include "platform/test_switch.h"
#include "platform/text.h"
#include "platform/tray_icon.h"
#include "platform/webview_window.h"
#include "platform/window_geometry.h"
#include "shell/shortcut/shortcut.h"

namespace murmia::shell {
namespace {

std::mutex host_mutex;
std::weak_ptr<platform::PageHost> control_host;

std::optional<std::string> control_secret() {
  const platform::TestConfig* config = platform::test_config();
  if (!config) return std::nullopt;
  auto file = config->values.find("control_secret_file");
  if (file == config->values.end() || !file->is_string()) return std::nullopt;
  auto text = platform::sys_fs().read_at_most(file->get<std::string>(), 4096);
  if (!text) return std::nullopt;
  std::string secret = *text;
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
  // A short secret could be guessed by another local user: the endpoint stays off.
  if (secret.size() < 32) return std::nullopt;
  for (char c : secret) {
    const bool plain =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!plain) return std::nullopt;
  }
  return secret;
}

void answer(const platform::Resolver& resolver, const nlohmann::json& value) { resolver.resolve(value.dump()); }

std::optional<platform::MouseButton> button_of(std::string_view name) {
  if (name == "left") return platform::MouseButton::left;
  if (name == "right") return platform::MouseButton::right;
  if (name == "middle") return platform::MouseButton::middle;
  return std::nullopt;
}

std::optional<platform::TrayIconEvent::Kind> kind_of(std::string_view name) {
  using Kind = platform::TrayIconEvent::Kind;
  if (name == "click") return Kind::click;
  if (name == "double_click") return Kind::double_click;
  if (name == "enter") return Kind::enter;
  if (name == "move") return Kind::move;
  if (name == "leave") return Kind::leave;
  return std::nullopt;
}

// The global shortcut as the shortcut service holds it: "registered" with its combination, "suspended" while the
// settings page captures a new one, or "none" (before the first registration, or after a failed one). `hotkey` is
// the settings' combination, which a failed registration leaves unregistered.
void answer_shortcut(const platform::AppHandle& app, const platform::Resolver& resolver) {
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx) return answer(resolver, nullptr);
  std::shared_ptr<session::RegisteredShortcut> record = ctx->shortcut().registered_shortcut();
  const bool capturing = ctx->shortcut().hotkey_capturing();
  const std::string hotkey = ctx->settings().lock()->hotkey;
  const std::optional<platform::Hotkey> held = platform::test_desk::registered_shortcut();
  const char* state = held ? "registered" : capturing ? "suspended" : "none";
  // The text the program registered, when the service holds that very combination.
  nlohmann::json combination = nullptr;
  if (held && record && !record->capturing) {
    auto parsed = platform::parse_hotkey(record->text);
    if (parsed && *parsed == *held) combination = record->text;
  }
  answer(resolver, {{"state", state}, {"combination", combination}, {"capturing", capturing}, {"hotkey", hotkey}});
}

// The keys are physical key events: the hooks and the shortcut service see them on the main thread, as the
// desktop's own keyboard would deliver them there.
void press_keys(const platform::AppHandle& app, std::string_view which, const platform::Resolver& resolver) {
  const bool shortcut = which == "shortcut";
  log::debug("murmia_lib", "test switch: keys requested", {{"keys", std::string(which)}});
  auto posted = app.run_on_main_thread([shortcut, resolver] {
    log::debug("murmia_lib", "test switch: keys pressed on the main thread");
    if (!shortcut) {
      platform::test_desk::key(platform::vk_escape, true);
      platform::test_desk::key(platform::vk_escape, false);
      return answer(resolver, true);
    }
    // Without a registered shortcut there is nothing the keys could reach.
    auto hotkey = platform::test_desk::registered_shortcut();
    if (hotkey) platform::test_desk::press(*hotkey);
    answer(resolver, hotkey.has_value());
  });
  if (!posted) resolver.reject_text(posted.error());
}

std::string_view layout_name(platform::test_desk::Layout layout) {
  return layout == platform::test_desk::Layout::russian ? "russian" : "us";
}

// What the simulated editor holds, the layout its keys are read with, and whether it has the keyboard focus.
void read_editor(const platform::Resolver& resolver) {
  const platform::Hwnd editor = platform::manual_run_editor();
  if (editor == 0) return answer(resolver, nullptr);
  answer(resolver, {{"text", platform::utf16_to_utf8(platform::test_desk::window_text(editor))},
                    {"layout", layout_name(platform::test_desk::keyboard_layout())},
                    {"focused", platform::test_desk::focus_window() == editor}});
}

void set_layout(const std::string& name, const platform::Resolver& resolver) {
  using Layout = platform::test_desk::Layout;
  if (name != "us" && name != "russian") return resolver.reject_text("unknown keyboard layout");
  platform::test_desk::set_keyboard_layout(name == "russian" ? Layout::russian : Layout::us);
  answer(resolver, name);
}

// The text on the clipboard (null without one). A hold keeps the clipboard open "by another program" for
// `holdMs` from now, so the program's own opening attempts fail until then.
void read_clipboard(const nlohmann::json& args, const platform::Resolver& resolver) {
  if (auto hold = args.find("holdMs"); hold != args.end()) {
    if (!hold->is_number_unsigned() || hold->get<std::uint64_t>() > 60'000) {
      return resolver.reject_text("holdMs must be a count of milliseconds up to 60000");
    }
    platform::test_desk::hold_clipboard_until(platform::sys_clock().now() +
                                              std::chrono::milliseconds(hold->get<std::uint64_t>()));
  }
  auto text = platform::test_desk::clipboard_text();
  answer(resolver, text ? nlohmann::json(platform::utf16_to_utf8(*text)) : nlohmann::json(nullptr));
}

void read_notifications(const platform::Resolver& resolver) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& toast : platform::test_desk::notifications_shown()) {
    out.push_back({{"title", toast.title}, {"body", toast.body}, {"appId", toast.app_id}});
  }
  answer(resolver, out);
}

// A whole number of pixels that fits the platform's coordinates; anything else is refused.
std::optional<std::int32_t> pixel_of(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// "cursor": reads the simulated cursor, or moves it first when the body has "x" and "y". With "window" (a window
// label) the point is in that window's client pixels and the answer also tells the window's client area and scale,
// so a test can put the cursor where a page's pointer is; without it the point is on the screen. The answer is
// null when the cursor cannot be read.
void handle_cursor(const platform::AppHandle& app, const nlohmann::json& args, const platform::Resolver& resolver) {
  std::optional<platform::Hwnd> window;
  if (auto label = args.find("window"); label != args.end()) {
    if (!label->is_string()) return resolver.reject_text("the window is not a label");
    auto found = platform::get_webview_window(app, label->get<std::string>());
    if (!found) return resolver.reject_text("no such window");
    auto hwnd = found->hwnd();
    if (!hwnd) return resolver.reject_text("no such window");
    window = *hwnd;
  }
  // The client area's screen origin: the negated client position of the screen origin.
  std::optional<platform::Point> origin;
  if (window) {
    auto at = platform::screen_to_client(*window, platform::Point{0, 0});
    if (!at) return resolver.reject_text("the window's client area cannot be read");
    origin = platform::Point{-at->x, -at->y};
  }
  const auto x = args.find("x");
  const auto y = args.find("y");
  if ((x == args.end()) != (y == args.end())) return resolver.reject_text("the cursor needs both x and y");
  if (x != args.end()) {
    auto px = pixel_of(*x);
    auto py = pixel_of(*y);
    if (!px || !py) return resolver.reject_text("the cursor's x and y are whole pixels");
    const std::int64_t sx = static_cast<std::int64_t>(*px) + (origin ? origin->x : 0);
    const std::int64_t sy = static_cast<std::int64_t>(*py) + (origin ? origin->y : 0);
    if (sx < std::numeric_limits<std::int32_t>::min() || sx > std::numeric_limits<std::int32_t>::max() ||
        sy < std::numeric_limits<std::int32_t>::min() || sy > std::numeric_limits<std::int32_t>::max()) {
      return resolver.reject_text("the cursor's x and y are off the coordinates");
    }
    platform::set_cursor_pos(platform::Point{static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy)});
  }
  auto cursor = platform::get_cursor_pos();
  if (!cursor) return answer(resolver, nullptr);
  nlohmann::json out = {{"x", cursor->x}, {"y", cursor->y}};
  if (window) {
    out["client"] = {{"x", static_cast<std::int64_t>(cursor->x) - origin->x},
                     {"y", static_cast<std::int64_t>(cursor->y) - origin->y}};
    if (auto rect = platform::get_client_rect(*window))
      out["clientArea"] = {{"width", rect->right}, {"height", rect->bottom}};
    if (auto scale = platform::window_scale_factor(*window)) out["scale"] = *scale;
  }
  answer(resolver, out);
}

// The desktop window a control names: the simulated editor, or another program's window ("Other Window", made
// when first named); 0 for any other name. On the main thread only.
platform::Hwnd window_named(const std::string& name) {
  static platform::Hwnd other = 0;
  if (name == "editor") return platform::manual_run_editor();
  if (name != "other") return 0;
  if (other == 0) {
    const auto pid = platform::process_id() + 2;
    other = platform::test_desk::create_foreign_window("Other Window", "Edit", pid, 0x7FFF0002);
  }
  return other;
}

// Gives the keyboard focus to the simulated editor or to another program's window, as a user clicking into it
// would.
void switch_focus(const platform::AppHandle& app, const std::string& to, const platform::Resolver& resolver) {
  if (to != "editor" && to != "other") return resolver.reject_text("unknown window");
  auto posted = app.run_on_main_thread([to, resolver] {
    const platform::Hwnd window = window_named(to);
    if (window == 0) return answer(resolver, false);
    platform::test_desk::set_focus(window);
    answer(resolver, true);
  });
  if (!posted) resolver.reject_text(posted.error());
}

// "window/elevated": runs the process of the editor or of the other window as administrator ("elevated": true) or
// not (false), as if it had been started that way.
void set_elevated(const platform::AppHandle& app, const nlohmann::json& args, const platform::Resolver& resolver) {
  auto window = args.find("window");
  auto elevated = args.find("elevated");
  if (window == args.end() || !window->is_string() ||
      (window->get<std::string>() != "editor" && window->get<std::string>() != "other")) {
    return resolver.reject_text("unknown window");
  }
  if (elevated == args.end() || !elevated->is_boolean()) return resolver.reject_text("elevated must be true or false");
  auto posted = app.run_on_main_thread([name = window->get<std::string>(), on = elevated->get<bool>(), resolver] {
    const platform::Hwnd hwnd = window_named(name);
    answer(resolver, hwnd != 0 && platform::test_desk::set_process_elevated(hwnd, on));
  });
  if (!posted) resolver.reject_text(posted.error());
}

// Limits of what a test may put on the clipboard as another program: a handful of formats of modest size.
constexpr std::size_t max_clipboard_formats = 16;
constexpr std::size_t max_clipboard_format_bytes = 64 * 1024;

std::optional<std::vector<std::uint8_t>> bytes_of_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// "clipboard/copy": another program copies {"formats": [{"format": id, "data": hex bytes}, …]}, so the clipboard
// then holds exactly those formats. Format ids are those Windows gives out (1 to 0xFFFF), each once. Answers false
// when the clipboard was open at that moment.
void copy_clipboard(const nlohmann::json& args, const platform::Resolver& resolver) {
  auto list = args.find("formats");
  if (list == args.end() || !list->is_array() || list->empty() || list->size() > max_clipboard_formats) {
    return resolver.reject_text("formats must be a list of 1 to 16 formats");
  }
  std::map<std::uint32_t, std::vector<std::uint8_t>> formats;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return resolver.reject_text("a format is an object with format and data");
    auto id = entry.find("format");
    auto data = entry.find("data");
    if (id == entry.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
        id->get<std::uint64_t>() > 0xFFFF) {
      return resolver.reject_text("a clipboard format id is a whole number from 1 to 65535");
    }
    if (data == entry.end() || !data->is_string() ||
        data->get_ref<const std::string&>().size() > 2 * max_clipboard_format_bytes) {
      return resolver.reject_text("a format's data is hex text of at most 65536 bytes");
    }
    auto bytes = bytes_of_hex(data->get_ref<const std::string&>());
    if (!bytes) return resolver.reject_text("a format's data is hex text of at most 65536 bytes");
    if (!formats.emplace(static_cast<std::uint32_t>(id->get<std::uint64_t>()), std::move(*bytes)).second) {
      return resolver.reject_text("a clipboard format is given twice");
    }
  }
  answer(resolver, platform::test_desk::copy_clipboard_formats(std::move(formats)));
}

// "clipboard/formats": every format on the clipboard with its bytes, in the order of the format ids.
void read_clipboard_formats(const platform::Resolver& resolver) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, bytes] : platform::test_desk::clipboard_formats()) {
    out.push_back({{"format", id}, {"data", hex_of(bytes)}});
  }
  answer(resolver, out);
}

void handle(const platform::AppHandle& app, const std::string& path, const std::string& body,
            const platform::Resolver& resolver) {
  auto args = body.empty() ? nlohmann::json::object() : platform::parse_outside_json(body);
  if (args.is_discarded() || !args.is_object()) return resolver.reject_text("the body is not a JSON object");
  auto text = [&](const char* name, const char* fallback) {
    auto found = args.find(name);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
  };
  if (path == "windows") {
    std::shared_ptr<platform::PageHost> host;
    {
      std::lock_guard lock(host_mutex);
      host = control_host.lock();
    }
    nlohmann::json out = nlohmann::json::object();
    for (const char* label : {"main", "overlay"}) {
      if (auto url = host ? host->window_url(label) : std::nullopt) out[label] = *url;
    }
    return answer(resolver, out);
  }
  if (path == "shell") {
    // What the process told the shell and the window manager: its application id and the main window's attributes.
    nlohmann::json out = {{"appUserModelId", nullptr}, {"mainWindowAttributes", nlohmann::json::array()}};
    if (auto id = platform::test_desk::explicit_app_user_model_id())
      out["appUserModelId"] = platform::utf16_to_utf8(*id);
    if (auto main = app.window("main")) {
      for (const auto& [attribute, value] : platform::test_desk::window_attributes(*main)) {
        out["mainWindowAttributes"].push_back({attribute, value});
      }
    }
    return answer(resolver, out);
  }
  if (path == "shortcut") return answer_shortcut(app, resolver);
  if (path == "tray") {
    auto view = platform::test_desk::read_tray(app, text("id", "main"));
    if (!view) return answer(resolver, nullptr);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : view->items) items.push_back({{"id", item.id}, {"label", item.label}});
    return answer(resolver, {{"tooltip", view->tooltip},
                             {"items", items},
                             {"menuOnLeftClick", view->menu_on_left_click},
                             {"menuOpened", view->menu_opened}});
  }
  if (path == "tray/click") {
    auto button = button_of(text("button", "left"));
    auto kind = kind_of(text("kind", "click"));
    const std::string state = text("state", "up");
    if (!button || !kind || (state != "up" && state != "down")) return resolver.reject_text("unknown tray event");
    platform::TrayIconEvent event{*kind, *button,
                                  state == "up" ? platform::MouseButtonState::up : platform::MouseButtonState::down};
    return answer(resolver, platform::test_desk::send_tray_event(app, text("id", "main"), event));
  }
  if (path == "tray/choose") {
    return answer(resolver, platform::test_desk::choose_tray_item(app, text("id", "main"), text("item", "")));
  }
  if (path == "session/query_end") {
    // The desktop asks whether the session may end, as it does before a log-off: the program's answer.
    auto answer_given = platform::test_desk::query_end_session();
    return answer(resolver, answer_given ? nlohmann::json(*answer_given) : nlohmann::json(nullptr));
  }
  if (path == "keys/shortcut" || path == "keys/escape") return press_keys(app, path.substr(5), resolver);
  if (path == "editor") return read_editor(resolver);
  if (path == "editor/layout") return set_layout(text("layout", ""), resolver);
  if (path == "clipboard") return read_clipboard(args, resolver);
  if (path == "clipboard/copy") return copy_clipboard(args, resolver);
  if (path == "clipboard/formats") return read_clipboard_formats(resolver);
  if (path == "notifications") return read_notifications(resolver);
  if (path == "focus") return switch_focus(app, text("to", ""), resolver);
  if (path == "window/elevated") return set_elevated(app, args, resolver);
  if (path == "cursor") return handle_cursor(app, args, resolver);
  if (path == "microphone/advance") {
    // Moves the microphone's own clock by "ms" (up to a minute at a time): its sound for that span is delivered.
    auto ms = args.find("ms");
    if (ms == args.end() || !ms->is_number_unsigned() || ms->get<std::uint64_t>() > 60'000) {
      return resolver.reject_text("ms must be a count of milliseconds up to 60000");
    }
    return answer(resolver,
                  platform::test_desk::advance_microphone(std::chrono::milliseconds(ms->get<std::uint64_t>())));
  }
  resolver.reject_text("unknown control");
}

}  // namespace

void install_control_endpoint(const platform::AppHandle& app, platform::PageHostOptions& options) {
  auto secret = control_secret();
  if (!secret) return;
  options.control_secret = *secret;
  options.control_handler = [app](std::string path, std::string body, platform::Resolver resolver) {
    handle(app, path, body, resolver);
  };
  log::warn("murmia_lib", "test switch: control endpoint on the page host", {});
}

void set_control_host(std::shared_ptr<platform::PageHost> host) {
  std::lock_guard lock(host_mutex);
  control_host = host;
}

void announce_to_test(std::string_view lines) {
  const platform::TestConfig* config = platform::test_config();
  if (!config) return;
  const auto file = config->values.find("announce_file");
  if (file == config->values.end() || !file->is_string()) return;
  const platform::Path target = platform::path_of_name(file->get<std::string>());
  platform::Path temporary = target;
  temporary += ".tmp";
  if (auto written = platform::write_file_atomically(target, temporary, lines); !written) {
    log::warn("murmia_lib", "test switch: the announce file could not be written", {{"error", written.error().text}});
  }
}

}  // namespace murmia::shell
