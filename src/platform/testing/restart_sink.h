// Test control of the process end: with a sink installed, exit_process and restart_process record their call and
// return instead of ending or replacing the process. The program never includes this.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/detail/process_end.h"

namespace murmia::platform::probes {

// A null sink puts the real process end back.
inline void install_restart_sink(std::shared_ptr<RestartSink> sink) { detail::install_restart_sink(std::move(sink)); }

// A sink that keeps what it was asked to do.
class RecordingRestartSink final : public RestartSink {
 public:
  void exited(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  void restarted() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  int restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> exits_;
  int restarts_ = 0;
};

}  // namespace murmia::platform::probes
