/*
 * Runs, previews and applies retention for the commands. Preview and apply share one calculation,
 * fed with the ids and names in use, so the apply step can compute it again and compare it with
 * what the user saw. Applying goes in a fixed order: check the input, compare the previews, save
 * the settings, store the confirmation, delete, announce. A step that fails returns at once, so
 * nothing after it runs. The run and the apply hold operation_lock; the apply takes the history
 * lock separately for its preview and for the deletion.
 */
#include "app/history/retention_commands.h"

#include <mutex>

#include "app/history/protected_ids.h"
#include "app/history/protected_names.h"
#include "app/history/retention.h"
#include "app/session/app_context.h"
#include "app/session/publication.h"
#include "app/session/settings_update.h"
#include "json/json_writer.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"

namespace murmia::app_history {

namespace {

constexpr std::string_view preview_changed = "retention preview changed; review the updated preview before applying";

void write_ids(json::JsonWriter& w, const std::vector<std::string>& ids) {
  w.begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array();
}

// Holds the history lock for the whole calculation and lets it go on return. Callers gather `ids`
// and `names` first, because collecting names must not happen under that lock.
Result<history::RetentionPreview> preview_for(session::AppContext& ctx, const settings::AppSettings& settings,
                                              const history::ProtectedIds& ids, const history::ProtectedNames& names) {
  auto store = ctx.history().lock();
  return history::compute_retention_preview(*store, ctx.audio_dir(), history::parse_retention_days(settings.retention),
                                            settings::parse_storage_limit(settings.storage_limit), ids, names);
}

}  // namespace

Result<std::string> run_retention(session::AppContext& ctx) {
  Result<std::vector<std::string>> deleted;
  {
    // run_retention_pass expects its caller to hold this lock; the inner block releases it before
    // the JSON is written.
    std::lock_guard operation(ctx.operation_lock());
    deleted = run_retention_pass(ctx);
  }
  if (!deleted) return std::unexpected(deleted.error());
  std::string out;
  json::JsonWriter w(out);
  write_ids(w, *deleted);
  return out;
}

Result<std::string> preview_retention_settings(session::AppContext& ctx, const settings::AppSettings& settings) {
  if (auto valid = settings::validate_settings_record(settings); !valid) return std::unexpected(valid.error());
  const history::ProtectedIds ids = collect_protected_recording_ids(ctx);
  const history::ProtectedNames names = collect_protected_audio_names(ctx);
  auto preview = preview_for(ctx, settings, ids, names);
  if (!preview) return std::unexpected(preview.error());
  return history::serialize_retention_preview(*preview);
}

Result<std::string> apply_retention_settings(const platform::AppHandle& app, session::AppContext& ctx,
                                             const settings::AppSettings& settings,
                                             const history::RetentionPreview& expected_preview, bool confirmed) {
  if (!confirmed) return std::unexpected(validation_failed("retention confirmation required"));
  if (auto valid = settings::validate_retry_settings(settings.retry); !valid) return std::unexpected(valid.error());
  if (auto valid = settings::validate_mic_tune(settings.mic_tune); !valid) return std::unexpected(valid.error());
  if (auto valid = settings::validate_settings(settings); !valid) return std::unexpected(valid.error());

  std::lock_guard operation(ctx.operation_lock());
  const history::ProtectedIds ids = collect_protected_recording_ids(ctx);
  const history::ProtectedNames names = collect_protected_audio_names(ctx);
  auto preview = preview_for(ctx, settings, ids, names);
  if (!preview) return std::unexpected(preview.error());
  // Recordings may have been added, removed or come into use since the user looked; a different
  // result stops here, before any setting is saved.
  if (!history::retention_preview_equals(*preview, expected_preview)) {
    return std::unexpected(validation_failed(std::string(preview_changed)));
  }

  auto saved = session::apply_settings_update(app, ctx, settings, true);
  if (!saved) return std::unexpected(saved.error());
  // A successful update may still answer other values; stopping here keeps the confirmation flag
  // from being stored for limits the user did not confirm.
  if (saved->retention != settings.retention || saved->storage_limit != settings.storage_limit) {
    return std::unexpected(validation_failed("retention settings changed before they could be applied"));
  }

  settings::AppSettings persisted;
  {
    std::unique_lock update(ctx.settings_update_lock());
    // Read again under the lock instead of using `saved`, so a setting stored since the update is
    // kept and not overwritten.
    persisted = ctx.settings().get();
    persisted.retention_policy_confirmed = true;
    // The file goes first: when the write fails, the settings in memory and settings_recovered
    // stay as they were. Clearing that flag afterwards lets run_retention_pass work again.
    if (auto written = settings::save_settings_file(persisted, ctx.settings_path); !written) {
      return std::unexpected(written.error());
    }
    *ctx.settings().lock() = persisted;
    *ctx.settings_recovered().lock() = false;
  }

  Result<history::RetentionDeletionReport> report;
  {
    auto store = ctx.history().lock();
    report = history::apply_retention_deletions(*store, ctx.audio_dir(), expected_preview.recording_ids_to_delete, ids,
                                                names);
  }
  if (!report) return std::unexpected(report.error());
  session::emit_history_changed(app);

  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("settings");
  w.raw(settings::serialize_app_settings(persisted));
  w.key("deleted");
  write_ids(w, report->deleted);
  w.key("failed");
  write_ids(w, report->failed);
  w.end_object();
  return out;
}

}  // namespace murmia::app_history
