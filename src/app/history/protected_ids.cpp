#include "app/history/protected_ids.h"

namespace murmia::session {

std::set<std::string> collect_protected_recording_ids(AppContext& ctx) {
  std::set<std::string> ids = *ctx.recordings().running_transcriptions().lock();
  if (auto active = *ctx.dictation().active_recording_id().lock()) ids.insert(std::move(*active));
  return ids;
}

}  // namespace murmia::session
