// The audio file names retention and the orphan clean-up must leave alone right now: files claimed by running
// operations, the audio of running transcriptions and of the dictation under way, the filter sample's and the
// live filter previews' files, and the comparison's clips.
#pragma once

#include "app/session/app_context_fwd.h"
#include "history/retention.h"

namespace murmia::app_history {

// Each context part is read under its own lock, one after the other (never two held), and the audio folder is
// listed at most twice. Never fails (an unlistable folder adds nothing); the result is the caller's own copy.
// Call it before taking the history lock.
history::ProtectedNames collect_protected_audio_names(session::AppContext& ctx);

}  // namespace murmia::app_history
