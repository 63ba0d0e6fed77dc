/*
 * Keeps notification-area icons in memory instead of showing them. Building an icon stores its
 * state by id in a registry that belongs to the application; a TrayIcon is made from just the
 * application and that id, and its setters look the state up again on each call. The test controls
 * read the same state and post pointer events and menu choices to the main thread, where the
 * icon's handlers run. Planted failures live apart from the registry, shared by all applications,
 * and each is used up by one call.
 */
#include "platform/tray_icon.h"
#include "platform/sim/tray_probe.h"

#include <map>
#include <memory>
#include <mutex>

namespace murmia::platform {
namespace {

// The handlers are filled in before the state enters the registry and do not change afterwards, so
// they are called without the lock. Sharing the state by pointer lets a posted event finish with
// it even after another icon has taken the id.
struct IconState {
  sim::TrayView view;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

// One per application, kept in its managed state.
struct TrayRegistry {
  // Guards the map and also the parts of each icon's view that change later: items, tooltip and
  // menu_opened.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<IconState>, std::less<>> icons;
};

std::mutex faults_mutex;
std::map<sim::TrayFault, std::string> faults;

// Finds and removes the failure under one lock, so two threads cannot both fail on the same
// planted text.
std::optional<std::string> take_fault(sim::TrayFault fault) {
  std::lock_guard lock(faults_mutex);
  auto found = faults.find(fault);
  if (found == faults.end()) return std::nullopt;
  std::string text = std::move(found->second);
  faults.erase(found);
  return text;
}

std::mutex registry_mutex;

std::shared_ptr<TrayRegistry> registry_of(const AppHandle& app) {
  // Looking for the registry and adding it must be one step: two threads could otherwise each make
  // one, and an icon stored in the losing registry would never be found.
  std::lock_guard lock(registry_mutex);
  auto registry = app.try_state<TrayRegistry>();
  if (!registry) {
    registry = std::make_shared<TrayRegistry>();
    app.manage(registry);
  }
  return registry;
}

// Locks the registry itself and lets go before returning. The mutex is not recursive, so callers
// must look the icon up before they take the lock to change its view.
std::shared_ptr<IconState> find_icon(const AppHandle& app, std::string_view id) {
  auto registry = registry_of(app);
  std::lock_guard lock(registry->mutex);
  auto found = registry->icons.find(id);
  return found == registry->icons.end() ? nullptr : found->second;
}

}  // namespace

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string label, bool enabled) {
  if (auto fault = take_fault(sim::TrayFault::item)) return std::unexpected(*fault);
  return MenuItem{std::move(id), std::move(label), enabled};
}

std::expected<void, std::string> TrayIcon::set_menu(Menu menu) const {
  // The failure is taken before the icon is looked up, so it is spent even when there is no such
  // icon.
  if (auto fault = take_fault(sim::TrayFault::set_menu)) return std::unexpected(*fault);
  auto icon = find_icon(app_, id_);
  if (!icon) return std::unexpected(std::string("tray icon not found"));
  auto registry = registry_of(app_);
  std::lock_guard lock(registry->mutex);
  icon->view.items = std::move(menu.items);
  return {};
}

std::expected<void, std::string> TrayIcon::set_tooltip(std::string tooltip) const {
  auto icon = find_icon(app_, id_);
  if (!icon) return std::unexpected(std::string("tray icon not found"));
  auto registry = registry_of(app_);
  std::lock_guard lock(registry->mutex);
  icon->view.tooltip = std::move(tooltip);
  return {};
}

std::expected<TrayIcon, std::string> TrayIconBuilder::build(const AppHandle& app) {
  if (auto fault = take_fault(sim::TrayFault::build)) return std::unexpected(*fault);
  if (icon_.empty()) return std::unexpected(std::string("the tray icon has no image"));
  auto state = std::make_shared<IconState>();
  state->view.tooltip = tooltip_;
  state->view.items = menu_.items;
  state->view.menu_on_left_click = menu_on_left_click_;
  state->on_menu = on_menu_;
  state->on_icon = on_icon_;
  auto registry = registry_of(app);
  std::lock_guard lock(registry->mutex);
  // An id already in use gets the new state, and TrayIcon values made earlier for that id then act
  // on the new icon.
  registry->icons[id_] = std::move(state);
  return TrayIcon(app, id_);
}

std::optional<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id) {
  if (!find_icon(app, id)) return std::nullopt;
  return TrayIcon(app, std::string(id));
}

namespace sim {

std::optional<TrayView> read_tray(const AppHandle& app, std::string_view id) {
  auto icon = find_icon(app, id);
  if (!icon) return std::nullopt;
  auto registry = registry_of(app);
  std::lock_guard lock(registry->mutex);
  return icon->view;
}

bool send_tray_event(const AppHandle& app, std::string_view id, TrayIconEvent event) {
  auto icon = find_icon(app, id);
  if (!icon) return false;
  auto posted = app.run_on_main_thread([app, icon, event, registry = registry_of(app)] {
    // The handler runs without the registry's lock because it may call set_menu or set_tooltip,
    // which take that lock and would deadlock.
    if (icon->on_icon) icon->on_icon(app, event);
    // Only the release of a button opens the menu: right down does nothing, right up opens it, and
    // left up opens it only when menu_on_left_click is set.
    const bool opens =
        event.kind == TrayIconEvent::Kind::click && event.state == MouseButtonState::up &&
        (event.button == MouseButton::right || (event.button == MouseButton::left && icon->view.menu_on_left_click));
    if (opens) {
      std::lock_guard lock(registry->mutex);
      ++icon->view.menu_opened;
    }
  });
  // True means the event was queued for the main thread, not that the handler has run.
  return posted.has_value();
}

bool choose_tray_item(const AppHandle& app, std::string_view id, std::string_view item_id) {
  auto icon = find_icon(app, id);
  if (!icon) return false;
  {
    auto registry = registry_of(app);
    std::lock_guard lock(registry->mutex);
    bool known = false;
    // The entry must be enabled as well as present. This is checked now, not when the posted
    // handler runs, so the menu may have changed by then.
    for (const MenuItem& item : icon->view.items) known = known || (item.id == item_id && item.enabled);
    if (!known) return false;
  }
  auto posted = app.run_on_main_thread([app, icon, item = std::string(item_id)] {
    if (icon->on_menu) icon->on_menu(app, item);
  });
  return posted.has_value();
}

void fail_next_tray(TrayFault fault, std::string text) {
  std::lock_guard lock(faults_mutex);
  faults[fault] = std::move(text);
}

}  // namespace sim
}  // namespace murmia::platform
