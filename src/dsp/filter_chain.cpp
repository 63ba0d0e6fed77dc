/*
 * Runs a preset's enabled filters in slot order over float samples, either over a whole buffer or
 * block by block through ChainStream. build_filter_chain comes first: it checks the preset and
 * computes the coefficients. Both ways share the stage functions, which keep their memory in
 * FilterChain, so a stage goes on where the last block stopped. The noise stage is the exception:
 * it works in fixed frames and its output lags by one, so both ways drop the first frame and feed
 * a padded tail to get as many samples out as went in. Non-finite stage output ends the run with
 * an error.
 */
#include "dsp/filter_chain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/stage_support.h"
#include "platform/float_mode.h"

namespace murmia::dsp {

namespace {

using settings::FilterKind;

// Amplitude decibels: 20 dB is a factor of 10, 0 dB is 1 and -20 dB is 0.1.
float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

// holdMs x 0.001 x rate as a sample count: truncated, negative or NaN gives 0, too large saturates.
std::uint32_t hold_samples(float hold_ms, float sample_rate) {
  const float h = hold_ms * 0.001f * sample_rate;
  // Written as a negated comparison so that NaN takes this branch too.
  if (!(h > 0.0f)) return 0;
  // 2^32 is the first value that does not fit; casting it or anything larger would be undefined
  // behaviour.
  if (h >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(h);
}

DynamicsState dynamics_state(const settings::DynamicsConfig& c, bool is_expander) {
  DynamicsState s;
  s.config = c;
  s.attack_coeff = time_coefficient(c.attack_ms, c.sample_rate);
  s.release_coeff = time_coefficient(c.release_ms, c.sample_rate);
  s.is_expander = is_expander;
  return s;
}

std::expected<void, AppError> check_dynamics(const settings::DynamicsConfig& c) {
  // The negated comparisons also reject NaN. A ratio of at least 1 keeps the slope in run_dynamics
  // from going negative, which would turn a reduction into a boost.
  if (!(c.ratio >= 1.0f)) return std::unexpected(processing_failed("ratio must be >= 1"));
  // With a positive sample rate, positive times keep the coefficients from time_coefficient
  // between 0 and 1, so the envelope cannot run away.
  if (!(c.attack_ms > 0.0f && c.release_ms > 0.0f)) {
    return std::unexpected(processing_failed("attack and release must be positive"));
  }
  return {};
}

// The stages answer whether all their output is finite, checked on the way rather than in a pass of its own.
bool run_high_pass(FilterChain& c, std::span<float> s) {
  // The memory is worked on in locals and stored back after the loop, so the next block continues
  // the recurrence without a click at the border.
  float x1 = c.x1, x2 = c.x2, y1 = c.y1, y2 = c.y2;
  bool ok = true;
  for (float& v : s) {
    const float x = v;
    const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    v = y;
    // A non-finite y also stays in the memory and carries into later samples. The loop still runs
    // to its end, and the caller turns the result into an error.
    ok &= std::isfinite(y);
  }
  c.x1 = x1, c.x2 = x2, c.y1 = y1, c.y2 = y2;
  return ok;
}

bool run_gain(const settings::GainConfig& g, std::span<float> s) {
  const float k = db_to_linear(g.db);
  bool ok = true;
  for (float& v : s) {
    v *= k;
    ok &= std::isfinite(v);
  }
  return ok;
}

// The gate has hysteresis. A level at or above the open threshold opens it fully at once and
// refills the hold; a level below the close threshold first uses up the hold and then shrinks the
// gain; a level between the two changes neither. The gain starts at 0, so the output is silent
// until the first sample that opens the gate.
bool run_gate(FilterChain& c, std::span<float> s) {
  const settings::GateConfig& g = c.preset.gate;
  const float open_level = db_to_linear(g.open_threshold_db);
  const float close_level = db_to_linear(g.close_threshold_db);
  const std::uint32_t hold = hold_samples(g.hold_ms, g.sample_rate);
  const float release = time_coefficient(g.release_ms, g.sample_rate);
  bool ok = true;
  for (float& x : s) {
    const float a = std::fabs(x);
    if (a >= open_level) {
      c.gate_open = true;
      c.gate_hold = hold;
      c.gate_gain = 1.0f;
    } else if (a < close_level && c.gate_open) {
      if (c.gate_hold > 0) {
        --c.gate_hold;
      } else {
        c.gate_gain = c.gate_gain * release;
        // Multiplying alone would only creep towards 0, so below 0.001 (-60 dB) the gate shuts
        // completely. With a release factor of 0.999 that takes about 6900 samples after the hold.
        if (c.gate_gain < 0.001f) {
          c.gate_open = false;
          c.gate_gain = 0.0f;
          c.gate_hold = 0;
        }
      }
    }
    x = x * c.gate_gain;
    ok &= std::isfinite(x);
  }
  return ok;
}

bool run_limiter(FilterChain& c, std::span<float> s) {
  const float w = db_to_linear(c.preset.limiter.threshold_db);
  const float r = c.limiter_release_coeff;
  float g = c.limiter_gain;
  bool ok = true;
  for (float& x : s) {
    const float a = std::fabs(x);
    // Tests the sample against the gain already in force. With w = 0.5 and g = 1, a sample of 0.8
    // gives k = 0.625 and g drops to it at once; a following 0.6 would come out at 0.375, so k is
    // 1 and g starts to recover.
    const float k = a * g > w ? w / std::max(a, 1e-12f) : 1.0f;
    if (k < g) {
      g = k;
    } else {
      g = std::min(1.0f - r + r * g, 1.0f);
    }
    float y = x * g;
    // The recovery step may raise g after the test above, which can lift this sample just over the
    // threshold; it is then clipped there with its sign kept.
    if (std::fabs(y) > w) y = std::copysign(w, y);
    x = y;
    ok &= std::isfinite(y);
  }
  c.limiter_gain = g;
  return ok;
}

// One denoiser frame from `frame` (16-bit scale in c.in_frame); its output, back at unit scale, goes to `sink`
// unless it is the frame whose output only holds the denoiser's lag.
template <class Sink>
void run_noise_frame(NoiseStage& st, Sink&& sink) {
  st.denoiser->process_frame(st.in_frame, st.out_frame);
  // Happens once per denoiser; NoiseStage::reset() arms it again together with a new one.
  if (st.first_frame) {
    st.first_frame = false;
    return;
  }
  for (const float v : st.out_frame) sink(std::clamp(v * (1.0f / 32768.0f), -1.0f, 1.0f));
}

// The end of the noise stage's input: what is left of it padded with zeros, then one frame of zeros, so every
// input sample gets its output through the denoiser's lag. `sink` drops what is past the last input.
template <class Sink>
void run_noise_tail(NoiseStage& st, Sink&& sink) {
  // For two and a half frames of input, the two whole frames have delivered one frame. The padded
  // half delivers the second and the zero frame the third, of which the caller keeps only the
  // first half.
  if (!st.leftover.empty()) {
    std::fill(st.in_frame.begin(), st.in_frame.end(), 0.0f);
    for (std::size_t i = 0; i < st.leftover.size(); ++i) st.in_frame[i] = st.leftover[i] * 32768.0f;
    run_noise_frame(st, sink);
  }
  std::fill(st.in_frame.begin(), st.in_frame.end(), 0.0f);
  run_noise_frame(st, sink);
}

std::expected<void, AppError> run_noise(FilterChain& c, std::vector<float>& samples) {
  const float mix = std::clamp(c.preset.rnnoise_mix, 0.0f, 1.0f);
  const float dry = 1.0f - mix;
  NoiseStage& st = c.noise;
  const std::size_t n = samples.size();
  // Grows by the input and shrinks by what is delivered; what remains after the whole frames is
  // what the tail has to supply.
  st.owed += n;

  // Denoised sample k lands on samples[k], mixed with the input still there. The suppressor's lag keeps the
  // write position a frame behind the read position, so the whole pass works in place.
  std::size_t produced = 0;
  auto keep = [&](float d) {
    if (produced < n) samples[produced] = mix >= 1.0f ? d : d * mix + samples[produced] * dry;
    // Counts outputs beyond n as well, so the check at the end notices a surplus as well as a
    // shortage.
    ++produced;
  };

  // The working input is leftover + buffer; frames are cut from it without copying the buffer.
  const std::size_t lead = st.leftover.size();
  const std::size_t total = lead + n;
  // Rounds down to whole frames. If a frame were 4 samples, a lead of 1 and 10 new samples would
  // give a total of 11 and a whole of 8; the 3 samples from index 7 on would become the leftover.
  const std::size_t whole = total / denoiser_frame_samples * denoiser_frame_samples;
  float* frame = st.in_frame.data();
  std::size_t f = 0;
  if (whole > 0 && lead > 0) {
    // The first frame starts in the leftover of the last pass.
    for (std::size_t i = 0; i < lead; ++i) frame[i] = st.leftover[i] * 32768.0f;
    for (std::size_t i = lead; i < denoiser_frame_samples; ++i) frame[i] = samples[i - lead] * 32768.0f;
    run_noise_frame(st, keep);
    f = denoiser_frame_samples;
  }
  // The same as `keep` sample by sample, a whole frame's output at once.
  const float* denoised = st.out_frame.data();
  auto keep_frame = [&] {
    const std::size_t room = produced < n ? std::min(denoiser_frame_samples, n - produced) : 0;
    float* to = samples.data() + produced;
    if (mix >= 1.0f) {
      for (std::size_t i = 0; i < room; ++i) to[i] = std::clamp(denoised[i] * (1.0f / 32768.0f), -1.0f, 1.0f);
    } else {
      for (std::size_t i = 0; i < room; ++i) {
        to[i] = std::clamp(denoised[i] * (1.0f / 32768.0f), -1.0f, 1.0f) * mix + to[i] * dry;
      }
    }
    produced += denoiser_frame_samples;
  };
  for (; f < whole; f += denoiser_frame_samples) {
    // f counts from the start of the leftover, so the index into the buffer is f - lead. It cannot
    // be negative: with a lead, the block above has already moved f on by a full frame, which is
    // longer than the leftover.
    const float* from = samples.data() + (f - lead);
    for (std::size_t i = 0; i < denoiser_frame_samples; ++i) frame[i] = from[i] * 32768.0f;
    st.denoiser->process_frame(st.in_frame, st.out_frame);
    if (st.first_frame) {
      st.first_frame = false;
    } else {
      keep_frame();
    }
  }
  if (whole > 0) {
    st.leftover.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole - lead), samples.end());
  } else {
    st.leftover.insert(st.leftover.end(), samples.begin(), samples.end());
  }

  // owed is unsigned, so the min keeps the subtraction from wrapping around.
  st.owed -= std::min<std::uint64_t>(st.owed, produced);
  // A fresh stage gives nothing for its first frame, so samples are still owed here. The tail
  // delivers them, and because its zeros have gone through the denoiser, reset() replaces it
  // before another noise pass.
  if (st.owed > 0) {
    std::uint64_t tail_left = st.owed;
    auto keep_tail = [&](float d) {
      if (tail_left == 0) return;
      --tail_left;
      keep(d);
    };
    run_noise_tail(st, keep_tail);
    st.reset();
  }

  if (produced != n) return std::unexpected(processing_failed("RNNoise returned an incomplete aligned buffer"));
  return {};
}

}  // namespace

// The share of the old value a one-pole smoother keeps per sample, so that 1/e (about 37%) is left
// after the given time. 10 ms at 48000 Hz is 480 samples, which gives exp(-1/480), about 0.9979.
float time_coefficient(float ms, float sample_rate) { return std::exp(-1.0f / (ms * 0.001f * sample_rate)); }

// Makes a new denoiser rather than clearing the old one. first_frame goes back to true because the
// new one starts with its own lag.
void NoiseStage::reset() {
  denoiser = factory();
  leftover.clear();
  first_frame = true;
  owed = 0;
}

std::expected<FilterChain, AppError> build_filter_chain(const settings::DspPreset& preset,
                                                        DenoiserFactory denoiser_factory) {
  const auto& hp = preset.high_pass;
  // The cutoff must lie strictly between 0 and half the sample rate. At either end alpha would be
  // 0 and the filter's poles would sit on the unit circle, where it no longer settles. NaN fails
  // the test as well.
  if (!(hp.cutoff_hz > 0.0f && hp.cutoff_hz < 0.5f * hp.sample_rate)) {
    return std::unexpected(processing_failed("high-pass cutoff out of range"));
  }
  if (auto c = check_dynamics(preset.compressor); !c) return std::unexpected(c.error());
  if (auto c = check_dynamics(preset.expander); !c) return std::unexpected(c.error());

  FilterChain chain;
  chain.preset = preset;
  const float w0 = 2.0f * std::numbers::pi_v<float> * hp.cutoff_hz / hp.sample_rate;
  const float cos_w0 = std::cos(w0);
  // The general form is sin(w0) / (2Q); Q = 1/sqrt(2) gives the flat Butterworth response. Below,
  // b0 + b1 + b2 cancels to 0, which is what removes a constant offset.
  const float alpha = std::sin(w0) / std::sqrt(2.0f);
  const float a0 = 1.0f + alpha;
  chain.b0 = (1.0f + cos_w0) / 2.0f / a0;
  chain.b1 = -(1.0f + cos_w0) / a0;
  chain.b2 = chain.b0;
  chain.a1 = -2.0f * cos_w0 / a0;
  chain.a2 = (1.0f - alpha) / a0;
  chain.compressor = dynamics_state(preset.compressor, false);
  chain.expander = dynamics_state(preset.expander, true);
  chain.limiter_release_coeff = time_coefficient(preset.limiter.release_ms, preset.limiter.sample_rate);

  chain.noise.factory = denoiser_factory ? std::move(denoiser_factory) : DenoiserFactory(make_speex_denoiser);
  // The suppressor is made on first use: most previews and chains without the stage never need one.
  chain.noise.in_frame.assign(denoiser_frame_samples, 0.0f);
  chain.noise.out_frame.assign(denoiser_frame_samples, 0.0f);
  return chain;
}

namespace {

bool run_dynamics(DynamicsState& state, std::span<float> samples) {
  const auto& c = state.config;
  const float threshold = db_to_linear(c.threshold_db);
  const float makeup = db_to_linear(c.makeup_db);
  // Gain change in dB per dB of distance from the threshold. A compressor with ratio 4 and
  // threshold -20 has slope 0.75, so a level of -12 is 8 over and is lowered by 6 dB to -18. An
  // expander with ratio 2 and threshold -40 has slope 1, so a level of -50 is lowered by 10 dB to
  // -60.
  const float slope = state.is_expander ? c.ratio - 1.0f : 1.0f - 1.0f / c.ratio;
  float e = state.envelope;
  bool ok = true;
  for (float& x : samples) {
    const float a = std::fabs(x);
    // A rising level follows the attack time, a falling one the release time; e then moves towards
    // a by the share 1 - coeff.
    const float coeff = a > e ? state.attack_coeff : state.release_coeff;
    e = (1.0f - coeff) * a + coeff * e;
    // The floor, -180 dB, keeps the logarithm finite when the envelope is 0, as it is at the start
    // of a silent recording.
    const float level = std::max(e, 1e-9f);
    // Outside the acting range the gain is 0 dB, i.e. exactly 1; the logarithms are only taken where needed.
    const bool acts = state.is_expander ? level < threshold : level > threshold;
    float y = x;
    if (acts) {
      const float d = 20.0f * std::log10(std::max(level, 1e-12f));
      const float gain_db = state.is_expander ? (d - c.threshold_db) * slope : -(d - c.threshold_db) * slope;
      y = x * db_to_linear(gain_db);
    }
    // Makeup gain applies to every sample, also where the dynamics do not act.
    x = y * makeup;
    ok &= std::isfinite(x);
  }
  state.envelope = e;
  return ok;
}

}  // namespace

// Changes the samples and the envelope only. The answer of the finite check is discarded, so a
// caller that needs it has to test the samples itself.
void apply_dynamics(DynamicsState& state, std::span<float> samples) {
  const platform::SubnormalsAsZero subnormals;
  (void)run_dynamics(state, samples);
}

namespace {

// One sample-by-sample stage over a block; false when its output is not all finite.
bool run_plain_stage(FilterChain& chain, FilterKind kind, std::span<float> samples) {
  switch (kind) {
    case FilterKind::high_pass:
      return run_high_pass(chain, samples);
    case FilterKind::gain:
      return run_gain(chain.preset.gain, samples);
    case FilterKind::compressor:
      return run_dynamics(chain.compressor, samples);
    case FilterKind::expander:
      return run_dynamics(chain.expander, samples);
    case FilterKind::gate:
      return run_gate(chain, samples);
    case FilterKind::limiter:
      return run_limiter(chain, samples);
    // Never reached from run_stages: both ranges that ChainStream passes leave out the noise
    // stage's index.
    case FilterKind::rnnoise:
      break;
  }
  return true;
}

}  // namespace

std::expected<ChainStream, AppError> ChainStream::create(const settings::DspPreset& preset,
                                                         DenoiserFactory denoiser_factory) {
  auto chain = build_filter_chain(preset, std::move(denoiser_factory));
  if (!chain) return std::unexpected(chain.error());
  ChainStream s;
  s.chain_ = std::move(*chain);
  for (const settings::FilterSlot& slot : s.chain_.preset.order) {
    if (!slot.enabled) continue;
    if (slot.kind == FilterKind::rnnoise) {
      // Clamping makes a negative mix no stage as well, and the negated comparison does the same
      // for NaN.
      if (!(std::clamp(s.chain_.preset.rnnoise_mix, 0.0f, 1.0f) > 0.0f)) continue;  // a mix of 0 is no stage
      // The whole-buffer pass restarts the suppressor after each noise stage; a stream has one.
      if (std::find(s.stages_.begin(), s.stages_.end(), FilterKind::rnnoise) != s.stages_.end()) {
        return std::unexpected(processing_failed("a streamed chain has at most one noise stage"));
      }
    }
    s.stages_.push_back(slot.kind);
    if (slot.kind == FilterKind::rnnoise) s.noise_at_ = s.stages_.size() - 1;
  }
  if (std::find(s.stages_.begin(), s.stages_.end(), FilterKind::rnnoise) == s.stages_.end()) {
    // Marks a chain without a noise stage; it can only be set once stages_ has its final length.
    s.noise_at_ = s.stages_.size();
  }
  return s;
}

std::expected<void, AppError> ChainStream::run_stages(std::size_t from, std::size_t to, std::vector<float>& samples) {
  for (std::size_t i = from; i < to; ++i) {
    if (!run_plain_stage(chain_, stages_[i], samples)) {
      return std::unexpected(processing_failed("non-finite samples after filter"));
    }
  }
  return {};
}

std::expected<void, AppError> ChainStream::push(std::span<const float> block, std::vector<float>& out) {
  // push(), finish() and apply_filter_chain() all hold this for the whole call, so streamed and
  // whole-buffer runs calculate in the same float mode.
  const platform::SubnormalsAsZero subnormals;
  if (finished_) return std::unexpected(processing_failed("chain stream already finished"));
  if (block.empty()) return {};
  work_.assign(block.begin(), block.end());
  if (auto r = run_stages(0, std::min(noise_at_, stages_.size()), work_); !r) return r;
  if (noise_at_ == stages_.size()) {
    out.insert(out.end(), work_.begin(), work_.end());
    return {};
  }

  // The noise stage: the same framing, suppressor calls and mix as run_noise, with the dry input kept until the
  // frame after it has been run.
  NoiseStage& st = chain_.noise;
  if (!st.denoiser) st.denoiser = st.factory();
  const float mix = std::clamp(chain_.preset.rnnoise_mix, 0.0f, 1.0f);
  const float dry = 1.0f - mix;
  noise_out_.clear();
  auto keep = [&](float d) {
    // Cannot run past the end of dry_: the first frame's output is dropped, so the outputs stay at
    // least one frame behind the inputs stored.
    const float x = dry_[dry_head_++];
    noise_out_.push_back(mix >= 1.0f ? d : d * mix + x * dry);
  };
  // Every input is kept dry before any frame runs; an output only ever reads the dry input of its own sample.
  dry_.insert(dry_.end(), work_.begin(), work_.end());
  noise_out_.reserve(work_.size() + denoiser_frame_samples);
  float* frame = st.in_frame.data();
  // Each turn completes one frame from the leftover and new samples; when they do not suffice,
  // they join the leftover and the loop ends. If a frame were 4 samples, 3 held and a block of 6
  // would take 1 and run, take 4 and run, and hold the last 1.
  for (std::size_t at = 0; at < work_.size();) {
    const std::size_t held = st.leftover.size();
    const std::size_t take = std::min(denoiser_frame_samples - held, work_.size() - at);
    if (take < denoiser_frame_samples - held) {
      st.leftover.insert(st.leftover.end(), work_.begin() + static_cast<std::ptrdiff_t>(at), work_.end());
      break;
    }
    for (std::size_t i = 0; i < held; ++i) frame[i] = st.leftover[i] * 32768.0f;
    for (std::size_t i = 0; i < take; ++i) frame[held + i] = work_[at + i] * 32768.0f;
    st.leftover.clear();
    at += take;
    run_noise_frame(st, keep);
  }
  // The used front is cut off only once it is longer than a frame, so the vector is not shifted
  // after every single frame. dry_head_ has to return to 0 with the cut, since it indexes the
  // shortened vector.
  if (dry_head_ > denoiser_frame_samples) {
    dry_.erase(dry_.begin(), dry_.begin() + static_cast<std::ptrdiff_t>(dry_head_));
    dry_head_ = 0;
  }
  if (!all_finite(noise_out_)) return std::unexpected(processing_failed("non-finite samples after filter"));
  // noise_out_ may be empty when the block completed no frame; the later stages then leave their
  // state untouched.
  if (auto r = run_stages(noise_at_ + 1, stages_.size(), noise_out_); !r) return r;
  out.insert(out.end(), noise_out_.begin(), noise_out_.end());
  return {};
}

std::expected<void, AppError> ChainStream::finish(std::vector<float>& out) {
  const platform::SubnormalsAsZero subnormals;
  if (finished_) return {};
  // Set before the work, so the stream is spent even if the tail fails. A second finish() succeeds
  // and appends nothing, while a later push() is an error.
  finished_ = true;
  // Without a noise stage nothing is held back. The second test also covers a stream that never
  // received a sample, whose denoiser was never made and must not be called.
  if (noise_at_ == stages_.size() || dry_head_ == dry_.size()) return {};
  NoiseStage& st = chain_.noise;
  const float mix = std::clamp(chain_.preset.rnnoise_mix, 0.0f, 1.0f);
  const float dry = 1.0f - mix;
  noise_out_.clear();
  // The same tail as the whole-buffer pass, until every input has its output.
  run_noise_tail(st, [&](float d) {
    if (dry_head_ == dry_.size()) return;
    const float x = dry_[dry_head_++];
    noise_out_.push_back(mix >= 1.0f ? d : d * mix + x * dry);
  });
  st.leftover.clear();
  if (dry_head_ != dry_.size()) {
    return std::unexpected(processing_failed("RNNoise returned an incomplete aligned buffer"));
  }
  if (!all_finite(noise_out_)) return std::unexpected(processing_failed("non-finite samples after filter"));
  if (auto r = run_stages(noise_at_ + 1, stages_.size(), noise_out_); !r) return r;
  out.insert(out.end(), noise_out_.begin(), noise_out_.end());
  return {};
}

std::expected<FilteredAudio, AppError> apply_filter_chain(FilterChain& chain, std::vector<float> samples,
                                                          bool with_metrics) {
  const platform::SubnormalsAsZero subnormals;
  FilteredAudio out;
  // Returns before any stage, so no denoiser is made and the metrics stay zero even when asked
  // for.
  if (samples.empty()) {
    out.samples = std::move(samples);
    return out;
  }
  // Filter memories stay in the chain, so a second call with it continues from the first; only the
  // noise stage starts afresh, as run_noise resets it.
  for (const settings::FilterSlot& slot : chain.preset.order) {
    if (!slot.enabled) continue;
    bool finite = true;
    switch (slot.kind) {
      case FilterKind::high_pass:
        finite = run_high_pass(chain, samples);
        break;
      case FilterKind::rnnoise: {
        if (!(std::clamp(chain.preset.rnnoise_mix, 0.0f, 1.0f) > 0.0f)) continue;  // a mix of 0 is no stage
        if (!chain.noise.denoiser) chain.noise.denoiser = chain.noise.factory();
        if (auto r = run_noise(chain, samples); !r) return std::unexpected(r.error());
        finite = all_finite(samples);
        break;
      }
      case FilterKind::gain:
        finite = run_gain(chain.preset.gain, samples);
        break;
      case FilterKind::compressor:
        finite = run_dynamics(chain.compressor, samples);
        break;
      case FilterKind::expander:
        finite = run_dynamics(chain.expander, samples);
        break;
      case FilterKind::gate:
        finite = run_gate(chain, samples);
        break;
      case FilterKind::limiter:
        finite = run_limiter(chain, samples);
        break;
    }
    if (!finite) return std::unexpected(processing_failed("non-finite samples after filter"));
  }
  if (with_metrics) out.metrics = measure_audio_levels(samples);
  out.samples = std::move(samples);
  return out;
}

std::expected<std::vector<float>, AppError> run_dsp_chain(const settings::DspPreset& preset,
                                                          std::vector<float> samples) {
  auto chain = build_filter_chain(preset);
  if (!chain) return std::unexpected(chain.error());
  auto out = apply_filter_chain(*chain, std::move(samples), false);
  if (!out) return std::unexpected(out.error());
  // The samples are a member of out, so without the move the whole vector would be copied.
  return std::move(out->samples);
}

}  // namespace murmia::dsp
