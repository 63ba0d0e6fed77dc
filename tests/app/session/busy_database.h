// A second connection to a history file that keeps it locked for as long as it lives, as another process would.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/path_text.h"

namespace murmia::session::testing {

class BusyDatabase {
 public:
  // `exclusive` locks out readers too; otherwise only other writers wait.
  explicit BusyDatabase(const std::filesystem::path& file, bool exclusive = true) {
    EXPECT_EQ(sqlite3_open(platform::display_path(file).c_str(), &db_), SQLITE_OK);
    const char* sql = exclusive ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE recordings SET model=model;"
                                : "BEGIN IMMEDIATE; UPDATE recordings SET model=model;";
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~BusyDatabase() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  BusyDatabase(const BusyDatabase&) = delete;
  BusyDatabase& operator=(const BusyDatabase&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace murmia::session::testing
