// A comparison run of 12 models from the command to its answer, with real SQLite, real WAV files and HTTPS to
// the provider stand-in on 127.0.0.1, which answers every request after 1 s. The models run in parallel, so a run
// should take about one answer's time.
//
// Figure: run_seconds, the mean time of one run_model_compare. Aim: under 1.5 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/compare/compare_run.h"
#include "app/session/app_context.h"
#include "audio/wav_file.h"
#include "history/history_store.h"
#include "platform/app.h"
#include "platform/main_loop.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "provider_key.h"
#include "support/stand_in/provider_stand_in.h"

namespace {

namespace fs = std::filesystem;
namespace session = murmia::session;
using Clock = std::chrono::steady_clock;

void compare_12_models(benchmark::State& state) {
  const murmia::bench::ProviderKey key;
  if (!key.stored()) {
    state.SkipWithError("key");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / "murmia-compare-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "audio");
  murmia::testing::ProviderStandIn server(
      [](const murmia::testing::RecordedRequest&, murmia::testing::StandInConnection&) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return murmia::testing::StandInResponse{
            200, {{"Content-Type", "application/json"}}, R"({"text":"hello world","usage":{"cost":0.001}})"};
      });
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) {
    state.SkipWithError("history");
    return;
  }
  auto settings = murmia::settings::default_app_settings();
  settings.first_run_complete = true;
  settings.compare_models.clear();
  for (int i = 1; i <= 12; ++i) settings.compare_models.push_back("bench/model-" + std::to_string(i));
  session::AppContextInit init{dir, settings, false, std::move(*store), 0};
  init.http_options.ca_file = murmia::testing::TestCertificates::get().ca_file;
  init.provider_endpoints.openrouter_api_base = server.base_url() + "/api/v1";
  auto ctx = std::make_shared<session::AppContext>(std::move(init));
  murmia::platform::MainLoop loop;
  auto app = murmia::platform::AppHandle::create(loop);
  app.manage(ctx);

  // A 3 s clip, as the clip commit would leave it.
  const auto clip = dir / "audio" / "model-compare.1.stt.wav";
  std::vector<float> samples(3 * 16000, 0.1f);
  if (!murmia::audio::write_wav_file(clip, 16000, samples)) {
    state.SkipWithError("clip");
    return;
  }
  ctx->comparison().set_compare_record(session::CompareState{.nonce = 1, .stt_path = clip.string()});

  double total_seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = murmia::compare::run_model_compare(app);
    const auto t1 = Clock::now();
    if (!answer || answer->find("\"running\"") == std::string::npos ||
        answer->find("\"status\":\"running\"") != std::string::npos ||
        answer->find("\"status\":\"error\"") != std::string::npos) {
      state.SkipWithError("the run did not finish every model");
      break;
    }
    total_seconds += std::chrono::duration<double>(t1 - t0).count();
    ++runs;
    loop.drain();
  }
  murmia::platform::Runtime::global().drain();
  fs::remove_all(dir);
  if (runs > 0) state.counters["run_seconds"] = total_seconds / runs;
}
BENCHMARK(compare_12_models)->Name("compare_12_models")->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
