// One full native HUD frame as every 50 ms tick draws it while recording: the per-pixel pill, the texts through the
// simulated GDI, the dot and the bars, and the hand-over to the layered window, at scale 1.0 and 2.0.
//
// Figures: frame_ms_1x and frame_ms_2x, the mean time of one frame. Aim: frame_ms_1x under 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/dictation/hud_snapshot.h"
#include "shell/hud/hud_render.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "settings_model/app_settings.h"

namespace {

namespace shell = murmia::shell;
namespace session = murmia::session;
namespace dictation = murmia::dictation;
using Clock = std::chrono::steady_clock;

void frame_at(benchmark::State& state, double scale, const char* counter) {
  const auto settings = murmia::settings::default_app_settings();
  dictation::HudSnapshot snapshot;
  snapshot.state = session::state::Recording{};
  snapshot.visible = true;
  snapshot.language = "en";
  snapshot.theme = "dark";
  snapshot.accent_family = settings.accent_color.family;
  snapshot.accent_shade = settings.accent_color.shade;
  for (int i = 0; i < 64; ++i) snapshot.levels.push_back(static_cast<float>(i % 10) / 10.0f);
  const murmia::platform::Hwnd window = murmia::platform::create_window("Murmia Native HUD", "MurmiaNativeHud", false);
  shell::HudDrawState draw;
  draw.scale = scale;
  draw.change_time = murmia::platform::sys_clock().now();
  std::size_t frames = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto drawn = shell::render_hud_frame(draw, snapshot, window, murmia::platform::sys_clock().now());
    if (!drawn) state.SkipWithError(drawn.error().message.c_str());
    ++frames;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (frames > 0) state.counters[counter] = ms / static_cast<double>(frames);
  shell::release_hud_surfaces(draw);
  murmia::platform::destroy_window(window);
}

void hud_frame_1x(benchmark::State& state) { frame_at(state, 1.0, "frame_ms_1x"); }
void hud_frame_2x(benchmark::State& state) { frame_at(state, 2.0, "frame_ms_2x"); }

BENCHMARK(hud_frame_1x)->Unit(benchmark::kMillisecond);
BENCHMARK(hud_frame_2x)->Unit(benchmark::kMillisecond);

}  // namespace
