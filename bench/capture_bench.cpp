// One capture of 10 minutes of audio from an accelerated simulated 44.1 kHz stereo 16-bit microphone into a real
// 48 kHz WAV file. Figures: the writer thread's real-time factor on its one core (audio seconds per second of the
// thread's own CPU time: conversion is the stream thread's, resampling and writing the writer's), and the time from
// spawning the writer to its "started" report.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "audio/capture/capture_writer.h"
#include "platform/testing/audio_probe.h"
#include "platform/thread.h"

namespace {

using namespace murmia;

constexpr std::uint32_t device_rate = 44100;
constexpr std::uint64_t audio_seconds = 600;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_CaptureTenMinutes(benchmark::State& state) {
  char pattern[] = "/tmp/murmia-capture-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  platform::sim::AudioScript script;
  platform::sim::SimDevice mic;
  mic.id = "{bench}";
  mic.name = "Bench Mic";
  mic.config = platform::StreamConfig{device_rate, 2, platform::SampleFormat::I16};
  mic.stream.source.kind = platform::sim::AudioSource::Kind::tone;
  mic.stream.source.frames = audio_seconds * device_rate;
  mic.stream.pacing = platform::sim::Pacing::accelerated;
  mic.stream.burst = std::chrono::seconds(1);  // at most 62.5x real time offered; the queue holds 10 s
  mic.stream.burst_interval = std::chrono::milliseconds(16);
  script.devices.push_back(mic);
  script.default_input = "{bench}";

  double rtf = 0.0;
  double start_ms = 0.0;
  for (auto _ : state) {
    platform::sim::Audio::install(script);
    auto [sender, receiver] = platform::oneshot<audio::CaptureStartReport>();
    auto job = std::make_shared<audio::CaptureJob>();
    job->start_report = std::move(sender);
    job->output = audio::CaptureOutput{dir / "bench.raw.wav", true};
    auto stop = job->stop_requested;
    auto cpu = std::make_shared<double>(0.0);
    const auto spawned_at = std::chrono::steady_clock::now();
    auto thread = platform::spawn(platform::ThreadOptions{}, [job, cpu] {
      const double before = thread_cpu_seconds();
      auto outcome = audio::run_capture_writer(std::move(*job));
      *cpu = thread_cpu_seconds() - before;
      return outcome;
    });
    if (!thread) {
      state.SkipWithError("cannot spawn the capture thread");
      return;
    }
    auto report = receiver.recv();
    start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - spawned_at).count();
    if (!std::holds_alternative<audio::CaptureStartReport>(report) || !std::get<0>(report).has_value()) {
      state.SkipWithError("the capture did not start");
      return;
    }
    platform::sim::Audio::wait_source_done("{bench}", 600000);
    stop->store(true);
    auto outcome = thread->join();
    if (!outcome || !outcome->has_value() || (*outcome)->truncated) {
      state.SkipWithError("the capture lost audio or failed");
      return;
    }
    rtf = static_cast<double>(audio_seconds) / *cpu;
  }
  state.counters["realtime_factor"] = rtf;
  state.counters["start_ms"] = start_ms;
  platform::sim::Audio::reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureTenMinutes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
