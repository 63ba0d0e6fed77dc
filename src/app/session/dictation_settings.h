// What one run works from: its own copy of the settings, the preset that copy selects, the provider of the
// recording and its key.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/session/app_context_fwd.h"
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
