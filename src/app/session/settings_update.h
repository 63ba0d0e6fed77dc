// The settings-update transaction as far as it is built: check, order by write sequence, save the file, replace
// the context's copy, tell both windows. The runtime parts of a change (hotkey, start with Windows, log filter,
// tray labels) are not applied here yet.
#pragma once

#include "app/session/app_context.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "settings_model/app_settings.h"

namespace murmia::session {

// Under settings_update_lock. A submitted record whose writeSeq is not 0 and not above the one in force is stale:
// the record in force is answered and nothing is written. Otherwise the record is validated; a changed
// retention or storage limit is refused with "retention changes require preview and confirmation" unless
// `allow_retention_changes`; it keeps the stored retentionPolicyConfirmed, gets the next write sequence, is saved
// and put into the context, and "settings://changed" goes to "main" and then "overlay". Runs no retention pass.
Result<settings::AppSettings> apply_settings_update(const platform::AppHandle& app, AppContext& ctx,
                                                    settings::AppSettings incoming, bool allow_retention_changes);

// "settings://changed" with `settings` to the window "main", then to "overlay".
void emit_settings_changed(const platform::AppHandle& app, const settings::AppSettings& settings);

}  // namespace murmia::session
