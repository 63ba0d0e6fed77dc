/*
 * Installs a log sink that copies each record into a store guarded by a mutex, which the readers
 * copy out under the same lock. Text is built and searched on such a copy, so the lock is not held
 * meanwhile. The destructor takes the sink out again before it resets the filter.
 */
#include "support/log_capture.h"

namespace murmia::testing {

namespace {

std::string line_of(const CapturedRecord& r) {
  // Target "net", message "up" and field n=1 give "net up n=1".
  std::string line = r.target + " " + r.message;
  for (const auto& [name, value] : r.fields) line += " " + name + "=" + value;
  return line;
}

}  // namespace

LogCapture::LogCapture(Levels levels) : levels_(levels) {
  if (levels_ == Levels::every_level) log::set_filter([](log::Level, std::string_view) { return true; });
  log::set_sink([store = store_](const log::Record& r) {
    CapturedRecord record{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) record.fields.emplace_back(std::string(f.name), f.value);
    // The record is complete before the lock is taken, so logging threads wait only for the push.
    std::lock_guard lock(store->mutex);
    store->records.push_back(std::move(record));
  });
}

LogCapture::~LogCapture() {
  log::set_sink({});
  // A filtered capture never set the filter, so it leaves it alone.
  if (levels_ == Levels::every_level) log::set_filter({});
}

std::vector<CapturedRecord> LogCapture::records() {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(line_of(r));
  return out;
}

bool LogCapture::contains(std::string_view piece) {
  for (const auto& r : records()) {
    if ((std::string(log::level_name(r.level)) + " " + line_of(r)).find(piece) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->records.clear();
}

}  // namespace murmia::testing
