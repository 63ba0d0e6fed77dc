// Reading the native HUD's snapshot, as its window thread does on every repaint tick: once with the session idle
// and once while a dictation capture runs on a simulated 48 kHz microphone, whose level meter the capture's data
// callback updates at the same time (so the snapshot copies the level history and competes for its lock).
//
// Figures: idle_ns and recording_ns, the mean time of one read_hud_snapshot call. Aim: each under 5 µs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/capture/capture_control.h"
#include "app/dictation/hud_snapshot.h"
#include "app/session/app_context.h"
#include "history/history_store.h"
#include "platform/testing/audio_probe.h"
#include "settings_model/app_settings.h"

namespace {

namespace fs = std::filesystem;
namespace session = murmia::session;
namespace capture = murmia::capture;
namespace dictation = murmia::dictation;
using Clock = std::chrono::steady_clock;

std::shared_ptr<session::AppContext> make_context(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir / "audio");
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) return nullptr;
  return std::make_shared<session::AppContext>(
      session::AppContextInit{dir, murmia::settings::default_app_settings(), false, std::move(*store), 0});
}

// Calls the snapshot for every iteration and reports the mean time of one call under `counter`.
void read_snapshots(benchmark::State& state, const std::shared_ptr<session::AppContext>& ctx, const char* counter) {
  const std::weak_ptr<session::AppContext> weak = ctx;
  std::size_t calls = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto snapshot = dictation::read_hud_snapshot(weak);
    benchmark::DoNotOptimize(snapshot);
    ++calls;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (calls > 0) state.counters[counter] = ns / static_cast<double>(calls);
}

void hud_snapshot_idle(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "murmia-hud-snapshot-bench-idle";
  auto ctx = make_context(dir);
  if (!ctx) {
    state.SkipWithError("history database");
    return;
  }
  read_snapshots(state, ctx, "idle_ns");
  ctx.reset();
  fs::remove_all(dir);
}
BENCHMARK(hud_snapshot_idle)->Name("hud_snapshot_idle")->Iterations(200000);

void hud_snapshot_recording(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "murmia-hud-snapshot-bench-recording";
  auto ctx = make_context(dir);
  if (!ctx) {
    state.SkipWithError("history database");
    return;
  }
  namespace sim = murmia::platform::sim;
  sim::SimDevice mic;
  mic.id = "bench-microphone";
  mic.name = "Bench microphone";
  mic.config = murmia::platform::StreamConfig{48000, 1, murmia::platform::SampleFormat::F32};
  mic.stream.source.kind = sim::AudioSource::Kind::noise;
  sim::Audio::install(sim::AudioScript{{mic}, std::string("bench-microphone"), std::nullopt, std::nullopt});

  const auto path = dir / "audio" / "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f.raw.wav";
  auto started =
      capture::start_capture_thread(std::string("bench-microphone"), murmia::audio::CaptureOutput{path, false}, [] {});
  if (!started) {
    state.SkipWithError(murmia::error_kind_message(started.error().error).c_str());
    sim::Audio::reset();
    return;
  }
  ctx->dictation().dictation_capture().put(*started);
  *ctx->session().lock() = session::state::Recording{};
  ctx->overlay().change_overlay([&](session::OverlayCounters& o) { o.visible = true; });
  ctx->dictation().set_insertion_target(session::InsertionTarget{0x1234, 1});

  read_snapshots(state, ctx, "recording_ns");

  std::shared_ptr<capture::CaptureHandle> handle = ctx->dictation().dictation_capture().take();
  (void)capture::stop_capture_thread(*ctx, std::move(handle));
  sim::Audio::reset();
  ctx.reset();
  fs::remove_all(dir);
}
BENCHMARK(hud_snapshot_recording)->Name("hud_snapshot_recording")->Iterations(200000);

}  // namespace
