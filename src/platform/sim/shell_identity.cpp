#include "platform/shell_identity.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/sim/shell_identity_probe.h"

namespace murmia::platform {
namespace {
struct AppUserModelId {
  std::mutex mutex;
  std::optional<std::u16string> id;
};
AppUserModelId& app_user_model_id_state() {
  static AppUserModelId* s = new AppUserModelId();
  return *s;
}
}  // namespace

// The simulated shell keeps the identity it was given, as the taskbar would.
std::expected<void, std::int32_t> set_explicit_app_user_model_id(std::u16string_view id) {
  AppUserModelId& s = app_user_model_id_state();
  std::lock_guard lock(s.mutex);
  s.id = std::u16string(id);
  return {};
}

namespace sim {
std::optional<std::u16string> explicit_app_user_model_id() {
  AppUserModelId& s = app_user_model_id_state();
  std::lock_guard lock(s.mutex);
  return s.id;
}
}  // namespace sim

}  // namespace murmia::platform
