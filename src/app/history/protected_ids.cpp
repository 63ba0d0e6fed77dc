/*
 * Copies the transcribing ids and then the active dictation's id as text into one set, so an id in
 * both appears once.
 */
#include "app/history/protected_ids.h"

#include "app/session/app_context.h"

namespace murmia::app_history {

std::set<std::string> collect_protected_recording_ids(session::AppContext& ctx) {
  std::set<std::string> ids;
  for (const auto& id : ctx.recordings().transcribing_ids()) ids.insert(id.text());
  if (auto active = ctx.dictation().active_recording_id()) ids.insert(active->text());
  return ids;
}

}  // namespace murmia::app_history
