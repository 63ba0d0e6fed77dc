// Threads of the program: optional names, process-unique numbers shown as "ThreadId(n)", chosen stack sizes,
// and panics captured as a "panicked" end instead of ending the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/io_error.h"
#include "platform/panic.h"

namespace murmia::platform {

struct ThreadOptions {
  std::optional<std::string> name;
  std::size_t stack_bytes = 2 * 1024 * 1024;
};

// The thread number of the calling thread; threads the wrapper did not start get one on first use.
std::uint64_t current_thread_number();
// "ThreadId(n)".
std::string current_thread_id();
// The name given at spawn, "main" for the registered main thread, none for the others.
std::optional<std::string> current_thread_name();
// True for named threads and for the main thread.
bool current_thread_is_named();
bool is_main_thread();
// Marks the calling thread as the process's main thread; run_main does this.
void register_main_thread();

struct Panicked {
  std::string message;
};

namespace detail {
struct ThreadState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<Panicked> panicked;
};
std::expected<void, IoError> spawn_raw(const ThreadOptions& options, std::function<void()> body,
                                       std::shared_ptr<ThreadState> state);
void wait_done(ThreadState& state);
}  // namespace detail

template <class R>
class JoinHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  JoinHandle(std::shared_ptr<detail::ThreadState> state, std::shared_ptr<std::optional<Value>> value)
      : state_(std::move(state)), value_(std::move(value)) {}

  // Whether the body has returned or panicked; never blocks.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Waits for the end of the body.
  std::expected<Value, Panicked> join() {
    detail::wait_done(*state_);
    if (state_->panicked) return std::unexpected(*state_->panicked);
    return std::move(**value_);
  }

  // The thread runs on by itself; its result is dropped.
  void detach() {
    state_.reset();
    value_.reset();
  }

 private:
  std::shared_ptr<detail::ThreadState> state_;
  std::shared_ptr<std::optional<Value>> value_;
};

// Starts a thread running `body`. A failure to create it is an IoError
// ("Resource temporarily unavailable (os error 11)").
template <class F>
auto spawn(ThreadOptions options, F body) -> std::expected<JoinHandle<std::invoke_result_t<F&>>, IoError> {
  using R = std::invoke_result_t<F&>;
  using Handle = JoinHandle<R>;
  auto state = std::make_shared<detail::ThreadState>();
  auto value = std::make_shared<std::optional<typename Handle::Value>>();
  auto run = [value, body = std::move(body)]() mutable {
    if constexpr (std::is_void_v<R>) {
      body();
      value->emplace();
    } else {
      value->emplace(body());
    }
  };
  auto started = detail::spawn_raw(options, std::move(run), state);
  if (!started) return std::unexpected(started.error());
  return Handle(std::move(state), std::move(value));
}

}  // namespace murmia::platform
