// Playing a cue on the default output device without holding up the dictation, and the cue bank the settings
// page plays its previews from. A cue plays on a thread of its own that nobody waits for; its failures are only
// logged (target "murmia_lib::audio::cue"), so a dictation never fails for a cue.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/cue/cue_synthesis.h"
#include "core/app_error.h"
#include "platform/audio_host.h"

namespace murmia::audio {

inline constexpr std::string_view cue_log_target = "murmia_lib::audio::cue";

// The data callback's own state; only that callback touches it.
struct CueOutputState {
  std::vector<float> samples;
  std::uint32_t channels = 1;
  std::uint64_t position = 0;  // the next cue sample; one per output frame, never reset
};

// Starts an unnamed thread (2 MiB stack) that plays the cue, and returns at once.
void spawn_cue(settings::CuePreset preset, CueSound sound);
// The thread's body: plays, and logs "dictation cue failed" when that fails.
void cue_thread_main(settings::CuePreset preset, CueSound sound);
// Plays the cue to its end on the host's default output device; fails with AudioCaptureFailed.
Result<void> run_cue_player(platform::AudioHost& host, settings::CuePreset preset, CueSound sound);

void write_cue_output_f32(CueOutputState& state, std::span<float> buffer);
void write_cue_output_i16(CueOutputState& state, std::span<std::int16_t> buffer);
// round(v × 32767), halves away from zero, held to the 16-bit range; NaN gives 0.
std::int16_t cue_sample_i16(float v);

// The six cues at 48000 Hz: the rate (u32), then per cue (classic, soft, warm; start then stop) its sample count
// (u16) and its samples (i16), little-endian.
std::vector<std::uint8_t> get_cue_previews();

}  // namespace murmia::audio
