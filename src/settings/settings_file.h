// The settings file "settings.json": the indented text of the whole record, replaced atomically so that it always
// holds either the old or the new complete text, also across a power loss.
#pragma once

#include "core/app_error.h"
#include "platform/fs.h"
#include "settings_model/app_settings.h"

namespace murmia::settings {

// The settings path with the extension of its file name replaced by "json.tmp" ("settings.json.tmp"); a name
// without an extension gets ".json.tmp" appended.
platform::Path settings_temp_path(const platform::Path& settings_path);

// Re-checks the retry limits and the microphone tuning (they must never reach the file out of range), creates the
// folder, writes the temporary file, flushes it, renames it over the settings file and flushes the folder. A
// failure leaves the settings file as it was. Takes no lock: the callers serialise saves.
Result<void> save_settings_file(const AppSettings& settings, const platform::Path& settings_path);

}  // namespace murmia::settings
