#include "support/log_capture.h"

namespace murmia::testing {

LogCapture::LogCapture(Levels levels) : levels_(levels) {
  if (levels_ == Levels::every_level) log::set_filter([](log::Level, std::string_view) { return true; });
  log::set_sink([this](const log::Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  });
}

LogCapture::~LogCapture() {
  log::set_sink({});
  if (levels_ == Levels::every_level) log::set_filter({});
}

std::vector<CapturedRecord> LogCapture::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.target + " " + r.message);
  return out;
}

std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace murmia::testing
