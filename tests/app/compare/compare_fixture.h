// A comparison on a real data folder whose OpenRouter base points at the HTTPS stand-in on 127.0.0.1: a stored
// key, the clip the commit would leave (a 16 kHz upload WAV in the audio folder named by the state), and a
// stand-in that answers each request by the multipart "model" field it carries.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/session_fixture.h"
#include "audio/wav_file.h"
#include "history/history_fixture.h"
#include "platform/testing/credential_probe.h"
#include "support/stand_in/provider_stand_in.h"
#include "transcription/api_keys.h"

namespace murmia::compare::testing {

using murmia::testing::ProviderStandIn;
using murmia::testing::RecordedRequest;
using murmia::testing::StandInConnection;
using murmia::testing::StandInResponse;
using namespace std::chrono_literals;

using murmia::testing::json_answer;
inline StandInResponse text_answer(const std::string& text, std::optional<double> cost = std::nullopt) {
  nlohmann::json body{{"text", text}};
  if (cost) body["usage"] = {{"cost", *cost}};
  return json_answer(200, body.dump());
}

// The value of the multipart field `name` in a request body.
inline std::string multipart_field(const std::string& body, const std::string& name) {
  const std::string marker = "name=\"" + name + "\"\r\n\r\n";
  const auto at = body.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size();
  return body.substr(begin, body.find("\r\n", begin) - begin);
}

class CompareTest : public session::testing::SessionTest {
 public:
  // What a model's request gets: its model id, which request of that model it is (1-based) and the connection.
  using ModelHandler =
      std::function<std::optional<StandInResponse>(const std::string& model, int nth, StandInConnection& connection)>;

  CompareTest() {
    auto store = std::move(*ctx->history().lock());
    session::AppContextInit init{dir.path(), compare_settings(), false, std::move(store), 0};
    init.http_options.ca_file = murmia::testing::TestCertificates::get().ca_file;
    init.provider_endpoints.openrouter_api_base = server.base_url() + "/api/v1";
    init.provider_endpoints.openai_api_base = server.base_url() + "/v1";
    ctx = std::make_shared<session::AppContext>(std::move(init));
    app = platform::AppHandle::create(loop);
    app.manage(ctx);
    events = platform::probes::EventLog::attach(app);
    platform::probes::install_credentials(credentials);
    store_key();
  }
  ~CompareTest() override {
    server.release();
    platform::Runtime::global().drain();
    platform::probes::install_credentials(nullptr);
  }

  static settings::AppSettings compare_settings() {
    auto s = session::testing::test_settings();
    s.first_run_complete = true;
    s.language = "auto";
    s.compare_models = {"model/a", "model/b"};
    s.retry.initial_retry_delay_ms = 20;
    s.retry.max_retry_delay_ms = 100;
    return s;
  }
  void store_key() {
    ASSERT_TRUE(transcription::store_provider_api_key(settings::TranscriptionProvider::openrouter, "sk-compare"));
  }
  session::AppContext& context() { return *ctx; }
  // The committed clip's upload copy is forgotten, the rest of the record kept.
  void drop_upload_clip() {
    auto record = ctx->comparison().compare_record();
    record.stt_path.reset();
    ctx->comparison().set_compare_record(std::move(record));
  }
  void set_models(std::vector<std::string> models) { ctx->settings().lock()->compare_models = std::move(models); }
  void change_settings(const std::function<void(settings::AppSettings&)>& change) { change(*ctx->settings().lock()); }

  // A 16 kHz upload file of `samples` samples, named and set as a committed clip of number `nonce` would be.
  std::filesystem::path commit_clip(std::uint64_t nonce = 1, std::size_t samples = 16000) {
    const auto stt = audio_dir() / ("model-compare." + std::to_string(nonce) + ".stt.wav");
    const auto listen = audio_dir() / ("model-compare." + std::to_string(nonce) + ".listen.wav");
    std::vector<float> pcm(samples, 0.05f);
    EXPECT_TRUE(audio::write_wav_file(stt, 16000, pcm).has_value());
    std::vector<float> wide(samples * 3, 0.05f);
    EXPECT_TRUE(audio::write_wav_file(listen, 48000, wide).has_value());
    auto state = ctx->comparison().compare_record();
    state.nonce = nonce;
    state.recording = false;
    state.stt_path = stt.string();
    state.listen_path = listen.string();
    ctx->comparison().set_compare_record(std::move(state));
    return stt;
  }

  // The published states, parsed, in emit order.
  std::vector<nlohmann::json> published() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events->named("compare://state")) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events->entries()) out.push_back(e.name);
    return out;
  }
  // Whatever a run leaves behind when it is over: no busy flag, no cancel signal installed, not running.
  void expect_wound_down() {
    EXPECT_FALSE(ctx->comparison().compare_busy());
    EXPECT_FALSE(ctx->comparison().compare_cancel_installed());
    EXPECT_FALSE(ctx->comparison().compare_record().running);
    EXPECT_TRUE(ctx->aux().audio_files_in_use().empty());
  }
  std::vector<std::string> compare_files() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(audio_dir())) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t requests_for(const std::string& model) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += multipart_field(r.body, "model") == model ? 1 : 0;
    return n;
  }

  std::optional<StandInResponse> answer(const RecordedRequest& request, StandInConnection& connection) {
    const std::string model = multipart_field(request.body, "model");
    ModelHandler handler;
    int nth = 0;
    {
      std::lock_guard lock(mutex);
      handler = on_model;
      nth = ++seen[model];
    }
    if (!handler) return text_answer("text of " + model);
    return handler(model, nth, connection);
  }

  std::mutex mutex;
  std::map<std::string, int> seen;
  ModelHandler on_model;
  ProviderStandIn server{[this](const RecordedRequest& r, StandInConnection& c) { return answer(r, c); }};
  std::shared_ptr<platform::probes::Credentials> credentials = std::make_shared<platform::probes::Credentials>();
  history::testing::RawDb raw{dir.path() / "history.sqlite"};
};

}  // namespace murmia::compare::testing
