// SpeexDSP's preprocessor standing in for RNNoise. It works on 16-bit integers in place; the stage hands it
// floats at 16-bit scale, which may exceed the integer range (1.0 x 32768), so values are rounded and clamped
// explicitly before the conversion.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <speex/speex_preprocess.h>

#include "dsp/denoiser.h"

namespace murmia::dsp {

namespace {

constexpr int speex_rate = 48000;

// Rounds halves away from zero and saturates, like clamping std::round(v), NaN giving 0. After the clamp the value
// is below 2^23 in magnitude, so its whole part (truncated) and its fraction (the difference, exact in float)
// tell the rounding without leaving float arithmetic; a frame's worth of these compiles to vector instructions.
spx_int16_t to_int16(float v) {
  const float c = v == v ? std::clamp(v, -32768.0f, 32767.0f) : 0.0f;
  const int whole = static_cast<int>(c);
  const float fraction = c - static_cast<float>(whole);
  return static_cast<spx_int16_t>(whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0));
}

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
    const float* from = in.data();
    spx_int16_t* frame = frame_.data();
    for (std::size_t i = 0; i < denoiser_frame_samples; ++i) frame[i] = to_int16(from[i]);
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
