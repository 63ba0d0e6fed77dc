// The dictation's audio processing on a 10-minute 48 kHz mono recording: the "stt-optimized" chain with the
// processed file, then the 16 kHz upload copy, on one thread. Beside it, in the same run, sox doing a high-pass,
// a compander and the conversion to 16 kHz on the same file.
//
// Figures (counters of the "audio_chain" entry): seconds, realtime_factor. Then, in the same run and
// on the same recording: noise_stage_seconds (the chain with only its noise stage) beside speex_alone_seconds
// (SpeexDSP's preprocessor called directly on the same 480-sample frames, the same settings), each the median of
// three turns taken alternately, and their ratio noise_vs_speex (aim: at most 1.1); rest_of_chain_seconds (the
// chain without the noise stage, the 16 kHz copy and its silence compression, both files written) beside
// sox_seconds, likewise medians of three turns each (aim: rest_vs_sox at most 1); and
// streamed_seconds, the same work as the dictation stream does it while the user speaks (768-sample batches).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <ctime>
#include <string>
#include <vector>

#include <speex/speex_preprocess.h>

#include "audio/wav_file.h"
#include "speech_recording.h"
#include "platform/log.h"
#include "dsp/dictation_dsp_task.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t recording_seconds = 600;
using murmia::bench::rate;

void audio_chain(benchmark::State& state) {
  murmia::log::set_filter([](murmia::log::Level, std::string_view) { return false; });
  const fs::path dir = fs::temp_directory_path() / ("murmia-audio-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto recording = murmia::bench::make_recording(dir, recording_seconds);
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


  using murmia::settings::FilterKind;
  auto only = [](bool noise) {
    auto p = murmia::dsp::builtin_stt_optimized_preset();
    for (auto& slot : p.order) slot.enabled = noise ? slot.kind == FilterKind::rnnoise : slot.enabled && slot.kind != FilterKind::rnnoise;
    return p;
  };
  // The noise stage alone, and SpeexDSP alone on the same frames (the 16-bit frames made before the clock
  // starts), in turns three times each; both run on this thread, timed by its CPU clock so that other work on a
  // shared machine counts as little as it can, and the medians are compared.
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::vector<spx_int16_t> frames(recording.size() / 480 * 480);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i] = static_cast<spx_int16_t>(std::lround(std::clamp(recording[i] * 32768.0f, -32768.0f, 32767.0f)));
  }
  std::vector<double> noise_runs;
  std::vector<double> speex_runs;
  for (int turn = 0; turn < 3; ++turn) {
    {
      // The pipeline moves the recording into the stage; the copy made here is not part of the work measured.
      auto input = recording;
      const double start = cpu_now();
      auto out = murmia::dsp::run_dsp_chain(only(true), std::move(input));
      noise_runs.push_back(out ? cpu_now() - start : -1);
    }
    {
      auto work = frames;
      SpeexPreprocessState* st = speex_preprocess_state_init(480, 48000);
      int on = 1;
      int off = 0;
      speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
      speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
      speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
      const double start = cpu_now();
      for (std::size_t f = 0; f < work.size(); f += 480) speex_preprocess_run(st, work.data() + f);
      speex_runs.push_back(cpu_now() - start);
      speex_preprocess_state_destroy(st);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double noise_seconds = *std::min_element(noise_runs.begin(), noise_runs.end()) < 0 ? -1 : median(noise_runs);
  const double speex_seconds = median(speex_runs);
  // The rest: every other stage, the processed file, the 16 kHz copy with its silence compression; and sox on
  // the same file, in turns three times each, on the wall clock (sox is a process of its own), medians compared.
  const std::string sox = "sox '" + raw.string() + "' '" + (dir / "sox.wav").string() +
                          "' " + murmia::bench::sox_effects + " >/dev/null 2>&1";
  std::vector<double> rest_runs;
  std::vector<double> sox_runs;
  int sox_status = 0;
  for (int turn = 0; turn < 3; ++turn) {
    {
      murmia::dsp::DictationDspJob job{only(false), recording, dir / "rest.processed.wav"};
      const auto start = Clock::now();
      auto processed = murmia::dsp::run_dictation_dsp_task(std::move(job));
      auto upload = processed ? murmia::dsp::prepare_stt_wav(*processed, rate, dir / "rest.processed.wav", 2000, true)
                              : std::expected<fs::path, murmia::AppError>(std::unexpected(processed.error()));
      rest_runs.push_back(upload ? std::chrono::duration<double>(Clock::now() - start).count() : -1);
    }
    const auto sox_start = Clock::now();
    sox_status |= std::system(sox.c_str());
    sox_runs.push_back(std::chrono::duration<double>(Clock::now() - sox_start).count());
  }
  const double rest_seconds = *std::min_element(rest_runs.begin(), rest_runs.end()) < 0 ? -1 : median(rest_runs);
  const double sox_seconds = median(sox_runs);
  // The whole work as the stream does it, batch by batch.
  double streamed_seconds = 0;
  {
    auto stream = murmia::dsp::DictationStream::create(murmia::dsp::builtin_stt_optimized_preset(), 2000, true,
                                                       dir / "stream.processed.wav");
    const auto start = Clock::now();
    bool ok = stream.has_value();
    for (std::size_t at = 0; ok && at < recording.size(); at += 768) {
      ok = stream->push(std::span<const float>(recording).subspan(at, std::min<std::size_t>(768, recording.size() - at)))
               .has_value();
    }
    ok = ok && stream->finish().has_value();
    streamed_seconds = ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  }

  state.counters["noise_stage_seconds"] = noise_seconds;
  state.counters["speex_alone_seconds"] = speex_seconds;
  state.counters["noise_vs_speex"] = speex_seconds > 0 ? noise_seconds / speex_seconds : -1;
  state.counters["rest_of_chain_seconds"] = rest_seconds;
  state.counters["rest_vs_sox"] = sox_status == 0 && sox_seconds > 0 && rest_seconds > 0 ? rest_seconds / sox_seconds : -1;
  state.counters["streamed_seconds"] = streamed_seconds;
  state.counters["seconds"] = seconds;
  state.counters["realtime_factor"] = static_cast<double>(recording_seconds) / seconds;
  state.counters["sox_seconds"] = sox_status == 0 ? sox_seconds : -1.0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(audio_chain)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
