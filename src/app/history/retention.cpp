#include "app/history/retention.h"

#include "app/history/protected_ids.h"
#include "app/history/protected_names.h"
#include "history/orphan_audio.h"
#include "history/retention.h"
#include "history/staged_delete.h"
#include "settings/settings_validation.h"

namespace murmia::session {

Result<std::vector<std::string>> run_retention_pass(AppContext& ctx) {
  if (ctx.settings_recovered().get()) return std::vector<std::string>{};
  const settings::AppSettings current = ctx.settings().get();
  history::ProtectedIds ids = collect_protected_recording_ids(ctx);
  {
    // Usage still to be stored names its recording; deleting that row would lose the usage for good.
    auto queue = ctx.recordings().usage_recovery_queue().lock();
    for (const auto& entry : *queue) {
      if (!entry.attempt.recording_id.empty()) ids.insert(entry.attempt.recording_id);
    }
  }
  const history::ProtectedNames names = collect_protected_audio_names(ctx);
  const auto audio_dir = ctx.audio_dir();

  auto store = ctx.history().lock();
  if (auto cleaned = history::cleanup_orphan_audio(*store, audio_dir, names); !cleaned) {
    return std::unexpected(cleaned.error());
  }
  auto outcome = history::apply_retention(*store, audio_dir, history::parse_retention_days(current.retention),
                                          settings::parse_storage_limit(current.storage_limit), ids, names);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->deleted);
}

}  // namespace murmia::session
