// Starting and stopping a dictation capture on a simulated 48 kHz microphone in real time: start_capture_thread
// until the handle is back, then stop_capture_thread until the outcome is back (the capture's file is given up).
//
// Figures (counters of the "capture_start_stop" entry): start_ms, stop_ms, the mean per capture. Aim: each under
// 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/capture/capture_control.h"
#include "app/session/app_context.h"
#include "history/history_store.h"
#include "platform/log.h"
#include "platform/testing/audio_probe.h"
#include "settings_model/app_settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void capture_start_stop(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "murmia-capture-start-bench";
  // Files left by a run that ended early would otherwise be reopened as this run's history, so the
  // directory is emptied before the database is created.
  fs::remove_all(dir);
  fs::create_directories(dir / "audio");
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) {
    state.SkipWithError("history database");
    return;
  }
  murmia::session::AppContext ctx(
      murmia::session::AppContextInit{dir, murmia::settings::default_app_settings(), false, std::move(*store), 0});

  namespace sim = murmia::platform::sim;
  sim::SimDevice mic;
  mic.id = "bench-microphone";
  mic.name = "Bench microphone";
  mic.config = murmia::platform::StreamConfig{48000, 1, murmia::platform::SampleFormat::F32};
  mic.stream.source.kind = sim::AudioSource::Kind::noise;
  // Installed before the loop because each start below asks for this microphone by its id; the
  // script also names it as the default input.
  sim::Audio::install(sim::AudioScript{{mic}, std::string("bench-microphone"), std::nullopt, std::nullopt});

  double start_total = 0;
  double stop_total = 0;
  std::size_t captures = 0;
  for (auto _ : state) {
    const auto path = dir / "audio" / "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f.raw.wav";
    const auto t0 = Clock::now();
    auto started = murmia::capture::start_capture_thread(std::string("bench-microphone"),
                                                         murmia::audio::CaptureOutput{path, false}, [] {});
    // Read before the result is checked, so one clock reading ends the start and begins the stop.
    const auto t1 = Clock::now();
    if (!started) {
      // Leaving by break, not return, still reaches the reset of the simulated host and the
      // removal of the directory below.
      state.SkipWithError(murmia::error_kind_message(started.error().error).c_str());
      break;
    }
    auto stopped = murmia::capture::stop_capture_thread(ctx, std::move(*started));
    const auto t2 = Clock::now();
    if (!stopped) {
      state.SkipWithError(murmia::error_kind_message(stopped.error()).c_str());
      break;
    }
    // Added only once both halves have succeeded, so the two totals and the count cover the same
    // captures: 30 captures with 600 ms of starts give a start_ms of 20.
    start_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    stop_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
    ++captures;
  }
  // When the very first capture fails the count is 0, and the counters are left out rather than
  // divided by zero.
  if (captures > 0) {
    state.counters["start_ms"] = start_total / static_cast<double>(captures);
    state.counters["stop_ms"] = stop_total / static_cast<double>(captures);
  }
  sim::Audio::reset();
  fs::remove_all(dir);
}
// The benchmark's own time covers start and stop together; only the counters tell them apart.
BENCHMARK(capture_start_stop)->Name("capture_start_stop")->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
