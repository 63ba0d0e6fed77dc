#include "platform/thread.h"

#include "platform/detail/running_threads.h"
#include "platform/detail/thread_controls.h"
#include "platform/detail/thread_slot.h"

#include <pthread.h>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace murmia::platform {
namespace {

std::atomic<std::uint64_t> next_thread_number{1};
std::atomic<int> spawn_failure{0};
thread_local int spawn_failure_here = 0;

// Threads started by spawn whose body has not returned yet, for tests that wait for detached threads to end.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

Running& running() {
  static auto* r = new Running;  // detached threads may end after the statics are gone
  return *r;
}

void count_running(int delta) {
  auto& r = running();
  {
    std::lock_guard lock(r.mutex);
    r.count = delta > 0 ? r.count + 1 : r.count - 1;
  }
  r.ended.notify_all();
}

// Every thread spawn started and nobody has joined yet. A thread is only gone once joined: after its body returns
// its thread-local values are still being torn down, and on Windows a process that ends meanwhile can hang for
// good (winpthreads' key deletion, which the C++ runtime's statics run at exit, waits on a leaving thread that
// waits on it). So a join waits for the thread itself, and the threads let run by themselves are joined once their
// body has ended: by the next spawn, and at process exit.
struct Started {
  std::mutex mutex;
  std::vector<std::pair<pthread_t, std::shared_ptr<detail::ThreadState>>> threads;
};

Started& started() {
  static auto* s = new Started;  // used by threads that end after the statics are gone
  return *s;
}

bool body_ended(detail::ThreadState& state) {
  std::lock_guard lock(state.mutex);
  return state.done;
}

// Takes out the threads that `take` picks, so they are joined with no lock held.
template <class Pick>
void join_started(Pick take) {
  std::vector<pthread_t> ending;
  {
    std::lock_guard lock(started().mutex);
    auto& threads = started().threads;
    for (auto it = threads.begin(); it != threads.end();) {
      if (take(*it->second)) {
        ending.push_back(it->first);
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (pthread_t t : ending) pthread_join(t, nullptr);
}

void join_ended_threads() { join_started(body_ended); }

void join_ended_threads_at_exit() {
  static const bool registered = [] {
    // Registered after the C++ runtime's own statics were made, so it runs before they are torn down.
    std::atexit(join_ended_threads);
    return true;
  }();
  (void)registered;
}

struct ThreadInfo {
  std::uint64_t number = 0;
  std::optional<std::string> name;
  bool is_main = false;
};

// Held in a slot, not a thread_local: the name is a string the thread's end frees (detail/thread_slot.h).
ThreadInfo& info() {
  static auto* slot = new detail::ThreadSlot<ThreadInfo>;
  ThreadInfo& me = slot->get();
  if (me.number == 0) me.number = next_thread_number.fetch_add(1);
  return me;
}

struct StartBlock {
  std::optional<std::string> name;
  std::function<void()> body;
  std::shared_ptr<detail::ThreadState> state;
};

void finish(detail::ThreadState& state, std::optional<Panicked> panicked) {
  std::lock_guard lock(state.mutex);
  state.panicked = std::move(panicked);
  state.done = true;
  state.done_cv.notify_all();
}

void* thread_main(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  ThreadInfo& me = info();
  me.name = std::move(block->name);
  if (me.name) {
    // The OS keeps at most 15 bytes; the full name stays in our own record. A naming failure is harmless.
    std::string short_name = me.name->substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
  std::optional<Panicked> panicked;
  try {
    block->body();
  } catch (const PanicUnwind& unwind) {
    panicked = Panicked{unwind.info->message};
  } catch (const std::exception& e) {
    PanicInfo p{e.what(), __FILE__, static_cast<std::uint32_t>(__LINE__), 0};
    run_panic_hook(p);
    panicked = Panicked{p.message};
  } catch (...) {
    PanicInfo p{"unknown exception", __FILE__, static_cast<std::uint32_t>(__LINE__), 0};
    run_panic_hook(p);
    panicked = Panicked{p.message};
  }
  block->body = nullptr;  // drop captures before telling the joiner
  finish(*block->state, std::move(panicked));
  count_running(-1);
  return nullptr;
}

}  // namespace

std::uint64_t current_thread_number() { return info().number; }

std::string current_thread_id() { return "ThreadId(" + std::to_string(current_thread_number()) + ")"; }

std::optional<std::string> current_thread_name() {
  const ThreadInfo& me = info();
  if (me.is_main) return std::string("main");
  return me.name;
}

bool current_thread_is_named() {
  const ThreadInfo& me = info();
  return me.is_main || me.name.has_value();
}

bool is_main_thread() { return info().is_main; }

void register_main_thread() { info().is_main = true; }

namespace detail {

std::expected<void, IoError> spawn_raw(const ThreadOptions& options, std::function<void()> body,
                                       std::shared_ptr<ThreadState> state) {
  if (int planted = std::exchange(spawn_failure_here, 0); planted != 0) {
    return std::unexpected(io_error_from_errno(planted));
  }
  if (int planted = spawn_failure.exchange(0); planted != 0) return std::unexpected(io_error_from_errno(planted));

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Pages are mapped lazily, so a large stack is reserved, not committed.
#ifdef PTHREAD_STACK_MIN
  const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
#else
  const std::size_t min_stack = 64 * 1024;  // winpthreads names no minimum
#endif
  const std::size_t stack = options.stack_bytes < min_stack ? min_stack : options.stack_bytes;
  pthread_attr_setstacksize(&attr, stack);
  join_ended_threads_at_exit();
  join_ended_threads();

  const std::shared_ptr<ThreadState> registered = state;
  auto block = std::make_unique<StartBlock>(StartBlock{options.name, std::move(body), std::move(state)});
  pthread_t thread;
  count_running(+1);
  const int rc = pthread_create(&thread, &attr, thread_main, block.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    count_running(-1);
    return std::unexpected(io_error_from_errno(rc));
  }
  block.release();
  {
    std::lock_guard lock(started().mutex);
    started().threads.emplace_back(thread, registered);
  }
  return {};
}

void wait_done(ThreadState& state) {
  {
    std::unique_lock lock(state.mutex);
    state.done_cv.wait(lock, [&] { return state.done; });
  }
  join_started([&](ThreadState& s) { return &s == &state; });
}

void count_idle_worker(bool idle) { count_running(idle ? -1 : +1); }

}  // namespace detail

namespace detail {
void fail_next_spawn(int errno_value) { spawn_failure.store(errno_value); }
void fail_next_spawn_on_this_thread(int errno_value) { spawn_failure_here = errno_value; }

bool wait_for_spawned_threads(std::chrono::milliseconds limit) {
  auto& r = running();
  std::unique_lock lock(r.mutex);
  return r.ended.wait_for(lock, limit, [&] { return r.count == 0; });
}
}  // namespace detail

}  // namespace murmia::platform
