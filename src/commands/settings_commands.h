// The settings and API-key commands and the settings file's import and export: what each reads, which locks it
// holds, what it publishes and what it answers. Answers are JSON text; failures are AppErrors the dispatcher turns
// into its rejection.
#pragma once

#include <optional>
#include <string>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"

namespace murmia::commands {

inline constexpr std::string_view export_file_name = "murmia-settings.json";

Result<std::string> get_settings(session::AppContext& ctx);
Result<std::string> save_settings(const platform::AppHandle& app, session::AppContext& ctx,
                                  settings::AppSettings incoming);
// The key deletions (and their "credentials://changed") come before the settings-update lock.
Result<std::string> reset_settings(const platform::AppHandle& app, session::AppContext& ctx, bool wipe_api_key);
// Saves firstRunComplete with the next writeSeq; no check, no runtime step, no event.
Result<std::string> acknowledge_first_run_disclosure(session::AppContext& ctx);
// "true" or "false"; a store that cannot be read answers "false".
std::string api_key_configured(std::optional<settings::TranscriptionProvider> provider);
Result<std::string> store_api_key(const platform::AppHandle& app, const std::string& key,
                                  std::optional<settings::TranscriptionProvider> provider);

// Dialog and file work on the blocking pool; "true" written, "false" cancelled.
Result<std::string> export_settings_file(session::AppContext& ctx, platform::Runtime& runtime);
// The picked document's text as a JSON string once it passes the dry run against the current settings, or "null"
// when the dialog was cancelled.
Result<std::string> read_settings_file(session::AppContext& ctx, platform::Runtime& runtime);
Result<std::string> import_settings(const platform::AppHandle& app, session::AppContext& ctx, const std::string& data);

}  // namespace murmia::commands
