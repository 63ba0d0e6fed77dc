#include "platform/panic.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <unistd.h>

#include "platform/thread.h"

namespace murmia::platform {
namespace {

std::mutex hook_mutex;
std::shared_ptr<PanicHook> installed_hook;  // null means the default hook

std::shared_ptr<PanicHook> current_hook() {
  std::lock_guard lock(hook_mutex);
  return installed_hook;
}

[[noreturn]] void on_terminate() {
  // An exception nobody caught, or a throw out of a noexcept function: report it like a panic and end.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    PanicInfo info;
    info.message = "terminate called";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const PanicUnwind& unwind) {
        info = *unwind.info;
      } catch (const std::exception& e) {
        info.message = e.what();
      } catch (...) {
        info.message = "unknown exception";
      }
    }
    run_panic_hook(info);
  }
  std::fflush(stderr);
  _exit(101);
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  const auto name = current_thread_name();
  std::string line = "thread '" + name.value_or("<unnamed>") + "' panicked at " + info.file + ":" +
                     std::to_string(info.line) + ":" + std::to_string(info.column) + ":\n" + info.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

PanicHook take_hook() {
  std::lock_guard lock(hook_mutex);
  auto taken = std::move(installed_hook);
  installed_hook.reset();
  if (!taken) return default_panic_hook;
  return *taken;
}

void set_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  installed_hook = std::make_shared<PanicHook>(std::move(hook));
}

void run_panic_hook(const PanicInfo& info) {
  // The hook runs without the hook lock held, so it may take or set hooks itself, or panic again.
  if (auto hook = current_hook()) {
    (*hook)(info);
  } else {
    default_panic_hook(info);
  }
}

void panic(std::string message, std::source_location where) {
  auto info = std::make_shared<PanicInfo>();
  info->message = std::move(message);
  info->file = where.file_name();
  info->line = where.line();
  info->column = where.column();
  run_panic_hook(*info);
  throw PanicUnwind{std::move(info)};
}

int run_main(const std::function<int()>& body) {
  register_main_thread();
  std::set_terminate(on_terminate);
  try {
    return body();
  } catch (const PanicUnwind&) {
    // The hook has already reported it.
  } catch (const std::exception& e) {
    run_panic_hook(PanicInfo{e.what(), __FILE__, static_cast<std::uint32_t>(__LINE__), 0});
  } catch (...) {
    run_panic_hook(PanicInfo{"unknown exception", __FILE__, static_cast<std::uint32_t>(__LINE__), 0});
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return 101;
}

}  // namespace murmia::platform
