#include "app/session/dictation_settings.h"

#include <mutex>

namespace murmia::session {

settings::AppSettings clone_app_settings(const settings::AppSettings& settings) { return settings; }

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

Result<void> commit_recording_unless_cancelled(AppContext& ctx, std::uint64_t generation,
                                               const platform::CancelSignal& cancel,
                                               const history::HistoryRecording& row) {
  std::lock_guard exit_flags(ctx.exit_flags_lock);
  if (ctx.session_generation.load() != generation || cancel.is_cancelled()) {
    return std::unexpected(AppError(ErrorKind::Cancelled));
  }
  auto history = ctx.history.lock();
  auto changed = history::commit_recording_update(*history, row);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::unexpected(storage_failed("recording missing"));
  return {};
}

}  // namespace murmia::session
