// The recordings nothing may delete right now: the ones being transcribed, retried or reprocessed, and the
// recording of the dictation under way.
#pragma once

#include <set>
#include <string>

#include "app/session/app_context_fwd.h"

namespace murmia::app_history {

// Each set is read under its own lock, one after the other (never both held). Never fails; the result is the
// caller's own copy.
std::set<std::string> collect_protected_recording_ids(session::AppContext& ctx);

}  // namespace murmia::app_history
