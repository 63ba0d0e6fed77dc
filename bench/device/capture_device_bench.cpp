// Capture figures on the audio host the build records through, with the tests' microphone
// (tests/support/test_microphone.h): where bench/ cannot go, since its capture benches script the simulated host.
// On the Windows build it runs under Wine, over WASAPI; on Linux over the simulated host, paced in real time (the
// reference beside it is bench/capture_bench and bench/capture_start_bench, which script that host).
//
//   capture_device_bench [seconds of sound, 60 by default]
//
// The Windows program needs the tests' own HOME, as CTest gives the capture tests: with
// H=$PWD/build-windows/audio-test-home, run
//   HOME=$H MURMIA_AUDIO_TEST_HOME=$H build-windows/wine-run build-windows/bench/capture_device_bench.exe
//
// Figures, one JSON line at the end:
//   start_ms, stop_ms: from spawning a capture's writer to its "started" report, and from its stop request to its
//     outcome, the mean of 30 captures of a 48000 Hz file (the core of the dictation's capture start and stop);
//   realtime_factor: audio seconds recorded per second of the writer thread's own processor time, over one
//     recording of the whole sound (the device's conversion is the stream thread's; resampling and writing the
//     writer's);
//   delivery_factor: audio seconds the device delivered per second of real time during that recording (1 is the
//     pace of a real microphone).
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/capture/capture_writer.h"
#include "platform/thread.h"
#include "support/temp_dir.h"
#include "support/test_microphone.h"
#include "thread_cpu.h"

namespace {

using namespace murmia;
using Steady = std::chrono::steady_clock;
constexpr std::uint32_t rate = 48000;

class StopAfter final : public audio::CaptureTap {
 public:
  StopAfter(std::shared_ptr<std::atomic<bool>> stop, std::uint64_t frames) : stop_(std::move(stop)), frames_(frames) {}
  void samples(std::span<const float> batch) override {
    seen_ += batch.size();
    if (seen_ >= frames_) stop_->store(true);
  }
  void finished(bool) override {}

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint64_t frames_;
  std::uint64_t seen_ = 0;
};

struct Run {
  double start_ms = 0;
  double stop_ms = 0;
  double writer_cpu_s = 0;
  double wall_s = 0;
  std::uint64_t duration_ms = 0;
  bool ok = false;
};

// One capture into `path`: stopped by the tap after `frames`, or right after it started when `frames` is 0.
Run capture(const std::filesystem::path& path, std::uint64_t frames) {
  Run run;
  auto [sender, receiver] = platform::oneshot<audio::CaptureStartReport>();
  auto job = std::make_shared<audio::CaptureJob>();
  job->start_report = std::move(sender);
  job->output = audio::CaptureOutput{path, false};
  auto stop = job->stop_requested;
  if (frames > 0) job->output->tap = std::make_shared<StopAfter>(stop, frames);
  auto cpu = std::make_shared<double>(0.0);
  const auto spawned = Steady::now();
  auto thread = platform::spawn(platform::ThreadOptions{}, [job, cpu] {
    const double before = thread_cpu_seconds();
    auto outcome = audio::run_capture_writer(std::move(*job));
    *cpu = thread_cpu_seconds() - before;
    return outcome;
  });
  if (!thread) return run;
  auto report = receiver.recv();
  const auto started = Steady::now();
  run.start_ms = std::chrono::duration<double, std::milli>(started - spawned).count();
  if (!std::holds_alternative<audio::CaptureStartReport>(report) || !std::get<0>(report).has_value()) {
    stop->store(true);
    (void)thread->join();
    return run;
  }
  Steady::time_point stopping = started;
  if (frames == 0) {
    stopping = Steady::now();
    stop->store(true);
    audio::wake_capture_writers();
  }
  auto outcome = thread->join();
  const auto ended = Steady::now();
  run.stop_ms = std::chrono::duration<double, std::milli>(ended - stopping).count();
  run.wall_s = std::chrono::duration<double>(ended - started).count();
  run.writer_cpu_s = *cpu;
  run.ok = outcome && outcome->has_value() && !(*outcome)->stream_error;
  if (run.ok) run.duration_ms = (*outcome)->duration_ms;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  std::vector<float> sound(static_cast<std::size_t>(seconds) * rate);
  for (std::size_t i = 0; i < sound.size(); ++i)
    sound[i] = static_cast<float>(0.4 * std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / rate));
  auto mic = testing::TestMicrophone::install(sound);
  if (!mic) {
    std::fprintf(stderr, "capture_device_bench: %s\n", mic.error().c_str());
    return 1;
  }
  testing::TempDir dir("murmia-capture-device-bench");

  constexpr int captures = 30;
  double start_total = 0;
  double stop_total = 0;
  for (int i = 0; i < captures; ++i) {
    const Run r = capture(dir / "start-stop.raw.wav", 0);
    if (!r.ok) {
      std::fprintf(stderr, "capture_device_bench: capture %d failed\n", i);
      return 1;
    }
    start_total += r.start_ms;
    stop_total += r.stop_ms;
  }
  const Run long_run = capture(dir / "long.raw.wav", sound.size());
  if (!long_run.ok) {
    std::fprintf(stderr, "capture_device_bench: the long capture failed\n");
    return 1;
  }
  const double audio_s = static_cast<double>(long_run.duration_ms) / 1000.0;
  std::printf("recorded %.3f s of audio in %.3f s; the writer used %.3f s of processor time\n", audio_s,
              long_run.wall_s, long_run.writer_cpu_s);
  std::printf("{\"start_ms\": %.3f, \"stop_ms\": %.3f, \"realtime_factor\": %.1f, \"delivery_factor\": %.2f}\n",
              start_total / captures, stop_total / captures,
              long_run.writer_cpu_s > 0 ? audio_s / long_run.writer_cpu_s : 0.0, audio_s / long_run.wall_s);
  return 0;
}
