// The fixture of the start-up tests over prepared data folders: a real history file and audio folder left by an
// earlier run go through build_app_context, and the test reads back what is on disk and in the rows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/history/startup_recovery.h"
#include "app/session/app_context.h"
#include "app/session/busy_database.h"
#include "app/startup/context_build.h"
#include "audio/wav_file.h"
#include "core/app_error.h"
#include "history/history_page.h"
#include "history/history_store.h"
#include "journal/run_journal.h"
#include "platform/log.h"
#include "platform/ranked_mutex.h"
#include "platform/text.h"
#include "settings/settings_file.h"
#include "settings_model/app_settings.h"
#include "shell/logging/logging.h"
#include "support/fault_fs_scope.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/retry_policy.h"

namespace murmia::startup {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

namespace fs = std::filesystem;
using history::HistoryRecording;
using history::RecordingStatus;
using murmia::session::testing::BusyDatabase;
using murmia::testing::FaultFsScope;
using murmia::testing::LogCapture;
using murmia::testing::TempDir;

constexpr const char* id_a = "0b7c6a4e-2f1d-4e3c-9a8b-7c6d5e4f3a2b";
constexpr const char* id_b = "1c8d7b5f-3a2e-4f4d-8b9c-8d7e6f5a4b3c";
constexpr const char* id_c = "2d9e8c6a-4b3f-4a5e-9c0d-9e8f7a6b5c4d";

void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_le16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

// The header the capture writer starts with, its sizes still 0 as after a crash.
std::string capture_header(std::uint16_t channels = 1, std::uint32_t rate = 48000) {
  std::string h(44, '\0');
  h.replace(0, 4, "RIFF");
  h.replace(8, 4, "WAVE");
  h.replace(12, 4, "fmt ");
  put_le32(h, 16, 16);
  put_le16(h, 20, 1);
  put_le16(h, 22, channels);
  put_le32(h, 24, rate);
  put_le32(h, 28, rate * channels * 2);
  put_le16(h, 32, static_cast<std::uint16_t>(channels * 2));
  put_le16(h, 34, 16);
  h.replace(36, 4, "data");
  return h;
}

// `head` followed by `sample_bytes` bytes (sparse, so a capture at the size limit costs no disk).
void write_partial(const fs::path& path, const std::string& head, std::uint64_t sample_bytes) {
  {
    std::ofstream out(path, std::ios::binary);
    out << head;
  }
  fs::resize_file(path, head.size() + sample_bytes);
}

std::uint32_t read_le32(const fs::path& path, std::size_t at) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::array<unsigned char, 4> b{};
  in.read(reinterpret_cast<char*>(b.data()), 4);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void touch(const fs::path& path, const std::string& content = "x") {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

class ContextBuildTest : public ::testing::Test {
 public:
  ContextBuildTest() {
    platform::set_lock_order_checks(true);
    fs::create_directories(audio());
  }
  ~ContextBuildTest() override { platform::set_lock_order_checks(false); }

  fs::path data() const { return dir.path() / case_name / "data"; }
  fs::path audio() const { return data() / "audio"; }

  // A row as the earlier run left it, written through a connection that is closed again.
  void seed(HistoryRecording row) {
    auto store = history::open_history_database(data() / "history.sqlite");
    ASSERT_TRUE(store.has_value());
    const auto status = row.status;
    row.status = RecordingStatus::processing;
    ASSERT_TRUE(history::insert_recording(*store, row).has_value());
    row.status = status;
    ASSERT_TRUE(history::commit_recording_update(*store, row).has_value());
  }
  HistoryRecording row_of(const std::string& id, RecordingStatus status,
                          std::optional<std::string> raw = std::nullopt) {
    HistoryRecording row;
    row.id = id;
    row.created_at = row.updated_at = std::chrono::system_clock::now() - std::chrono::hours(1);
    row.provider = "openrouter";
    row.model = "m";
    row.status = status;
    row.raw_audio_path = raw ? raw : std::optional<std::string>(id + std::string(".raw.wav"));
    return row;
  }
  // A settings file as the user left it (its presence means no retention hold).
  void write_settings(const settings::AppSettings& s) {
    ASSERT_TRUE(settings::save_settings_file(s, data() / "settings.json").has_value());
  }

  std::shared_ptr<session::AppContext> build() {
    auto built = build_app_context(data());
    EXPECT_TRUE(built.has_value()) << (built ? "" : error_kind_message(built.error()));
    return built ? *built : nullptr;
  }
  std::optional<HistoryRecording> stored(session::AppContext& ctx, const std::string& id) {
    auto h = ctx.history().lock();
    auto found = history::find_recording(*h, id);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }

  TempDir dir{"murmia-context"};
  std::string case_name = "base";
};

}  // namespace
}  // namespace murmia::startup
