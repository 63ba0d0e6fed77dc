// The recording the audio benches work on: speech-like material of a given length at 48 kHz, written once.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/wav_file.h"

namespace murmia::bench {

namespace fs = std::filesystem;

inline constexpr std::uint32_t rate = 48000;
// What sox does in place of the chain without its noise stage (which sox has no match for): the high-pass, a
// compander, and the conversion to the 16 kHz upload rate.
inline constexpr const char* sox_effects = "highpass 70 compand 0.01,0.1 6:-18,-18,-8 1 rate 16k";

// Speech-like material: espeak-ng sentences when the tools exist, else bursts of harmonic tones, always with
// pauses and a little background noise so that every stage has work. `digital_silence` leaves the pauses exact
// zeros, as a muted microphone or a gated device gives them.
inline std::vector<float> make_recording(const fs::path& dir, std::size_t recording_seconds,
                                         bool digital_silence = false) {
  std::vector<float> speech;
  const fs::path spoken = dir / "spoken48.wav";
  const std::string cmd = "espeak-ng -w '" + (dir / "spoken.wav").string() +
                          "' 'a voice dictation is recorded, filtered and sent for transcription' >/dev/null 2>&1 && "
                          "sox '" +
                          (dir / "spoken.wav").string() + "' -r 48000 -c 1 -b 16 '" + spoken.string() +
                          "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    if (auto w = murmia::audio::read_capture_wav(spoken)) speech = std::move(w->samples);
  }
  if (speech.empty()) {
    speech.resize(rate * 3);
    for (std::size_t i = 0; i < speech.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      speech[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 180 * t) +
                                     0.1 * std::sin(2 * std::numbers::pi * 540 * t)) *
                  static_cast<float>(0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t));
    }
  }
  std::vector<float> out;
  out.reserve(recording_seconds * rate);
  std::mt19937 rng(11);
  std::normal_distribution<float> hiss(0.0f, 0.002f);
  std::size_t k = 0;
  std::vector<bool> voiced;
  while (out.size() < recording_seconds * rate) {
    out.insert(out.end(), speech.begin(), speech.end());
    voiced.insert(voiced.end(), speech.size(), true);
    const std::size_t pause = rate * (k++ % 4 == 3 ? 4 : 1);  // every fourth pause is long enough to cut
    out.insert(out.end(), pause, 0.0f);
    voiced.insert(voiced.end(), pause, false);
  }
  out.resize(recording_seconds * rate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!digital_silence || voiced[i]) out[i] += hiss(rng);
  }
  return out;
}

}  // namespace murmia::bench
