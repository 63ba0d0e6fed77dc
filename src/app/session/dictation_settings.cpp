/*
 * Picks what one dictation run needs out of the settings: a copy, the active preset and the parsed
 * provider.
 */
#include "app/session/dictation_settings.h"

#include <mutex>

namespace murmia::session {

settings::AppSettings clone_app_settings(const settings::AppSettings& settings) { return settings; }

// Returns the preset by value, so the result stays valid when the settings it came from change or
// go away.
settings::DspPreset resolve_active_preset(const settings::AppSettings& settings) {
  for (const auto& preset : settings.presets) {
    if (preset.id == settings.active_preset_id) return preset;
  }
  return settings::builtin_stt_optimized_preset();
}

Result<settings::TranscriptionProvider> parse_recording_provider(std::string_view text) {
  auto provider = transcription::parse_transcription_provider(text);
  if (!provider) return std::unexpected(validation_failed("unknown recording provider"));
  return *provider;
}

}  // namespace murmia::session
