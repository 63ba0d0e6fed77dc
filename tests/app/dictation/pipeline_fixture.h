// A session whose provider bases point at the HTTPS stand-in on 127.0.0.1, with a stored key, a focused target
// window, and a driver that leaves what a dictation start and a cancel leave (the dictation control is not
// built yet).
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/capture/capture_controller.h"
#include "app/capture/deferred_exit.h"
#include "app/delivery/insertion_target.h"
#include "app/dictation/capture_save.h"
#include "app/session/publication.h"
#include "app/session/session_fixture.h"
#include "history/retention.h"
#include "history/sqlite_db.h"
#include "platform/runtime.h"
#include "platform/test_desk.h"
#include "platform/testing/credential_probe.h"
#include "platform/testing/notification_probe.h"
#include "support/stand_in/provider_stand_in.h"
#include "transcription/api_keys.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;

using murmia::testing::ProviderStandIn;
using murmia::testing::RecordedRequest;
using murmia::testing::StandInConnection;
using murmia::testing::StandInResponse;
using namespace std::chrono_literals;

// A second recording's id, for a dictation that starts while the first one's work is still running.
inline constexpr const char* newer_id = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

inline bool on_disk(const std::filesystem::path& p) { return std::filesystem::exists(p); }

// Files of the audio folder still under a delete-pending name: the raw recording is moved aside before its row
// forgets it, and removed before the dictation ends.
inline int staged_files(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(history::delete_pending_marker) != std::string::npos) ++n;
  }
  return n;
}

using murmia::testing::json_answer;
inline StandInResponse text_answer(const std::string& text, double cost = 0.002) {
  return json_answer(200, nlohmann::json{{"text", text}, {"usage", {{"cost", cost}}}}.dump());
}

class PipelineTest : public SessionTest {
 protected:
  PipelineTest() {
    auto store = std::move(*ctx->history().lock());
    session::AppContextInit init{dir.path(), pipeline_settings(), false, std::move(store), 0};
    init.http_options.ca_file = murmia::testing::TestCertificates::get().ca_file;
    init.provider_endpoints.openrouter_api_base = server.base_url() + "/api/v1";
    init.provider_endpoints.openai_api_base = server.base_url() + "/v1";
    ctx = std::make_shared<session::AppContext>(std::move(init));
    app = platform::AppHandle::create(loop);  // an application manages one context for good
    app.manage(ctx);
    events = platform::probes::EventLog::attach(app);
    platform::probes::install_credentials(credentials);
    EXPECT_TRUE(transcription::store_provider_api_key(settings::TranscriptionProvider::openrouter, "sk-test-key"));
    platform::probes::Notifications::reset();
    platform::test_desk::reset_desktop();
    target = platform::test_desk::create_foreign_window("Notes", "Edit", 0, 0);
    platform::test_desk::set_focus(target);
  }
  ~PipelineTest() override {
    server.release();
    platform::Runtime::global().drain();
    set_pipeline_hooks({});
    platform::probes::install_credentials(nullptr);
    platform::test_desk::reset_desktop();
  }

  static settings::AppSettings pipeline_settings() {
    auto s = session::testing::test_settings();
    s.model = "openai/gpt-transcribe";
    s.language = "en";
    s.keep_original_recordings = false;
    s.retry.initial_retry_delay_ms = 500;
    s.retry.max_retry_delay_ms = 3000;
    return s;
  }
  void change_settings(const std::function<void(settings::AppSettings&)>& change) { change(*ctx->settings().lock()); }

  std::string file(std::string_view suffix, std::string_view id = session::testing::recording_id) const {
    return std::string(id) + std::string(suffix);
  }
  std::filesystem::path audio(std::string_view suffix, std::string_view id = session::testing::recording_id) const {
    return audio_dir() / file(suffix, id);
  }

  // What a dictation start and its stop request leave: the row, the active id, the discard guard, a fresh
  // cancel signal, the insertion target, the raised generation; the session waits in StoppingRecording.
  std::uint64_t start_dictation(std::string id = session::testing::recording_id) {
    insert_row(id);
    std::unique_lock exit_flags(ctx->exit().exit_flags_lock());
    const std::uint64_t generation = ctx->dictation().advance_session_generation();
    ctx->dictation().set_active_recording_id(RecordingId(id));
    ctx->dictation().set_insertion_target(delivery::capture_insertion_target({}, generation));
    *ctx->session().lock() = session::state::StoppingRecording{};
    ctx->dictation().set_capture_stop(std::make_shared<capture::CaptureDiscardGuard>(audio(".raw.wav", id)));
    ctx->dictation().set_pipeline_cancel(platform::CancelOwner());
    ctx->dictation().set_capture_stopping(true);
    return generation;
  }
  // What a cancel leaves: a raised generation, the signal set, the recording forgotten, the session idle.
  void cancel_dictation(std::string_view id = session::testing::recording_id) {
    std::unique_lock exit_flags(ctx->exit().exit_flags_lock());
    ctx->dictation().advance_session_generation();
    ctx->dictation().cancel_pipeline();
    capture::clear_active_recording(*ctx, RecordingId(id));
    (void)session::apply_session_event(*ctx, session::event::Cancelled{});
    session::publish_session_state(*ctx, app);
  }

  audio::CaptureOutcome outcome_of(std::size_t ms, std::string_view id = session::testing::recording_id) {
    const auto path = audio(".raw.wav", id);
    write_wav(path, ms);
    audio::CaptureOutcome o;
    o.path = path;
    o.duration_ms = ms;
    return o;
  }

  // Runs the main loop on this thread until `done` holds; false only when the hang guard (real time) runs out.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = platform::probes::hang_guard) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      loop.drain();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    loop.drain();
    return done();
  }
  bool rests() {
    const auto s = session::read_session_state(*ctx);
    return !session::is_active(s) && !ctx->dictation().delivery_running();
  }
  // Posts the stop result and pumps until the pipeline is over.
  void stop_with(capture::CaptureResult result, std::uint64_t generation,
                 std::optional<RecordingId> id = RecordingId(session::testing::recording_id)) {
    post_capture_stop_result(app, std::move(result), generation, std::move(id));
    ASSERT_TRUE(pump([&] { return rests() && !ctx->dictation().capture_stopping(); }));
    platform::Runtime::global().drain();
    loop.drain();
  }

  // "session://state" as short texts: saving, transcribing(1), retryWaiting(1,540), failed(RateLimited).
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events->named("session://state")) {
      const auto j = nlohmann::json::parse(e.payload);
      std::string s = j.at("kind").get<std::string>();
      if (s == "transcribing") s += "(" + std::to_string(j.at("attempt").get<int>()) + ")";
      if (s == "retryWaiting") {
        s += "(" + std::to_string(j.at("attempt").get<int>()) + "," +
             std::to_string(j.at("delay_ms").get<std::uint64_t>()) + ")";
      }
      if (s == "failed") s += "(" + j.at("code").get<std::string>() + ")";
      out.push_back(s);
    }
    return out;
  }
  std::int64_t attempt_rows(std::string_view id = session::testing::recording_id) {
    auto h = ctx->history().lock();
    auto n = history::count_recording_attempts(*h, id);
    return n ? *n : -1;
  }
  // "outcome/category/status/cost" per attempt row, in attempt order.
  std::vector<std::string> attempt_outcomes(std::string_view id = session::testing::recording_id) {
    std::vector<std::string> out;
    auto h = ctx->history().lock();
    auto stmt = h->db().prepare(
        "SELECT a.outcome, a.error_category, a.http_status, u.cost_usd FROM transcription_attempts a LEFT JOIN "
        "usage_attempts u ON u.attempt_id = a.id WHERE a.recording_id=?1 ORDER BY a.attempt_number");
    if (!stmt) return {"<" + stmt.error().detail() + ">"};
    (void)stmt->bind_text(1, id);
    while (auto more = stmt->step()) {
      if (!*more) break;
      std::string row = *stmt->text(0);
      row += "/" + stmt->opt_text(1)->value_or("-");
      const auto status = *stmt->opt_integer(2);
      row += "/" + (status ? std::to_string(*status) : std::string("-"));
      const auto cost = *stmt->opt_real(3);
      row += "/" + (cost ? fmt::format("{}", *cost) : std::string("-"));
      out.push_back(row);
    }
    return out;
  }
  std::u16string typed() const { return platform::test_desk::window_text(target); }

  // The stand-in answers from `script` in order, then with `fallback`.
  std::optional<StandInResponse> answer(const RecordedRequest& request, StandInConnection& connection) {
    std::function<void(const RecordedRequest&, StandInConnection&)> hook;
    std::optional<StandInResponse> next;
    {
      std::lock_guard lock(script_mutex);
      hook = on_request;
      if (!script.empty()) {
        next = script.front();
        script.pop_front();
      }
    }
    if (hook) hook(request, connection);
    return next ? *next : fallback;
  }
  void script_answers(std::vector<StandInResponse> answers) {
    std::lock_guard lock(script_mutex);
    script.assign(answers.begin(), answers.end());
  }

  std::mutex script_mutex;
  std::deque<StandInResponse> script;
  StandInResponse fallback = text_answer("hello world");
  std::function<void(const RecordedRequest&, StandInConnection&)> on_request;
  ProviderStandIn server{[this](const RecordedRequest& r, StandInConnection& c) { return answer(r, c); }};
  std::shared_ptr<platform::probes::Credentials> credentials = std::make_shared<platform::probes::Credentials>();
  platform::Hwnd target = 0;
};

}  // namespace murmia::dictation::testing
