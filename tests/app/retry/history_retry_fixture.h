// A history page's view of the session: stored recordings with real WAV files in the audio folder, the disclosure
// acknowledged, keys for both providers, and retries run on a thread of their own while the test watches.
#pragma once

#include <atomic>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/dictation/pipeline_fixture.h"
#include "app/retry/history_retry.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;

struct Stored {
  std::string provider = "openrouter";
  std::optional<std::size_t> raw_ms = 1500;        // none: no raw file and no name on the row
  std::optional<std::size_t> processed_ms = 1500;  // "{id}.processed.wav"
  history::RecordingStatus status = history::RecordingStatus::failed;
  std::int64_t attempt_count = 1;
  std::optional<std::string> error_code = std::string("RateLimited");
  std::optional<std::string> error_message = std::string("old message");
  std::optional<std::string> transcript;
};

class HistoryRetryTest : public PipelineTest {
 protected:
  HistoryRetryTest() {
    change_settings([](settings::AppSettings& s) {
      s.first_run_complete = true;
      s.notifications = true;
      s.language = "en";
    });
    EXPECT_TRUE(transcription::store_provider_api_key(settings::TranscriptionProvider::openai, "sk-openai-key"));
  }

  history::HistoryRecording store(const Stored& stored, std::string id = session::testing::recording_id) {
    history::HistoryRecording r = insert_row(id);
    r.provider = stored.provider;
    r.model = "stored/model";
    r.duration_ms = static_cast<std::int64_t>(stored.raw_ms.value_or(stored.processed_ms.value_or(0)));
    if (stored.raw_ms) {
      write_wav(audio(".raw.wav", id), *stored.raw_ms);
      r.raw_audio_path = file(".raw.wav", id);
    }
    if (stored.processed_ms) {
      write_wav(audio(".processed.wav", id), *stored.processed_ms);
      r.processed_audio_path = file(".processed.wav", id);
    }
    r.status = stored.status;
    r.attempt_count = stored.attempt_count;
    r.last_error_code = stored.error_code;
    r.last_error_message = stored.error_message;
    r.transcript = stored.transcript;
    update_row(r);
    return *row(id);
  }

  // The run on its own thread, as the command's task runs it.
  std::future<Result<history::HistoryRecording>> start_retry(bool manual,
                                                             std::string id = session::testing::recording_id,
                                                             retry::HistoryRetryHooks hooks = {}) {
    return std::async(std::launch::async, [this, manual, id = std::move(id), hooks = std::move(hooks)] {
      return retry::run_history_retry(app, RecordingId(id), manual, hooks);
    });
  }
  Result<history::HistoryRecording> retry(bool manual, std::string id = session::testing::recording_id,
                                          retry::HistoryRetryHooks hooks = {}) {
    auto result = start_retry(manual, std::move(id), std::move(hooks)).get();
    platform::Runtime::global().drain();
    loop.drain();
    return result;
  }

  // Every file name in the audio folder.
  std::set<std::string> audio_files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(audio_dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Nothing of the retried recording is left registered or running.
  bool settled(std::string_view id = session::testing::recording_id) {
    return ctx->recordings().history_retries_empty() && !ctx->recordings().is_transcribing(RecordingId(id));
  }
  // A SQL function the triggers call, so a test counts the writes they refused.
  void count_refused_writes() {
    auto h = ctx->history().lock();
    ASSERT_EQ(sqlite3_create_function(
                  h->db().handle(), "note_refused_write", 0, SQLITE_UTF8, &refused_writes,
                  [](sqlite3_context* c, int, sqlite3_value**) {
                    static_cast<std::atomic<int>*>(sqlite3_user_data(c))->fetch_add(1);
                    sqlite3_result_null(c);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
  }
  void exec(const std::string& sql) {
    auto h = ctx->history().lock();
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(h->db().handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
  }

  std::atomic<int> refused_writes{0};
};

}  // namespace murmia::dictation::testing
