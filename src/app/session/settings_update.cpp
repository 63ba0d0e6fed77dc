#include "app/session/settings_update.h"

#include <limits>
#include <mutex>

#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"

namespace murmia::session {

void emit_settings_changed(const platform::AppHandle& app, const settings::AppSettings& settings) {
  const std::string payload = settings::serialize_app_settings(settings);
  (void)app.emit_to("main", "settings://changed", payload);
  (void)app.emit_to("overlay", "settings://changed", payload);
}

Result<settings::AppSettings> apply_settings_update(const platform::AppHandle& app, AppContext& ctx,
                                                    settings::AppSettings incoming, bool allow_retention_changes) {
  std::unique_lock update(ctx.settings_update_lock);
  const settings::AppSettings current = ctx.settings.get();
  if (incoming.write_seq != 0 && incoming.write_seq <= current.write_seq) return current;
  if (auto valid = settings::validate_settings(incoming); !valid) return std::unexpected(valid.error());
  if (!allow_retention_changes &&
      (incoming.retention != current.retention || incoming.storage_limit != current.storage_limit)) {
    return std::unexpected(validation_failed("retention changes require preview and confirmation"));
  }
  incoming.retention_policy_confirmed = current.retention_policy_confirmed;
  const std::uint64_t next =
      current.write_seq == std::numeric_limits<std::uint64_t>::max() ? current.write_seq : current.write_seq + 1;
  incoming.write_seq = std::max(incoming.write_seq, next);
  if (auto saved = settings::save_settings_file(incoming, ctx.settings_path); !saved) {
    return std::unexpected(saved.error());
  }
  *ctx.settings.lock() = incoming;
  emit_settings_changed(app, incoming);
  return incoming;
}

}  // namespace murmia::session
