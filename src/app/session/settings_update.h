// The one transaction every settings write goes through: check the record, keep the fields only the program
// changes, drop writes that arrive out of order, save the file, replace the context's copy, apply what lives
// outside the record (the HTTP client's connect time-out, the global shortcut, start with Windows), put all of it
// back when applying fails, and tell both windows. Reset and import prepare their record differently and then
// share the commit and the announcement.
#pragma once

#include <cstdint>
#include <functional>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "settings_model/app_settings.h"

namespace murmia::session {

// What the shell does for a settings change; it stands above this room, so set-up installs these as managed state
// on the application. Without them (tests) each step is skipped and counts as done.
struct SettingsRuntimeHooks {
  // Registers the shortcut of the settings now in the context and waits for the owner's answer; HotkeyFailed
  // when it refuses or stops. Called on the main thread, where that wait is inline.
  std::function<Result<void>()> sync_shortcuts;
  std::function<void(bool)> set_debug_logging;
  std::function<Result<void>()> update_tray_labels;
};
void install_settings_runtime_hooks(const platform::AppHandle& app, SettingsRuntimeHooks hooks);

// What a commit must apply (and, on a rollback, apply again): computed from the submitted and the current record.
struct SettingsChangeFlags {
  bool hotkey_changed = false;  // byte comparison of the texts
  bool start_with_windows_changed = false;
};
SettingsChangeFlags settings_change_flags(const settings::AppSettings& next, const settings::AppSettings& current);

// The write sequence plus one, staying at the largest value.
std::uint64_t next_write_seq(std::uint64_t seq);
// A record that is not 0 and not above the one in force arrived out of order.
bool is_stale_write(std::uint64_t submitted, std::uint64_t current);

// Takes settings_update_lock for the whole call. A stale write answers the record in force and changes nothing;
// otherwise the record is checked, committed and announced as in apply_prepared_settings.
Result<settings::AppSettings> apply_settings_update(const platform::AppHandle& app, AppContext& ctx,
                                                    settings::AppSettings incoming, bool allow_retention_changes);

// The transaction's steps after the clone of the current record, for a caller that already holds
// settings_update_lock and cloned `current` under it (the import).
Result<settings::AppSettings> apply_prepared_settings(const platform::AppHandle& app, AppContext& ctx,
                                                      settings::AppSettings incoming,
                                                      const settings::AppSettings& current,
                                                      bool allow_retention_changes);

// Orders, saves and applies `next` (whose writeSeq it sets) over `current`, and restores `current` with a higher
// writeSeq when applying fails. The caller holds settings_update_lock.
Result<void> commit_settings(const platform::AppHandle& app, AppContext& ctx, settings::AppSettings& next,
                             const settings::AppSettings& current, SettingsChangeFlags flags);

// Saves the file, then replaces the context's copy; a changed closeToTray is journalled.
Result<void> persist_settings(AppContext& ctx, const settings::AppSettings& settings);

// The HTTP client (rebuilt only for another connect time-out), the shortcut when the hotkey changed, start with
// Windows when it changed; the first failure ends it.
Result<void> apply_runtime_settings(const platform::AppHandle& app, AppContext& ctx, SettingsChangeFlags flags,
                                    std::uint64_t connect_timeout_ms, bool start_with_windows);

// After a commit: on success both windows get `next`, the tray labels follow a new interface language and the log
// filter a new debugLogging, and `next` is answered; on failure both windows get the record now in force and the
// error is answered.
Result<settings::AppSettings> finish_settings_commit(const platform::AppHandle& app, AppContext& ctx,
                                                     Result<void> committed, settings::AppSettings next,
                                                     const settings::AppSettings& current);

// "settings://changed" with the record's compact text to the window labelled `label`; no such window is no error.
std::expected<void, std::string> emit_settings_changed(const platform::AppHandle& app, std::string_view label,
                                                       const settings::AppSettings& settings);
// The same to "main", then "overlay", failures dropped.
void emit_settings_changed(const platform::AppHandle& app, const settings::AppSettings& settings);

}  // namespace murmia::session
