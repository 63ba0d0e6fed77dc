/*
 * Serves a small control interface on the page host for test runs. install_control_endpoint puts a
 * secret and a handler into the host's options, but only when control_secret accepts the
 * configured file. Each request then reaches handle, which parses the body, picks a branch by path
 * and either answers with JSON or rejects with a text. The one piece of shared state is
 * control_host, guarded by host_mutex and filled by set_control_host; until that call the
 * "windows" path answers an empty object.
 */
#include "lib/control_endpoint.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/session/app_context.h"
#include "lib/shortcut.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/test_switch.h"
#include "platform/tray_icon.h"

namespace murmia::shell {
namespace {

std::mutex host_mutex;
// Weak, so the endpoint does not keep the host alive; once the host is gone, lock() gives null and
// no window is listed.
std::weak_ptr<platform::PageHost> control_host;

// Every failure gives nullopt, whether the switch, the key or a readable file is missing, and the
// caller then leaves the endpoint off.
std::optional<std::string> control_secret() {
  const platform::TestConfig* config = platform::test_config();
  if (!config) return std::nullopt;
  auto file = config->values.find("control_secret_file");
  if (file == config->values.end() || !file->is_string()) return std::nullopt;
  auto text = platform::sys_fs().read_at_most(file->get<std::string>(), 4096);
  if (!text) return std::nullopt;
  // Trailing line ends and spaces are trimmed before the length check: 32 characters plus a
  // newline are 33 bytes and still pass, while 31 plus a newline do not.
  std::string secret = *text;
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
  // A short secret could be guessed by another local user: the endpoint stays off.
  if (secret.size() < 32) return std::nullopt;
  // The secret is one segment of the request path, so a character such as '/' or '%' refuses the
  // whole secret instead of being dropped.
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

// The global shortcut as last applied: "registered" with its combination, "suspended" while the settings page
// captures a new one, or "none" before the first registration or after a failed one. `hotkey` is the settings'
// combination, which a failed registration leaves unregistered.
void answer_shortcut(const platform::AppHandle& app, const platform::Resolver& resolver) {
  // Without a managed context the answer is JSON null, which differs from a state of "none".
  auto ctx = app.try_state<session::AppContext>();
  if (!ctx) return answer(resolver, nullptr);
  // Each lock lasts for its own statement, so no two are held together and the three values may
  // come from slightly different moments. The copied shared_ptr keeps the record alive after its
  // lock is released.
  std::shared_ptr<session::RegisteredShortcut> record = *ctx->registered_shortcut.lock();
  const bool capturing = *ctx->hotkey_capture.lock();
  const std::string hotkey = ctx->settings.lock()->hotkey;
  // The state follows the record, while the "capturing" field below reports the separate
  // hotkey_capture flag.
  const char* state = !record ? "none" : record->capturing ? "suspended" : "registered";
  nlohmann::json combination = nullptr;
  if (record && !record->capturing) combination = record->text;
  answer(resolver, {{"state", state}, {"combination", combination}, {"capturing", capturing}, {"hotkey", hotkey}});
}

void handle(const platform::AppHandle& app, const std::string& path, const std::string& body,
            const platform::Resolver& resolver) {
  // An empty body counts as {}, so the defaults apply. With exceptions off, malformed text yields
  // a discarded value, rejected below along with arrays and scalars.
  auto args = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return resolver.reject_text("the body is not a JSON object");
  // A missing member and one that is not a string both give the fallback: {"button": 5} reads as
  // "left".
  auto text = [&](const char* name, const char* fallback) {
    auto found = args.find(name);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
  };
  if (path == "windows") {
    std::shared_ptr<platform::PageHost> host;
    {
      // Held just long enough to take a strong reference; the host is then queried without the
      // mutex, and the reference keeps it alive meanwhile.
      std::lock_guard lock(host_mutex);
      host = control_host.lock();
    }
    nlohmann::json out = nlohmann::json::object();
    for (const char* label : {"main", "overlay"}) {
      // A window without an address is left out of the object, not listed as null.
      if (auto url = host ? host->window_url(label) : std::nullopt) out[label] = *url;
    }
    return answer(resolver, out);
  }
  if (path == "shortcut") return answer_shortcut(app, resolver);
  if (path == "tray") {
    auto view = platform::sim::read_tray(app, text("id", "main"));
    if (!view) return answer(resolver, nullptr);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : view->items) items.push_back({{"id", item.id}, {"label", item.label}});
    return answer(resolver, {{"tooltip", view->tooltip},
                             {"items", items},
                             {"menuOnLeftClick", view->menu_on_left_click},
                             {"menuOpened", view->menu_opened}});
  }
  if (path == "tray/click") {
    // With an empty body this is a left click, button up, on the tray "main".
    auto button = button_of(text("button", "left"));
    auto kind = kind_of(text("kind", "click"));
    const std::string state = text("state", "up");
    // Must come before the event is built: the conditional there would turn any state other than
    // "up" into down.
    if (!button || !kind || (state != "up" && state != "down")) return resolver.reject_text("unknown tray event");
    platform::TrayIconEvent event{*kind, *button,
                                  state == "up" ? platform::MouseButtonState::up : platform::MouseButtonState::down};
    return answer(resolver, platform::sim::send_tray_event(app, text("id", "main"), event));
  }
  if (path == "tray/choose") {
    return answer(resolver, platform::sim::choose_tray_item(app, text("id", "main"), text("item", "")));
  }
  resolver.reject_text("unknown control");
}

}  // namespace

void install_control_endpoint(const platform::AppHandle& app, platform::PageHostOptions& options) {
  auto secret = control_secret();
  if (!secret) return;
  options.control_secret = *secret;
  // The handle is captured by value because the handler runs after this function has returned.
  options.control_handler = [app](std::string path, std::string body, platform::Resolver resolver) {
    handle(app, path, body, resolver);
  };
  log::warn("murmia_lib", "test switch: control endpoint on the page host", {});
}

void set_control_host(std::shared_ptr<platform::PageHost> host) {
  std::lock_guard lock(host_mutex);
  control_host = host;
}

}  // namespace murmia::shell
