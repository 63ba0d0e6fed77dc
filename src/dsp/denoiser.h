// The noise suppressor behind the chain's "rnnoise" stage. The stage relies on the RNNoise frame contract: frames
// of 480 samples at 48000 Hz, values at 16-bit scale (-32768..32767 as floats), and an output that lags the
// input by exactly one frame. The stage drops the first frame's output to undo that lag; a suppressor with any
// other lag would make the dry/wet mix comb-filter.
#pragma once

#include <functional>
#include <memory>
#include <span>

namespace murmia::dsp {

inline constexpr std::size_t denoiser_frame_samples = 480;

class Denoiser {
 public:
  virtual ~Denoiser() = default;
  // `in` and `out` hold denoiser_frame_samples values each, at 16-bit scale.
  virtual void process_frame(std::span<const float> in, std::span<float> out) = 0;
};

using DenoiserFactory = std::function<std::unique_ptr<Denoiser>()>;

// SpeexDSP's preprocessor with only noise suppression on (no AGC, VAD or dereverberation).
std::unique_ptr<Denoiser> make_speex_denoiser();

}  // namespace murmia::dsp
