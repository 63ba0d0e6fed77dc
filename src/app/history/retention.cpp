/*
 * Turns the current settings into an age policy and a storage limit, gathers what is in use, and
 * hands all of it to one of two passes over the history store. The protected sets are complete
 * before the history lock is taken; the lock then stays held until the function returns.
 */
#include "app/history/retention.h"

#include "app/history/protected_ids.h"
#include "app/history/protected_names.h"
#include "app/session/app_context.h"
#include "history/retention.h"
#include "history/retention_pass.h"
#include "settings/settings_validation.h"

namespace murmia::app_history {

Result<std::vector<std::string>> run_retention_pass(session::AppContext& ctx, RetentionScan scan) {
  if (ctx.settings_recovered().get()) return std::vector<std::string>{};
  // One copy of the settings supplies both limits, so a change made meanwhile cannot mix old and
  // new values.
  const settings::AppSettings current = ctx.settings().get();
  history::ProtectedIds ids = collect_protected_recording_ids(ctx);
  // Usage still to be stored names its recording; deleting that row would lose the usage for good.
  ids.merge(ctx.recordings().queued_usage_recording_ids());
  const history::ProtectedNames names = collect_protected_audio_names(ctx);
  const auto audio_dir = ctx.audio_dir();

  const auto policy = history::parse_retention_days(current.retention);
  const auto limit = settings::parse_storage_limit(current.storage_limit);
  auto store = ctx.history().lock();
  auto outcome = scan == RetentionScan::changes
                     ? history::run_retention_pass_over_changes(*store, audio_dir, policy, limit, ids, names)
                     : history::run_whole_retention_pass(*store, audio_dir, policy, limit, ids, names);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->deleted);
}

}  // namespace murmia::app_history
