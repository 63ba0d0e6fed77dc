// A dictation from its posted stop result to the text handed to delivery, on a pumped main loop with real SQLite,
// real WAV files and HTTPS to the provider stand-in on 127.0.0.1, which answers at once.
//
// Figures: stop_to_text_ms (5 s recording: the stop result posted until the target holds the text), provider_ms
// (the attempt's own time, the HTTPS exchange with the stand-in as the client measured it), overhead_ms (the
// difference: saving, filters, upload file, rows, replacements and the hand-over), and the same overhead for a
// 60 s recording as overhead_60s_ms. Aim: overhead under 100 ms at 5 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/delivery/insertion_target.h"
#include "app/dictation/capture_save.h"
#include "app/session/app_context.h"
#include "audio/wav_file.h"
#include "history/history_store.h"
#include "platform/app.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/runtime.h"
#include "platform/sim/credential_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/input_probe.h"
#include "settings_model/app_settings.h"
#include "support/stand_in/provider_stand_in.h"
#include "transcription/api_keys.h"

namespace {

namespace fs = std::filesystem;
namespace session = murmia::session;
namespace sim = murmia::platform::sim;
using Clock = std::chrono::steady_clock;

struct Figures {
  double stop_to_text_ms = 0;
  double provider_ms = 0;
};

// One dictation of `seconds` of speech-like audio; none when something failed.
std::optional<Figures> one_dictation(int seconds, int run) {
  const fs::path dir = fs::temp_directory_path() / ("murmia-pipeline-bench-" + std::to_string(run));
  fs::remove_all(dir);
  fs::create_directories(dir / "audio");
  murmia::testing::ProviderStandIn server(
      [](const murmia::testing::RecordedRequest&, murmia::testing::StandInConnection&) {
        return murmia::testing::StandInResponse{
            200, {{"Content-Type", "application/json"}}, R"({"text":"hello world","usage":{"cost":0.001}})"};
      });
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) return std::nullopt;
  auto settings = murmia::settings::default_app_settings();
  settings.keep_original_recordings = false;
  session::AppContextInit init{dir, settings, false, std::move(*store), 0};
  init.http_options.ca_file = murmia::testing::TestCertificates::get().ca_file;
  init.provider_endpoints.openrouter_api_base = server.base_url() + "/api/v1";
  auto ctx = std::make_shared<session::AppContext>(std::move(init));
  murmia::platform::MainLoop loop;
  auto app = murmia::platform::AppHandle::create(loop);
  app.manage(ctx);

  const std::string id = "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f";
  murmia::history::HistoryRecording row;
  row.id = id;
  row.created_at = row.updated_at = std::chrono::system_clock::now();
  row.provider = "openrouter";
  row.model = "m";
  if (!murmia::history::insert_recording(*ctx->history.lock(), row)) return std::nullopt;

  const auto window = sim::Desktop::create_window({"Notes", "Edit", true});
  sim::Keyboard::focus(window);
  *ctx->active_recording_id.lock() = id;
  *ctx->session.lock() = session::state::StoppingRecording{};
  *ctx->pipeline_cancel.lock() = murmia::platform::CancelSignal();
  const std::uint64_t generation = ctx->session_generation.fetch_add(1) + 1;
  *ctx->insertion_target.lock() = session::capture_insertion_target({}, generation);

  const auto raw = dir / "audio" / (id + ".raw.wav");
  std::vector<float> samples(static_cast<std::size_t>(seconds) * 48000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double envelope = std::fmod(t, 1.0) < 0.6 ? 0.3 : 0.0;  // 0.6 s of voice, 0.4 s of pause
    samples[i] = static_cast<float>(envelope * std::sin(2.0 * 3.14159265358979 * 220.0 * t));
  }
  if (!murmia::audio::write_wav_file(raw, 48000, samples)) return std::nullopt;
  murmia::audio::CaptureOutcome outcome;
  outcome.path = raw;
  outcome.duration_ms = static_cast<std::uint64_t>(seconds) * 1000;

  const auto t0 = Clock::now();
  session::post_capture_stop_result(app, std::move(outcome), generation, id);
  const auto limit = t0 + std::chrono::seconds(60);
  while (sim::Keyboard::text(window).empty() && Clock::now() < limit) {
    loop.drain();
    std::this_thread::yield();
  }
  const auto t1 = Clock::now();
  murmia::platform::Runtime::global().drain();
  loop.drain();
  if (sim::Keyboard::text(window).empty()) return std::nullopt;
  auto stored = murmia::history::find_recording(*ctx->history.lock(), id);
  if (!stored || !*stored || !(*stored)->latency_ms) return std::nullopt;
  Figures f;
  f.stop_to_text_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  f.provider_ms = static_cast<double>(*(*stored)->latency_ms);
  sim::Keyboard::reset();
  sim::Desktop::reset();
  fs::remove_all(dir);
  return f;
}

void run(benchmark::State& state, int seconds, bool long_form) {
  murmia::log::set_filter([](murmia::log::Level level, std::string_view) { return level <= murmia::log::Level::warn; });
  auto credentials = std::make_shared<sim::Credentials>();
  sim::install_credentials(credentials);
  if (!murmia::transcription::store_provider_api_key(murmia::settings::TranscriptionProvider::openrouter, "sk-b")) {
    state.SkipWithError("key");
    return;
  }
  Figures total;
  int runs = 0;
  for (auto _ : state) {
    auto f = one_dictation(seconds, runs);
    if (!f) {
      state.SkipWithError("dictation did not reach the target");
      break;
    }
    total.stop_to_text_ms += f->stop_to_text_ms;
    total.provider_ms += f->provider_ms;
    ++runs;
  }
  sim::install_credentials(nullptr);
  if (runs == 0) return;
  const double stop_to_text = total.stop_to_text_ms / runs;
  const double provider = total.provider_ms / runs;
  if (long_form) {
    state.counters["overhead_60s_ms"] = stop_to_text - provider;
    state.SetLabel("stop_to_text " + std::to_string(stop_to_text) + " ms, provider " + std::to_string(provider) +
                   " ms");
  } else {
    state.counters["stop_to_text_ms"] = stop_to_text;
    state.counters["provider_ms"] = provider;
    state.counters["overhead_ms"] = stop_to_text - provider;
  }
}

void pipeline_5s(benchmark::State& state) { run(state, 5, false); }
void pipeline_60s(benchmark::State& state) { run(state, 60, true); }
BENCHMARK(pipeline_5s)->Name("pipeline_5s")->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_60s)->Name("pipeline_60s")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
