/*
 * Plays a short synthesized cue on the default output device and packs the cues into a byte block
 * for previews. spawn_cue starts a detached thread that runs run_cue_player, which synthesizes the
 * cue at the device's own rate, lets the stream's callback copy it out and sleeps until it has
 * been heard. Failures on that path are only logged, so the caller of spawn_cue learns nothing of
 * them.
 */
#include "audio/cue/cue_player.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::audio {

namespace {

using namespace std::chrono_literals;
// Added to the cue's length so that the stream is not dropped while its last samples are still on
// their way out.
constexpr auto release_margin = 80ms;
constexpr std::size_t cue_thread_stack = 2 * 1024 * 1024;

AppError cue_failed(std::string detail) { return AppError(ErrorKind::AudioCaptureFailed, std::move(detail)); }

// Spreads the mono cue over interleaved frames: the first two channels get the sample, the others
// silence, so six channels receive v, v, 0, 0, 0, 0. Past the cue's end whole frames are silent.
// `end` keeps a cut-off last frame inside the buffer, and zero channels count as one so that the
// loop advances.
template <class T, class Convert>
void write_frames(CueOutputState& state, std::span<T> buffer, Convert convert) {
  const std::size_t ch = state.channels > 0 ? state.channels : 1;
  for (std::size_t at = 0; at < buffer.size(); at += ch) {
    const std::size_t end = std::min(buffer.size(), at + ch);
    const bool has_sample = state.position < state.samples.size();
    const T v = has_sample ? convert(state.samples[static_cast<std::size_t>(state.position)]) : T{};
    buffer[at] = v;
    if (at + 1 < end) buffer[at + 1] = v;
    for (std::size_t i = at + 2; i < end; ++i) buffer[i] = T{};
    ++state.position;
  }
}

// 24000 samples at 48000 Hz give 500 ms plus the margin, 580 ms. The rate must not be zero. The
// cap keeps the cast and the addition within 64 bits.
std::chrono::milliseconds playback_wait(std::size_t samples, std::uint32_t rate) {
  const double ms = std::floor(static_cast<double>(samples) / static_cast<double>(rate) * 1000.0);
  const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
  const auto whole = ms >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(ms);
  return std::chrono::milliseconds(whole) + release_margin;
}

}  // namespace

std::int16_t cue_sample_i16(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v * 32767.0f);
  if (r <= -32768.0f) return -32768;
  if (r >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(r);
}

void write_cue_output_f32(CueOutputState& state, std::span<float> buffer) {
  write_frames(state, buffer, [](float v) { return v; });
}

void write_cue_output_i16(CueOutputState& state, std::span<std::int16_t> buffer) {
  write_frames(state, buffer, cue_sample_i16);
}

Result<void> run_cue_player(platform::AudioHost& host, settings::CuePreset preset, CueSound sound) {
  auto device = host.default_output_device();
  if (!device) return std::unexpected(cue_failed("no output device"));
  auto config = device->default_output_config();
  if (!config) return std::unexpected(cue_failed(config.error()));
  // A device without a rate cannot play anything, and its cue length would be undefined.
  if (config->sample_rate == 0) return std::unexpected(cue_failed("unsupported output format"));

  // Shared with the callback, which holds its own reference and so keeps the samples alive as long
  // as it exists.
  auto state = std::make_shared<CueOutputState>();
  state->samples = synthesize_cue(preset, sound, config->sample_rate);
  state->channels = config->channels;
  const auto wait = playback_wait(state->samples.size(), config->sample_rate);

  platform::OutputCallback data;
  if (config->format == platform::SampleFormat::F32) {
    data = std::function<void(std::span<float>)>([state](std::span<float> b) { write_cue_output_f32(*state, b); });
  } else if (config->format == platform::SampleFormat::I16) {
    data = std::function<void(std::span<std::int16_t>)>(
        [state](std::span<std::int16_t> b) { write_cue_output_i16(*state, b); });
  } else {
    return std::unexpected(cue_failed("unsupported output format"));
  }
  // A stream error while playing is logged but does not shorten the sleep below.
  auto stream = device->build_output_stream(*config, std::move(data), [](const platform::StreamError& e) {
    log::warn(cue_log_target, "cue stream", {{"error", platform::stream_error_text(e)}});
  });
  if (!stream) return std::unexpected(cue_failed(stream.error()));
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(cue_failed(played.error()));
  }
  // The callback does not signal the cue's end; the sleep, a little longer than the cue, decides it.
  platform::sys_clock().sleep_for(wait);
  stream->reset();
  return {};
}

void cue_thread_main(settings::CuePreset preset, CueSound sound) {
  auto played = run_cue_player(platform::default_audio_host(), preset, sound);
  if (!played) log::warn(cue_log_target, "dictation cue failed", {{"error", error_kind_message(played.error())}});
}

// The thread is detached and takes both arguments by value, so nothing of the caller's has to
// outlive this call.
void spawn_cue(settings::CuePreset preset, CueSound sound) {
  auto thread = platform::spawn(platform::ThreadOptions{std::nullopt, cue_thread_stack},
                                [preset, sound] { cue_thread_main(preset, sound); });
  if (!thread) {
    log::warn(cue_log_target, "cue thread could not start", {{"error", thread.error().text}});
    return;
  }
  thread->detach();
}

// Layout, all little-endian: the rate in four bytes, then for each cue a 16-bit sample count and
// its 16-bit samples. The cues carry no tag, so a reader relies on the loop order: classic, soft,
// warm, each start before stop.
std::vector<std::uint8_t> get_cue_previews() {
  constexpr std::uint32_t rate = 48000;
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((rate >> (8 * i)) & 0xFF));
  for (auto preset : {settings::CuePreset::classic, settings::CuePreset::soft, settings::CuePreset::warm}) {
    for (auto sound : {CueSound::start, CueSound::stop}) {
      const auto samples = synthesize_cue(preset, sound, rate);
      // A count above 65535 would be cut by the cast and shift everything a reader takes after it.
      if (samples.size() > std::numeric_limits<std::uint16_t>::max())
        platform::panic("cue samples fit in 16-bit length");
      u16(static_cast<std::uint16_t>(samples.size()));
      for (const float s : samples) u16(static_cast<std::uint16_t>(cue_sample_i16(s)));
    }
  }
  return out;
}

}  // namespace murmia::audio
