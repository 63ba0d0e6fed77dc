// A session of the tests: a data folder with a real history file and audio folder, the shared context managed by
// an application whose main loop the test pumps, and the event log of that application.
#pragma once

#include <filesystem>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/session/app_context.h"
#include "audio/wav_file.h"
#include "history/history_store.h"
#include "platform/app.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/testing/credential_probe.h"
#include "platform/testing/event_probe.h"
#include "settings_model/app_settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace murmia::session::testing {

inline constexpr const char* recording_id = "3f2c1d7e-9b8a-4c6d-8e5f-0a1b2c3d4e5f";

using murmia::testing::LogCapture;

inline settings::AppSettings test_settings() {
  settings::AppSettings s = settings::default_app_settings();
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // Every session test runs with the lock order checked, whatever the build type.
    platform::set_lock_order_checks(true);
    std::filesystem::create_directories(audio_dir());
    auto store = history::open_history_database(dir.path() / "history.sqlite");
    if (!store) throw std::runtime_error(error_kind_message(store.error()));
    ctx = std::make_shared<AppContext>(AppContextInit{dir.path(), test_settings(), false, std::move(*store), 0});
    app.manage(ctx);
    events = platform::probes::EventLog::attach(app);
    // Keys live in memory only: a key the machine's own store holds (the Credential Manager, a keyring) never
    // reaches a session test, whose dictations would then go out to the real provider. A fixture that needs a
    // key installs a store of its own.
    platform::probes::install_credentials(std::make_shared<platform::probes::Credentials>());
  }

  ~SessionTest() override {
    platform::probes::install_credentials(nullptr);
    platform::set_lock_order_checks(false);
  }

  std::filesystem::path audio_dir() const { return dir.path() / "audio"; }

  history::HistoryRecording insert_row(std::string id = recording_id) {
    history::HistoryRecording row;
    row.id = std::move(id);
    row.created_at = row.updated_at = std::chrono::system_clock::now();
    row.provider = "openrouter";
    row.model = "m";
    auto h = ctx->history().lock();
    auto inserted = history::insert_recording(*h, row);
    EXPECT_TRUE(inserted.has_value());
    return row;
  }
  std::optional<history::HistoryRecording> row(std::string_view id = recording_id) {
    auto h = ctx->history().lock();
    auto found = history::find_recording(*h, id);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  void update_row(const history::HistoryRecording& r) {
    auto h = ctx->history().lock();
    ASSERT_TRUE(history::commit_recording_update(*h, r).has_value());
  }
  // A mono 48 kHz WAV of `ms` milliseconds.
  void write_wav(const std::filesystem::path& path, std::size_t ms) {
    std::vector<float> samples(48 * ms, 0.1f);
    ASSERT_TRUE(audio::write_wav_file(path, 48000, samples).has_value());
  }

  murmia::testing::TempDir dir{"murmia-session"};
  platform::MainLoop loop;
  platform::AppHandle app = platform::AppHandle::create(loop);
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<platform::probes::EventLog> events;
};

}  // namespace murmia::session::testing
