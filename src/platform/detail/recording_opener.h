// An opener that records what it was asked to open and can fail with a text, in place of the system opener while
// the test switch is on (test_desk::recording_opener) and in the tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace murmia::platform::detail {

class RecordingOpener final : public Opener {
 public:
  enum class Kind { path, url };
  struct Opened {
    Kind kind;
    std::string target;
    friend bool operator==(const Opened&, const Opened&) = default;
  };

  std::expected<void, std::string> open_path(const std::filesystem::path& folder) override {
    return record(Kind::path, folder.string());
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    return record(Kind::url, std::string(url));
  }

  // Every later call fails with `text` (none: calls succeed again). A failed call is not recorded.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<Opened> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::expected<void, std::string> record(Kind kind, std::string target) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    opened_.push_back({kind, std::move(target)});
    return {};
  }

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<Opened> opened_;
};

}  // namespace murmia::platform::detail
