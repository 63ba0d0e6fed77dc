// Shared pieces of the history tests: a data folder with a manual clock, a raw second connection to inspect or
// shape the file the way older program versions left it, and recordings built field by field.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "platform/clock.h"
#include "support/clock_scope.h"
#include "support/temp_dir.h"

namespace murmia::history::testing {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z, the manual clock's start.
inline const SystemTime fixture_now = SystemTime{std::chrono::seconds{1'767'225'600}};

// A plain connection of the test's own, used like the sqlite3 shell.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.string().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "");
      sqlite3_free(error);
    }
  }

  // Every row of `sql`, each column as text ("NULL" for null), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

class HistoryTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir.path() / "history.sqlite"; }
  std::filesystem::path audio_dir() const { return dir.path() / "audio"; }

  HistoryStore open() {
    auto store = open_history_database(db_path());
    if (!store) {
      ADD_FAILURE() << "open failed: " << store.error().detail();
      std::abort();
    }
    return std::move(*store);
  }

  murmia::testing::TempDir dir{"murmia-history"};
  murmia::testing::ClockScope<> clock{fixture_now};
};

inline HistoryRecording make_recording(std::string id, SystemTime created_at, std::string transcript = "hello") {
  HistoryRecording r;
  r.id = std::move(id);
  r.created_at = created_at;
  r.updated_at = created_at;
  r.duration_ms = 1500;
  r.raw_audio_path = r.id + ".raw.wav";
  r.transcript = std::move(transcript);
  r.status = RecordingStatus::completed;
  r.provider = "openrouter";
  r.model = "gpt-4o-mini-transcribe";
  return r;
}

inline TranscriptionAttempt make_attempt(std::string id, std::string recording_id, std::int64_t number,
                                         SystemTime started_at, std::optional<SystemTime> ended_at,
                                         std::string outcome = "success") {
  TranscriptionAttempt a;
  a.id = std::move(id);
  a.recording_id = std::move(recording_id);
  a.attempt_number = number;
  a.started_at = started_at;
  a.ended_at = ended_at;
  a.outcome = std::move(outcome);
  return a;
}

// Ids that sort as text in the order of `n`.
inline std::string numbered_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

}  // namespace murmia::history::testing
