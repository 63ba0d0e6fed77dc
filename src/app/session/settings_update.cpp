/*
 * Takes a submitted settings record from its checks to the windows' notification while the
 * settings update lock is held, so each write is compared with the record it really replaces.
 * apply_prepared_settings filters the submission, commit_settings persists it and then applies it,
 * and finish_settings_commit turns the outcome into events and the caller's answer. Persisting
 * comes first because the shortcut hook takes no argument and works from the context's copy. When
 * applying fails, the old record goes through the same two steps again, under a new write
 * sequence.
 */
#include "app/session/settings_update.h"

#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/lifecycle/autostart.h"
#include "app/session/app_context.h"
#include "core/hotkey.h"
#include "journal/event.h"
#include "journal/runtime_journal.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"
#include "transcription/retry_policy.h"

namespace murmia::session {
namespace {

std::shared_ptr<SettingsRuntimeHooks> hooks_of(const platform::AppHandle& app) {
  return app.try_state<SettingsRuntimeHooks>();
}

}  // namespace

void install_settings_runtime_hooks(const platform::AppHandle& app, SettingsRuntimeHooks hooks) {
  app.manage(std::make_shared<SettingsRuntimeHooks>(std::move(hooks)));
}

SettingsChangeFlags settings_change_flags(const settings::AppSettings& next, const settings::AppSettings& current) {
  // The values are positional: the hotkey flag first, then start with Windows, as the struct
  // declares them.
  return {next.hotkey != current.hotkey, next.start_with_windows != current.start_with_windows};
}

std::uint64_t next_write_seq(std::uint64_t seq) {
  // Wrapping to 0 would turn the number into the one value that is_stale_write lets through
  // unordered.
  return seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
}

// The subtraction is unsigned, so 0 wraps to the largest value and is never stale. With 5 in
// force, 5 gives 4 < 5 and is stale, while 6 gives 5 < 5 and passes.
bool is_stale_write(std::uint64_t submitted, std::uint64_t current) { return submitted - 1 < current; }

std::expected<void, std::string> emit_settings_changed(const platform::AppHandle& app, std::string_view label,
                                                       const settings::AppSettings& settings) {
  return app.emit_to(label, "settings://changed", settings::serialize_app_settings(settings));
}

void emit_settings_changed(const platform::AppHandle& app, const settings::AppSettings& settings) {
  (void)emit_settings_changed(app, "main", settings);
  (void)emit_settings_changed(app, "overlay", settings);
}

Result<void> persist_settings(AppContext& ctx, const settings::AppSettings& settings) {
  // A failed save returns before the context is touched, so memory keeps the record it had.
  if (auto saved = settings::save_settings_file(settings, ctx.settings_path); !saved) {
    return std::unexpected(saved.error());
  }
  bool previous_close_to_tray = false;
  {
    // The lock covers only the read of the old flag and the replacement; the file write before it
    // and the journal entry after it run without it.
    auto copy = ctx.settings().lock();
    previous_close_to_tray = copy->close_to_tray;
    *copy = settings;
  }
  // A rollback passes through here too, so a closeToTray change that is undone is journalled a
  // second time with the restored value and its higher sequence.
  if (previous_close_to_tray != settings.close_to_tray) {
    journal::journal_record(journal::events::ClosePolicyChanged{settings.close_to_tray, settings.write_seq});
  }
  return {};
}

Result<void> apply_runtime_settings(const platform::AppHandle& app, AppContext& ctx, SettingsChangeFlags flags,
                                    std::uint64_t connect_timeout_ms, bool start_with_windows) {
  // The shared client rebuilds only when the time-out differs from the one it was built with.
  if (auto client = ctx.http_client().get(transcription::saturating_ms(connect_timeout_ms)); !client) {
    return std::unexpected(client.error());
  }
  if (flags.hotkey_changed) {
    auto hooks = hooks_of(app);
    if (hooks && hooks->sync_shortcuts) {
      if (auto registered = hooks->sync_shortcuts(); !registered) return std::unexpected(registered.error());
    }
  }
  if (flags.start_with_windows_changed) {
    // The wanted value comes as a parameter, which lets a rollback pass the old one with the same
    // flags.
    if (auto synced = lifecycle::sync_autostart(app, start_with_windows); !synced) {
      return std::unexpected(synced.error());
    }
  }
  return {};
}

Result<void> commit_settings(const platform::AppHandle& app, AppContext& ctx, settings::AppSettings& next,
                             const settings::AppSettings& current, SettingsChangeFlags flags) {
  if (is_stale_write(next.write_seq, current.write_seq)) return {};
  // A submission of 0 over a current 7 becomes 8, while a submitted 12 stays 12. `next` is a
  // reference, so the caller sees the number that was saved.
  next.write_seq = std::max(next.write_seq, next_write_seq(current.write_seq));
  if (auto saved = persist_settings(ctx, next); !saved) return std::unexpected(saved.error());
  auto applied = apply_runtime_settings(app, ctx, flags, next.retry.connect_timeout_ms, next.start_with_windows);
  if (applied) return {};

  const AppError original = applied.error();
  settings::AppSettings restored = current;
  // The restored record must outrank the failed one, not just the old one: if 7 was in force and 8
  // failed, it is saved as 9.
  restored.write_seq = next_write_seq(next.write_seq);
  if (auto saved = persist_settings(ctx, restored); !saved) return std::unexpected(saved.error());
  // The flags still hold, since the two records differ in the same fields in either direction.
  // Steps the first attempt never reached are run as well.
  auto reapplied =
      apply_runtime_settings(app, ctx, flags, restored.retry.connect_timeout_ms, restored.start_with_windows);
  // A clean rollback answers the error that caused it; only a second failure is reported as a
  // storage error naming both.
  if (reapplied) return std::unexpected(original);
  return std::unexpected(
      storage_failed(fmt::format("Settings were restored, but runtime rollback failed: {}; original error: {}",
                                 error_kind_message(reapplied.error()), error_kind_message(original))));
}

Result<settings::AppSettings> finish_settings_commit(const platform::AppHandle& app, AppContext& ctx,
                                                     Result<void> committed, settings::AppSettings next,
                                                     const settings::AppSettings& current) {
  if (!committed) {
    // Reads the context instead of using `current`, because after a rollback the record in force
    // has a newer sequence than `current`.
    emit_settings_changed(app, ctx.settings().get());
    return std::unexpected(committed.error());
  }
  emit_settings_changed(app, next);
  auto hooks = hooks_of(app);
  // The settings are already saved and applied here, so a failed label update is dropped and does
  // not fail the call.
  if (next.ui_language != current.ui_language && hooks && hooks->update_tray_labels) {
    (void)hooks->update_tray_labels();
  }
  if (next.debug_logging != current.debug_logging && hooks && hooks->set_debug_logging) {
    hooks->set_debug_logging(next.debug_logging);
  }
  return next;
}

Result<settings::AppSettings> apply_prepared_settings(const platform::AppHandle& app, AppContext& ctx,
                                                      settings::AppSettings incoming,
                                                      const settings::AppSettings& current,
                                                      bool allow_retention_changes) {
  if (auto valid = settings::validate_settings(incoming); !valid) return std::unexpected(valid.error());
  // The submitted value is ignored, so a caller cannot confirm the retention policy through this
  // path; first_run_complete is kept the same way below.
  incoming.retention_policy_confirmed = current.retention_policy_confirmed;
  if (!allow_retention_changes &&
      (incoming.retention != current.retention || incoming.storage_limit != current.storage_limit)) {
    return std::unexpected(validation_failed("retention changes require preview and confirmation"));
  }
  incoming.first_run_complete = current.first_run_complete;
  // This comes after validation and the retention check, so a stale record that fails either gets
  // that error. A valid one is answered with the current record, without a save or an event.
  if (is_stale_write(incoming.write_seq, current.write_seq)) return current;
  // A stored hotkey that no longer parses must not block saving anything else.
  if (incoming.hotkey != current.hotkey) {
    if (auto parsed = hotkey_parse_error(incoming.hotkey); !parsed) return std::unexpected(parsed.error());
  }
  const SettingsChangeFlags flags = settings_change_flags(incoming, current);
  auto committed = commit_settings(app, ctx, incoming, current, flags);
  return finish_settings_commit(app, ctx, std::move(committed), std::move(incoming), current);
}

Result<settings::AppSettings> apply_settings_update(const platform::AppHandle& app, AppContext& ctx,
                                                    settings::AppSettings incoming, bool allow_retention_changes) {
  std::unique_lock update(ctx.settings_update_lock());
  // The copy is taken under the update lock, so no other holder of that lock can replace the
  // record between the comparison and the commit.
  const settings::AppSettings current = ctx.settings().get();
  return apply_prepared_settings(app, ctx, std::move(incoming), current, allow_retention_changes);
}

}  // namespace murmia::session
