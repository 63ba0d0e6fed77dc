// The bodies of the three retention commands. Each runs to its end on the calling thread (the main thread) and
// answers compact JSON text or the AppError to reject with.
#pragma once

#include <string>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "history/retention.h"
#include "history/staged_delete.h"
#include "platform/app.h"
#include "settings_model/app_settings.h"

namespace murmia::app_history {

// One retention pass with the current settings under operation_lock: the deleted ids as a JSON array. Emits no
// event; while settings_recovered holds retention back it answers [] and touches nothing.
Result<std::string> run_retention(session::AppContext& ctx);

// What `settings`' retention and storage limit would delete now, as the preview JSON object. Only the record
// checks run (not the retry and tuning checks); nothing is saved or deleted, operation_lock is not taken and
// queued usage protects nothing.
Result<std::string> preview_retention_settings(session::AppContext& ctx, const settings::AppSettings& settings);

// Saves a changed retention or storage limit together with the user's confirmation of an unchanged preview, then
// deletes exactly the preview's recordings. Refused, with nothing saved or deleted, when `confirmed` is false,
// the settings are invalid, or the preview computed now differs from `expected_preview`; refused with nothing
// deleted when the save did not store the requested values. Answers {"settings", "deleted", "failed"} and emits
// "history://changed" after the deletions.
Result<std::string> apply_retention_settings(const platform::AppHandle& app, session::AppContext& ctx,
                                             const settings::AppSettings& settings,
                                             const history::RetentionPreview& expected_preview, bool confirmed);

}  // namespace murmia::app_history
