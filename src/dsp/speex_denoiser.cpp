// SpeexDSP's preprocessor standing in for RNNoise. It works on 16-bit integers in place; the stage hands it
// floats at 16-bit scale, which may exceed the integer range (1.0 x 32768), so values are rounded and clamped
// explicitly before the conversion.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <speex/speex_preprocess.h>

#include "dsp/denoiser.h"

namespace murmia::dsp {

namespace {

constexpr int speex_rate = 48000;

// Rounds halves away from zero and saturates, like clamping std::round(v), NaN giving 0, four values at a time.
// After the clamp a value is below 2^23 in magnitude, so its whole part (truncated) and its fraction (the
// difference, exact in float) tell the rounding without leaving float arithmetic. Written with vector types, since
// the compiler keeps the plain per-value form scalar, with a branch for each comparison; both give the same
// integer for every float.
using Floats = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));
using Shorts = std::int16_t __attribute__((vector_size(8)));

void to_int16(std::span<const float> from, spx_int16_t* to) {
  const Floats low = {-32768.0f, -32768.0f, -32768.0f, -32768.0f};
  const Floats high = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
  const Floats half = {0.5f, 0.5f, 0.5f, 0.5f};
  for (std::size_t i = 0; i + 4 <= from.size(); i += 4) {
    Floats v;
    std::memcpy(&v, from.data() + i, sizeof v);
    Floats c = v < low ? low : v;
    c = c > high ? high : c;
    c = v == v ? c : Floats{};
    Ints whole = __builtin_convertvector(c, Ints);
    const Floats fraction = c - __builtin_convertvector(whole, Floats);
    whole -= fraction >= half;  // a true lane is all ones, -1
    whole += fraction <= -half;
    const Shorts out = __builtin_convertvector(whole, Shorts);
    std::memcpy(to + i, &out, sizeof out);
  }
}

static_assert(denoiser_frame_samples % 4 == 0);

class SpeexDenoiser final : public Denoiser {
 public:
  SpeexDenoiser() : state_(speex_preprocess_state_init(static_cast<int>(denoiser_frame_samples), speex_rate)) {
    int on = 1;
    int off = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
    // VAD is off by default; setting it at all makes the library print a warning on standard error.
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    frame_.resize(denoiser_frame_samples);
  }
  ~SpeexDenoiser() override { speex_preprocess_state_destroy(state_); }
  SpeexDenoiser(const SpeexDenoiser&) = delete;
  SpeexDenoiser& operator=(const SpeexDenoiser&) = delete;

  void process_frame(std::span<const float> in, std::span<float> out) override {
    spx_int16_t* frame = frame_.data();
    to_int16(in.first(denoiser_frame_samples), frame);
    speex_preprocess_run(state_, frame);
    float* to = out.data();
    for (std::size_t i = 0; i < denoiser_frame_samples; ++i) to[i] = static_cast<float>(frame[i]);
  }

 private:
  SpeexPreprocessState* state_;
  std::vector<spx_int16_t> frame_;
};

}  // namespace

std::unique_ptr<Denoiser> make_speex_denoiser() { return std::make_unique<SpeexDenoiser>(); }

}  // namespace murmia::dsp
