/*
 * Turns a recording into the 16000 Hz copy that is uploaded, removing the middle of long silent
 * runs, either over a whole buffer or block by block. Both routes judge the same 160-sample frames
 * with one silence test, keep half the retained pause on each side of a cut and fade the joint.
 * The streaming route tracks absolute 16 kHz positions: push converts a block, consume frames it
 * and releases what can no longer change, and classify starts or ends a cut. finish must come
 * last, since it alone handles the short final frame and releases what is still held.
 */
#include "dsp/silence_compression.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "dsp/stage_support.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::dsp {

namespace {

constexpr const char* session_target = "murmia_lib::app::session";

// Both limits must hold, because either alone misses a kind of sound. One click of 0.003 in an
// otherwise zero frame of 160 has a mean square of about 5.6e-8, well under the limit, yet its
// peak exceeds 0.00178; a steady 0.001 passes the peak test but its mean square of 1e-6 is too
// high. The frame must hold at least one sample, as its size is the divisor.
bool frame_is_silent(std::span<const float> frame) {
  double sum_squares = 0.0;
  float peak = 0.0f;
  for (const float x : frame) {
    sum_squares += static_cast<double>(x) * static_cast<double>(x);
    peak = std::max(peak, std::fabs(x));
  }
  const double mean_square = sum_squares / static_cast<double>(frame.size());
  return mean_square <= silent_mean_square && static_cast<double>(peak) <= silent_peak;
}

// Half-open range of 16 kHz sample positions to remove: `begin` goes, `end` is the first sample
// kept.
struct Cut {
  std::size_t begin;
  std::size_t end;
};

}  // namespace

// Finds the cuts in one pass, then closes the gaps in the same buffer and fades the joints. With
// 500 ms retained, half is 4000 and the shortest cut run 16000 samples: silence from 1600 to 24000
// gives the cut 5600 to 20000, which leaves 8000 samples, exactly 500 ms. The pause range is
// checked even when `enabled` is false.
std::expected<std::vector<float>, AppError> compress_silence(std::span<const float> samples, std::uint32_t sample_rate,
                                                             std::uint32_t max_pause_ms, bool enabled) {
  if (max_pause_ms < min_retained_pause_ms || max_pause_ms > max_retained_pause_ms) {
    return std::unexpected(validation_failed("retained pause must be 500-5000ms"));
  }
  if (sample_rate == 0 || !all_finite(samples)) return std::unexpected(processing_failed("invalid STT audio input"));

  std::vector<float> out = sample_rate == upload_sample_rate
                               ? std::vector<float>(samples.begin(), samples.end())
                               : audio::resample_audio(samples, sample_rate, upload_sample_rate);
  if (!enabled || out.empty()) return out;
  if (!all_finite(out)) return std::unexpected(processing_failed("invalid silence compression input"));

  const std::size_t n = out.size();
  // Half the retained pause stays on each side of a cut; a pause is cut only when it is longer than the retained
  // one by the margin.
  const std::size_t retained_samples = static_cast<std::size_t>(max_pause_ms) * upload_samples_per_ms;
  const std::size_t half = retained_samples / 2;
  const std::size_t shortest_cut = retained_samples + cut_margin_samples;

  std::vector<Cut> cuts;
  bool in_run = false;
  std::size_t run_start = 0;
  // The last frame may be shorter than 160 samples; its mean is taken over its own length, so it
  // is judged by the same limits.
  for (std::size_t at = 0; at < n; at += silence_frame_samples) {
    const std::size_t len = std::min(silence_frame_samples, n - at);
    if (frame_is_silent(std::span<const float>(out).subspan(at, len))) {
      if (!in_run) {
        in_run = true;
        run_start = at;
      }
    } else if (in_run) {
      in_run = false;
      // The run is at least the retained pause plus 8000 samples long, so `at - half` cannot fall
      // before `run_start + half`, and each cut removes 8000 samples or more.
      if (at - run_start >= shortest_cut) cuts.push_back({run_start + half, at - half});
    }
  }
  // Silence that reaches the end never meets a louder frame to close it, so it is closed here with
  // the buffer's end as its boundary.
  if (in_run && n - run_start >= shortest_cut) cuts.push_back({run_start + half, n - half});
  if (cuts.empty()) return out;

  // Move the kept pieces forward in place, noting where two pieces meet.
  std::vector<std::size_t> junctions;
  // Everything before the first cut is already in place, so writing starts there.
  std::size_t write = cuts.front().begin;
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const std::size_t piece_end = c + 1 < cuts.size() ? cuts[c + 1].begin : n;
    junctions.push_back(write);
    // Source and destination may overlap; copying forwards is right because the destination begins
    // before the source.
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(cuts[c].end),
              out.begin() + static_cast<std::ptrdiff_t>(piece_end), out.begin() + static_cast<std::ptrdiff_t>(write));
    write += piece_end - cuts[c].end;
  }
  out.resize(write);

  const std::size_t m = out.size();
  for (const std::size_t j : junctions) {
    const std::size_t f = std::min({j, m - j, cut_fade_samples});
    // The gain is 0 right at the joint and rises linearly outwards on both sides: with f = 80, the
    // samples at i = 40 are halved. At least 4000 samples of kept pause lie on either side of a
    // joint, so neighbouring fades never meet.
    for (std::size_t i = 0; i < f; ++i) {
      const float g = static_cast<float>(i) / static_cast<float>(f);
      out[j - 1 - i] *= g;
      out[j + i] *= g;
    }
  }
  return out;
}

// The input rate is fixed at 48000 Hz. The cut lengths are derived exactly as in compress_silence;
// the two must change together or the outputs diverge.
std::expected<UploadStream, AppError> UploadStream::create(std::uint32_t max_pause_ms, bool enabled) {
  if (max_pause_ms < min_retained_pause_ms || max_pause_ms > max_retained_pause_ms) {
    return std::unexpected(validation_failed("retained pause must be 500-5000ms"));
  }
  auto resampler = audio::ResampleStream::create(48000, upload_sample_rate);
  if (!resampler) return std::unexpected(resampler.error());
  UploadStream s(std::move(*resampler));
  s.enabled_ = enabled;
  const std::size_t retained_samples = static_cast<std::size_t>(max_pause_ms) * upload_samples_per_ms;
  s.half_ = retained_samples / 2;
  s.shortest_cut_ = retained_samples + cut_margin_samples;
  return s;
}

// The block is checked before the resampler sees it, so a refused block leaves the stream's state
// and `out` untouched.
std::expected<void, AppError> UploadStream::push(std::span<const float> samples48k, std::vector<float>& out) {
  if (!all_finite(samples48k)) return std::unexpected(processing_failed("invalid STT audio input"));
  converted_.clear();
  resampler_.push(samples48k, converted_);
  return consume(converted_, out, false);
}

// Fetches the samples the resampler still owes before closing the last frame and pause; the result
// is appended to `out`.
std::expected<void, AppError> UploadStream::finish(std::vector<float>& out) {
  converted_.clear();
  if (auto f = resampler_.finish(converted_); !f) return f;
  return consume(converted_, out, true);
}

// `until` is an absolute 16 kHz position, no further than `received_`. Only the head index moves;
// consume reclaims the space later. A position already passed does nothing.
void UploadStream::emit_to(std::uint64_t until, std::vector<float>& out) {
  if (until <= held_start_) return;
  const auto n = static_cast<std::size_t>(until - held_start_);
  const auto from = held_.begin() + static_cast<std::ptrdiff_t>(held_head_);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  held_head_ += n;
  held_start_ = until;
  emitted_ += n;
}

// Like emit_to, but the samples are discarded, so `emitted_` stays as it is.
void UploadStream::drop_to(std::uint64_t until) {
  if (until <= held_start_) return;
  held_head_ += static_cast<std::size_t>(until - held_start_);
  held_start_ = until;
}

// The junction's left side: what precedes the cut goes out now, its last samples faded. The output after the
// junction keeps at least half the retained pause (4000 samples or more), so the fade is min(j, 80) here just as
// min(j, m - j, 80) is in the whole-buffer pass.
void UploadStream::start_cut(std::uint64_t begin, std::vector<float>& out) {
  emit_to(begin, out);
  fade_ = static_cast<std::size_t>(std::min<std::uint64_t>(emitted_, cut_fade_samples));
  for (std::size_t i = 0; i < fade_; ++i) {
    // These samples are still in `out` even if the caller passes an empty vector each time, since
    // consume holds back the last 80 before a possible cut and the emit_to above has just appended
    // them.
    out[out.size() - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade_);
  }
  cutting_ = true;
}

// The junction's right side: the first samples kept after the cut, faded in.
void UploadStream::fade_after_cut() {
  // Works on held samples, so it must run before they are emitted. At least half the retained
  // pause is still held here, more than the fade needs.
  for (std::size_t i = 0; i < fade_; ++i) held_[held_head_ + i] *= static_cast<float>(i) / static_cast<float>(fade_);
  cutting_ = false;
}

// The frame must still be held in full: `at` may not lie before `held_start_`. Emission stops at
// `framed_` and drops stay half a pause behind, which keeps this true.
void UploadStream::classify(std::uint64_t at, std::size_t len, std::vector<float>& out) {
  const std::span<const float> frame(held_.data() + held_head_ + static_cast<std::size_t>(at - held_start_), len);
  if (frame_is_silent(frame)) {
    if (!in_run_) {
      in_run_ = true;
      run_start_ = at;
    }
    // A pause this long is cut whatever follows: its middle can go at once.
    if (at + len - run_start_ >= shortest_cut_) {
      if (!cutting_) start_cut(run_start_ + half_, out);
      // Keeps the newest half pause, as the silence may end with the next frame. With 500 ms
      // retained and silence from 1600, the cut starts once 17600 is reached: output goes up to
      // 5600 and held samples are dropped to 13600. Each further full silent frame drops 160 more,
      // reaching 20000 if the silence ends at 24000.
      drop_to(at + len - half_);
    }
  } else if (in_run_) {
    in_run_ = false;
    if (cutting_) {
      drop_to(at - half_);
      fade_after_cut();
    }
  }
}

std::expected<void, AppError> UploadStream::consume(std::span<const float> in, std::vector<float>& out, bool at_end) {
  if (!all_finite(in)) return std::unexpected(processing_failed("invalid silence compression input"));
  if (!enabled_) {
    out.insert(out.end(), in.begin(), in.end());
    return {};
  }
  held_.insert(held_.end(), in.begin(), in.end());
  received_ += in.size();
  // A remainder under 160 samples waits for the next block, so frame boundaries do not depend on
  // how the input was split.
  while (received_ - framed_ >= silence_frame_samples) {
    classify(framed_, silence_frame_samples, out);
    framed_ += silence_frame_samples;
  }
  if (at_end) {
    if (received_ > framed_) {
      classify(framed_, static_cast<std::size_t>(received_ - framed_), out);
      framed_ = received_;
    }
    if (cutting_) {
      drop_to(received_ - half_);
      fade_after_cut();
    }
    emit_to(received_, out);
  } else if (!in_run_) {
    // Outside a pause all classified samples are final. While a cut is running neither branch
    // applies, and the tail stays held for its fade-in.
    emit_to(framed_, out);
  } else if (!cutting_) {
    // The last samples before a possible cut wait for the fade.
    emit_to(std::min<std::uint64_t>(framed_, run_start_ + half_ - cut_fade_samples), out);
  }
  // Erasing moves the remaining samples, so it waits until the used part is large and at least
  // half the vector; then no more samples move than are freed.
  if (held_head_ >= 65536 && held_head_ * 2 >= held_.size()) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_head_));
    held_head_ = 0;
  }
  return {};
}

std::filesystem::path upload_wav_path(const std::filesystem::path& recording) {
  std::filesystem::path out = recording;
  out.replace_extension("stt.wav");
  return out;
}

std::expected<std::filesystem::path, AppError> prepare_stt_wav(std::span<const float> samples,
                                                               std::uint32_t sample_rate,
                                                               const std::filesystem::path& recording,
                                                               std::uint32_t max_pause_ms, bool enabled) {
  // `downsample_ms` covers the shortening of pauses as well as the rate conversion; the file write
  // is timed separately. A failed conversion returns before any write.
  auto started = platform::sys_clock().now();
  auto converted = compress_silence(samples, sample_rate, max_pause_ms, enabled);
  if (!converted) return std::unexpected(converted.error());
  const std::uint64_t downsample_ms = elapsed_ms(started);

  const auto path = upload_wav_path(recording);
  started = platform::sys_clock().now();
  if (auto w = audio::write_wav_file(path, upload_sample_rate, *converted); !w) return std::unexpected(w.error());
  const std::uint64_t stt_write_ms = elapsed_ms(started);

  log::info(session_target, "dictation stt wav", {{"downsample_ms", downsample_ms}, {"stt_write_ms", stt_write_ms}});
  return path;
}

}  // namespace murmia::dsp
