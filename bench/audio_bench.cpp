// The dictation's audio processing on a 10-minute 48 kHz mono recording: the "stt-optimized" chain with the
// processed file, then the 16 kHz upload copy, on one thread. Beside it, in the same run, sox doing a high-pass,
// a compander and the conversion to 16 kHz on the same file.
//
// Figures (counters of the "audio_chain" entry): seconds, realtime_factor, sox_seconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>

#include "audio/wav_file.h"
#include "platform/log.h"
#include "dsp/dictation_dsp_task.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t recording_seconds = 600;
constexpr std::uint32_t rate = 48000;

// Speech-like material: espeak-ng sentences when the tools exist, else bursts of harmonic tones, always with
// pauses and a little background noise so that every stage has work.
std::vector<float> make_recording(const fs::path& dir) {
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
  while (out.size() < recording_seconds * rate) {
    out.insert(out.end(), speech.begin(), speech.end());
    out.insert(out.end(), rate * (k++ % 4 == 3 ? 4 : 1), 0.0f);  // every fourth pause is long enough to cut
  }
  out.resize(recording_seconds * rate);
  for (float& v : out) v += hiss(rng);
  return out;
}

void audio_chain(benchmark::State& state) {
  murmia::log::set_filter([](murmia::log::Level, std::string_view) { return false; });
  const fs::path dir = fs::temp_directory_path() / ("murmia-audio-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto recording = make_recording(dir);
  const fs::path raw = dir / "rec.wav";
  if (!murmia::audio::write_wav_file(raw, rate, recording)) {
    state.SkipWithError("cannot write the recording");
    return;
  }

  double seconds = 0;
  for (auto _ : state) {
    // The pipeline moves the recording into the job; the copy made here is not part of the work measured.
    murmia::dsp::DictationDspJob job{murmia::dsp::builtin_stt_optimized_preset(), recording, dir / "rec.processed.wav"};
    const auto start = Clock::now();
    auto processed = murmia::dsp::run_dictation_dsp_task(std::move(job));
    if (!processed) {
      state.SkipWithError(processed.error().detail().c_str());
      return;
    }
    auto upload = murmia::dsp::prepare_stt_wav(*processed, rate, dir / "rec.processed.wav", 2000, true);
    if (!upload) {
      state.SkipWithError(upload.error().detail().c_str());
      return;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }

  const std::string sox = "sox '" + raw.string() + "' '" + (dir / "sox.wav").string() +
                          "' highpass 70 compand 0.01,0.1 6:-18,-18,-8 1 rate 16k >/dev/null 2>&1";
  const auto sox_start = Clock::now();
  const int sox_status = std::system(sox.c_str());
  const double sox_seconds = std::chrono::duration<double>(Clock::now() - sox_start).count();

  state.counters["seconds"] = seconds;
  state.counters["realtime_factor"] = static_cast<double>(recording_seconds) / seconds;
  state.counters["sox_seconds"] = sox_status == 0 ? sox_seconds : -1.0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(audio_chain)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
