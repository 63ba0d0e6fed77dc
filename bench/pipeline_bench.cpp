// A dictation from its posted stop result to the text handed to delivery, on a pumped main loop with real SQLite,
// real WAV files and HTTPS to the provider stand-in on 127.0.0.1, which answers at once.
//
// The recording is written the way the capture writes it, batch by batch, and each batch also goes to the
// dictation's stream as the capture hands it over, so the filters and the upload file are done before the stop;
// the stop itself happens once the stream has caught up, as it does when the user speaks in real time. The
// recording and the stream's files are flushed to the disk as they grow, as the capture and the stream do, and the
// stop begins with the capture thread's last steps: the raw file finished, flushed and moved into place.
//
// Figures: stop_to_text_ms (5 s recording: the stop result posted until the target holds the text), provider_ms
// (the attempt's own time, the HTTPS exchange with the stand-in as the client measured it), overhead_ms (the
// difference: saving, the tail of the filters, the files moved into place, rows, replacements and the hand-over),
// and the same overhead for 60 s, 5 min and 13 min recordings as overhead_60s_ms, overhead_300s_ms and
// overhead_780s_ms; each also as p95 (overhead_<N>s_p95_ms) and the peak RSS growth over the dictation
// (peak_rss_<N>s_mb). The overhead is also split in two: stop_to_request_<N>s_ms (the stop until the stand-in
// has the request's head, so before the upload's body is sent) and answer_to_text_<N>s_ms (the stand-in's answer
// until the target holds the text: the answer's way back, replacements, rows and the hand-over), medians and p95;
// for 5 s without the length in the name. The upload's own transfer on the loopback lies between the two.
// With a history: history_<N>_stop_to_text_ms, the 5 s dictation's stop to text when the history already holds
// N = 0, 10,000 or 50,000 earlier recordings with their files (kept for good, under the default size limit), the
// context built as the program's start-up builds it (the start-up retention pass over the whole folder first);
// aim: at 50,000 within 1.2x of the empty history in the same run (the empty history runs first and last).
// The same-run reference: the same dictations without a stream, all the work after the stop
// (offline_overhead_<N>s_ms). Aims: overhead under 60 ms at every length, flat within 2x from 5 s to 13 min; peak
// RSS growth under 64 MB over 13 minutes; stop to request under 30 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <fstream>
#include <thread>
#include <vector>

#include <algorithm>

#include "app/delivery/insertion_target.h"
#include "app/dictation/capture_save.h"
#include "app/session/app_context.h"
#include "app/session/dictation_settings.h"
#include "app/session/dictation_stream.h"
#include "audio/wav_file.h"
#include "history/history_store.h"
#include "history/retention_pass.h"
#include "history/sqlite_db.h"
#include "settings/settings_validation.h"
#include "platform/app.h"
#include "platform/fs.h"
#include "platform/main_loop.h"
#include "platform/runtime.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/input_probe.h"
#include "settings_model/app_settings.h"
#include "provider_key.h"
#include "support/stand_in/provider_stand_in.h"

namespace {

namespace fs = std::filesystem;
namespace session = murmia::session;
namespace delivery = murmia::delivery;
namespace dictation = murmia::dictation;
namespace sim = murmia::platform::sim;
using Clock = std::chrono::steady_clock;

struct Figures {
  double stop_to_text_ms = 0;
  double provider_ms = 0;
  double stop_to_request_ms = 0;
  double answer_to_text_ms = 0;
  double peak_rss_mb = 0;
};

// Resident memory now, and the peak since the last reset, in MB (Linux's /proc).
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A data folder whose history holds `count` earlier recordings, one every ten minutes back from now, each with a
// raw and a processed file of 2 KB; made once per size and kept for the runs.
fs::path seeded_history(int count) {
  const fs::path dir = fs::temp_directory_path() / ("murmia-pipeline-bench-history-" + std::to_string(count));
  fs::remove_all(dir);
  fs::create_directories(dir / "audio");
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) std::abort();
  (void)store->db().exec("PRAGMA synchronous=OFF;");
  const std::string bytes(2048, 'a');
  {
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < count; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      murmia::history::HistoryRecording row;
      row.id = id;
      row.created_at = row.updated_at = now - std::chrono::minutes(10) * (i + 1);
      row.duration_ms = 2000;
      row.raw_audio_path = row.id + ".raw.wav";
      row.processed_audio_path = row.id + ".processed.wav";
      row.transcript = "an earlier dictation";
      row.status = murmia::history::RecordingStatus::completed;
      row.provider = "openrouter";
      row.model = "m";
      if (!murmia::history::insert_recording(*store, row)) std::abort();
      std::ofstream(dir / "audio" / *row.raw_audio_path, std::ios::binary) << bytes;
      std::ofstream(dir / "audio" / *row.processed_audio_path, std::ios::binary) << bytes;
    }
  }
  return dir;
}

// One dictation of `seconds` of speech-like audio; none when something failed. With a seeded history folder the
// dictation is added to it (and left there) instead of to an empty one.
std::optional<Figures> one_dictation(int seconds, int run, bool streamed, const fs::path* history = nullptr) {
  const fs::path dir =
      history ? *history : fs::temp_directory_path() / ("murmia-pipeline-bench-" + std::to_string(run));
  if (!history) {
    fs::remove_all(dir);
    fs::create_directories(dir / "audio");
  }
  // When the request's head arrived and when the stand-in answered: the ends of the two halves of the overhead.
  auto request_at = std::make_shared<std::atomic<Clock::rep>>(0);
  auto answer_at = std::make_shared<std::atomic<Clock::rep>>(0);
  murmia::testing::ProviderStandIn server(
      [request_at, answer_at](const murmia::testing::RecordedRequest& request, murmia::testing::StandInConnection&) {
        request_at->store(request.head_at.time_since_epoch().count());
        answer_at->store(Clock::now().time_since_epoch().count());
        return murmia::testing::StandInResponse{
            200, {{"Content-Type", "application/json"}}, R"({"text":"hello world","usage":{"cost":0.001}})"};
      });
  // The provider is another machine: its copy of the upload is not the program's memory.
  server.drop_bodies();
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) return std::nullopt;
  auto settings = murmia::settings::default_app_settings();
  settings.keep_original_recordings = false;
  if (history) {
    // Recordings kept for good, under the default size limit.
    settings.retention = "forever";
    // As the program's start-up: the whole retention pass, which the stops' passes over changes start from.
    if (!murmia::history::run_whole_retention_pass(*store, dir / "audio", murmia::history::parse_retention_days(settings.retention),
                                                   murmia::settings::parse_storage_limit(settings.storage_limit), {}, {})) {
      return std::nullopt;
    }
  }
  session::AppContextInit init{dir, settings, false, std::move(*store), 0};
  init.http_options.ca_file = murmia::testing::TestCertificates::get().ca_file;
  init.provider_endpoints.openrouter_api_base = server.base_url() + "/api/v1";
  auto ctx = std::make_shared<session::AppContext>(std::move(init));
  murmia::platform::MainLoop loop;
  auto app = murmia::platform::AppHandle::create(loop);
  app.manage(ctx);

  char id_text[40];
  std::snprintf(id_text, sizeof id_text, "3f2c1d7e-9b8a-4c6d-8e5f-%012d", run);
  const std::string id = id_text;
  murmia::history::HistoryRecording row;
  row.id = id;
  row.created_at = row.updated_at = std::chrono::system_clock::now();
  row.provider = "openrouter";
  row.model = "m";
  if (!murmia::history::insert_recording(*ctx->history().lock(), row)) return std::nullopt;

  const auto window = sim::Desktop::create_window({"Notes", "Edit", true});
  sim::Keyboard::focus(window);
  ctx->dictation().set_active_recording_id(murmia::RecordingId(id));
  *ctx->session().lock() = session::state::StoppingRecording{};
  ctx->dictation().arm_pipeline_cancel();
  const std::uint64_t generation = ctx->dictation().advance_session_generation();
  ctx->dictation().set_insertion_target(delivery::capture_insertion_target({}, generation));

  const auto raw = dir / "audio" / (id + ".raw.wav");
  reset_peak_rss();
  const double rss_before = status_mb("VmRSS:");
  std::shared_ptr<session::StreamedDictation> stream;
  std::shared_ptr<murmia::audio::CaptureTap> tap;
  if (streamed) {
    stream = session::StreamedDictation::start(murmia::RecordingId(id), session::resolve_active_preset(settings),
                                               settings.silence_compression, dir / "audio");
    if (!stream) return std::nullopt;
    tap = stream->tap();
  }
  auto writer = murmia::audio::CaptureWavWriter::create(murmia::audio::wav_temporary_path(raw));
  if (!writer) return std::nullopt;
  {
    if (tap) writer->observer = [tap](std::span<const float> batch) { tap->samples(batch); };
    std::vector<float> batch(768);  // 16 ms, as the capture thread drains its queue
    std::uint64_t written = 0;
    std::uint64_t synced = 0;
    const std::size_t total = static_cast<std::size_t>(seconds) * 48000;
    for (std::size_t at = 0; at < total; at += batch.size()) {
      const std::size_t n = std::min(batch.size(), total - at);
      for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(at + k) / 48000.0;
        const double envelope = std::fmod(t, 1.0) < 0.6 ? 0.3 : 0.0;  // 0.6 s of voice, 0.4 s of pause
        batch[k] = static_cast<float>(envelope * std::sin(2.0 * 3.14159265358979 * 220.0 * t));
      }
      if (!murmia::audio::append_capture_samples(*writer, std::span<const float>(batch).first(n), written)) {
        return std::nullopt;
      }
      // The capture flushes the recording to the disk as it goes.
      if (written - synced >= murmia::audio::recording_sync_samples) {
        if (!murmia::audio::sync_capture_wav(*writer)) return std::nullopt;
        synced = written;
      }
      // The recording is made faster than real time here; the stream is given the lead a speaking user gives it.
      while (stream && stream->backlog() > 5 * 48000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (stream) {
    // The user speaks in real time, so the stream is level with the capture when the stop comes.
    while (stream->backlog() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    session::install_dictation_stream(*ctx, stream);
    stream.reset();
  }
  murmia::audio::CaptureOutcome outcome;
  outcome.path = raw;
  outcome.duration_ms = static_cast<std::uint64_t>(seconds) * 1000;

  const auto t0 = Clock::now();
  // The capture thread's last acts before its result goes out: the tap hears of the end, and the file is
  // finished, flushed and moved into place, its folder flushed.
  if (tap) tap->finished(true);
  tap.reset();
  if (!murmia::audio::finalize_capture_wav(*writer, murmia::audio::WavDurability::synced)) return std::nullopt;
  if (!murmia::platform::sys_fs().rename(murmia::audio::wav_temporary_path(raw), raw)) return std::nullopt;
  if (!murmia::audio::sync_parent_folder(raw)) return std::nullopt;
  dictation::post_capture_stop_result(app, std::move(outcome), generation, murmia::RecordingId(id));
  const auto limit = t0 + std::chrono::seconds(60);
  while (sim::Keyboard::text(window).empty() && Clock::now() < limit) {
    loop.drain();
    std::this_thread::yield();
  }
  const auto t1 = Clock::now();
  murmia::platform::Runtime::global().drain();
  loop.drain();
  if (sim::Keyboard::text(window).empty()) return std::nullopt;
  auto stored = murmia::history::find_recording(*ctx->history().lock(), id);
  if (!stored || !*stored || !(*stored)->latency_ms) return std::nullopt;
  Figures f;
  f.stop_to_text_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  f.provider_ms = static_cast<double>(*(*stored)->latency_ms);
  const Clock::time_point request{Clock::duration{request_at->load()}};
  const Clock::time_point answer{Clock::duration{answer_at->load()}};
  f.stop_to_request_ms = std::chrono::duration<double, std::milli>(request - t0).count();
  f.answer_to_text_ms = std::chrono::duration<double, std::milli>(t1 - answer).count();
  f.peak_rss_mb = status_mb("VmHWM:") - rss_before;
  sim::Keyboard::reset();
  sim::Desktop::reset();
  if (!history) fs::remove_all(dir);
  return f;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

void run(benchmark::State& state, int seconds, bool streamed) {
  const murmia::bench::ProviderKey key;
  if (!key.stored()) {
    state.SkipWithError("key");
    return;
  }
  std::vector<double> overheads;
  std::vector<double> stop_to_texts;
  std::vector<double> providers;
  std::vector<double> to_requests;
  std::vector<double> to_texts;
  double peak_rss = 0;
  int runs = 0;
  for (auto _ : state) {
    auto f = one_dictation(seconds, runs, streamed);
    if (!f) {
      state.SkipWithError("dictation did not reach the target");
      break;
    }
    overheads.push_back(f->stop_to_text_ms - f->provider_ms);
    stop_to_texts.push_back(f->stop_to_text_ms);
    providers.push_back(f->provider_ms);
    to_texts.push_back(f->answer_to_text_ms);
    to_requests.push_back(f->stop_to_request_ms);
    peak_rss = std::max(peak_rss, f->peak_rss_mb);
    ++runs;
  }
  if (runs == 0) return;
  const std::string n = std::to_string(seconds);
  const double median = percentile(overheads, 0.5);
  if (!streamed) {
    state.counters["offline_overhead_" + n + "s_ms"] = median;
    return;
  }
  if (seconds == 5) {
    state.counters["stop_to_text_ms"] = percentile(stop_to_texts, 0.5);
    state.counters["provider_ms"] = percentile(providers, 0.5);
    state.counters["overhead_ms"] = median;
  } else {
    state.counters["overhead_" + n + "s_ms"] = median;
  }
  state.counters["overhead_" + n + "s_p95_ms"] = percentile(overheads, 0.95);
  const std::string length = seconds == 5 ? "" : "_" + n + "s";
  state.counters["stop_to_request" + length + "_ms"] = percentile(to_requests, 0.5);
  state.counters["stop_to_request" + length + "_p95_ms"] = percentile(to_requests, 0.95);
  state.counters["answer_to_text" + length + "_ms"] = percentile(to_texts, 0.5);
  state.counters["answer_to_text" + length + "_p95_ms"] = percentile(to_texts, 0.95);
  state.counters["peak_rss_" + n + "s_mb"] = peak_rss;
}

// The fixed costs of a stop, one by one: a row write (one SQLite transaction in WAL mode, synced as every
// acknowledged write is) and a hand-over of a job to the blocking pool and back, medians of 50.
void stop_costs(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "murmia-pipeline-bench-costs";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = murmia::history::open_history_database(dir / "history.sqlite");
  if (!store) {
    state.SkipWithError("history");
    return;
  }
  murmia::history::HistoryRecording row;
  row.id = "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f";
  row.created_at = row.updated_at = std::chrono::system_clock::now();
  row.provider = "openrouter";
  row.model = "m";
  if (!murmia::history::insert_recording(*store, row)) {
    state.SkipWithError("row");
    return;
  }
  std::vector<double> commits;
  std::vector<double> handoffs;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      row.duration_ms = i;
      const auto t0 = Clock::now();
      if (!murmia::history::commit_recording_update(*store, row)) state.SkipWithError("commit");
      commits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      const auto t1 = Clock::now();
      (void)murmia::platform::Runtime::global().spawn_blocking([] { return 1; }).join();
      handoffs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
  }
  state.counters["row_commit_ms"] = percentile(commits, 0.5);
  state.counters["blocking_handoff_ms"] = percentile(handoffs, 0.5);
  fs::remove_all(dir);
}
// The 5 s dictation's stop to text over a history of state.range(0) earlier recordings, each size in turn.
void with_history(benchmark::State& state) {
  const murmia::bench::ProviderKey key;
  if (!key.stored()) {
    state.SkipWithError("key");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  const fs::path dir = seeded_history(count);
  std::vector<double> stop_to_texts;
  int runs = 0;
  for (auto _ : state) {
    auto f = one_dictation(5, runs, true, &dir);
    if (!f) {
      state.SkipWithError("dictation did not reach the target");
      break;
    }
    stop_to_texts.push_back(f->stop_to_text_ms);
    ++runs;
  }
  fs::remove_all(dir);
  if (runs == 0) return;
  state.counters["history_" + std::to_string(count) + "_stop_to_text_ms"] = percentile(stop_to_texts, 0.5);
  state.counters["history_" + std::to_string(count) + "_stop_to_text_p95_ms"] = percentile(stop_to_texts, 0.95);
}
BENCHMARK(with_history)->Name("history_0")->Arg(0)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(with_history)->Name("history_10k")->Arg(10'000)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(with_history)->Name("history_50k")->Arg(50'000)->Iterations(15)->Unit(benchmark::kMillisecond);
// The empty history once more after the others, so a slow start of the run shows as a difference of the two.
BENCHMARK(with_history)->Name("history_0_again")->Arg(0)->Iterations(15)->Unit(benchmark::kMillisecond);

BENCHMARK(stop_costs)->Name("stop_costs")->Iterations(1)->Unit(benchmark::kMillisecond);

void pipeline(benchmark::State& state) { run(state, static_cast<int>(state.range(0)), state.range(1) != 0); }
// The streamed dictations first, so the peak memory figures are not raised by the whole-buffer runs.
BENCHMARK(pipeline)->Name("pipeline_5s")->Args({5, 1})->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("pipeline_60s")->Args({60, 1})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("pipeline_300s")->Args({300, 1})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("pipeline_780s")->Args({780, 1})->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("offline_5s")->Args({5, 0})->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("offline_60s")->Args({60, 0})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("offline_300s")->Args({300, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline)->Name("offline_780s")->Args({780, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
