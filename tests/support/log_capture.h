// Takes the log's records for as long as it lives, so a test can read what was written; the standard-error
// writer (and the usual filter) come back when it ends. Records may come from any thread, also from one that took
// the sink just before the capture ended (a detached notification thread, say): the store outlives the capture.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace murmia::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value, in the order written
};

class LogCapture {
 public:
  // `filtered` takes what the usual filter lets through; `every_level` opens the filter to every level and target.
  enum class Levels { filtered, every_level };

  explicit LogCapture(Levels levels = Levels::filtered);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records();
  // Each record as "<target> <message>", then " <name>=<value>" for each field.
  std::vector<std::string> lines();
  // Whether some record, written as "<LEVEL> <target> <message> <name>=<value>…", contains `piece`.
  bool contains(std::string_view piece);
  // Each record's message alone.
  std::vector<std::string> messages();
  // Forgets what was taken so far.
  void clear();

 private:
  struct Store {
    std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  Levels levels_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace murmia::testing
