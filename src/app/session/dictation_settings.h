// What one run works from: its own copy of the settings, the preset that copy selects, the provider of the
// recording and its key; and the guarded row write of a running dictation.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/session/app_context.h"
#include "history/history_store.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "transcription/api_keys.h"

namespace murmia::session {

// An independent deep copy; callers hold the settings lock only for the copy (AppContext::settings.get()).
settings::AppSettings clone_app_settings(const settings::AppSettings& settings);
// The first preset whose id equals activePresetId byte for byte, else the built-in "stt-optimized".
settings::DspPreset resolve_active_preset(const settings::AppSettings& settings);
// Exactly "openrouter" or "openai"; any other text is RequestValidationFailed "unknown recording provider".
Result<settings::TranscriptionProvider> parse_recording_provider(std::string_view text);
// No key for a missing credential or an empty secret; the store's failures as they come.
using transcription::load_provider_api_key;

// Under exit_flags_lock: Cancelled, with nothing written, when the session generation moved on from `generation`
// or the run's signal fired; otherwise the whole row in one transaction under the history lock, StorageFailed
// "recording missing" when no row has its id. A cancel therefore lands before the check or after the write.
Result<void> commit_recording_unless_cancelled(AppContext& ctx, std::uint64_t generation,
                                               const platform::CancelSignal& cancel,
                                               const history::HistoryRecording& row);

// One reader's view of a pipeline's cancellation signal: the value and whether it changed since this reader last
// looked.
class CancelReader {
 public:
  explicit CancelReader(platform::CancelSignal signal) : signal_(std::move(signal)), seen_(signal_.is_cancelled()) {}
  struct Read {
    bool cancelled = false;
    bool changed = false;
  };
  Read read() {
    const bool now = signal_.is_cancelled();
    const bool changed = now != seen_;
    seen_ = now;
    return {now, changed};
  }

 private:
  platform::CancelSignal signal_;
  bool seen_;
};
inline CancelReader::Read read_cancel_signal(CancelReader& reader) { return reader.read(); }

}  // namespace murmia::session
