// Unrecoverable programming faults. A panic runs the installed hook on the panicking thread, then unwinds that
// thread with PanicUnwind. Thread bodies end as "panicked"; a panic that reaches main ends the process with 101.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

namespace murmia::platform {

struct PanicInfo {
  std::string message;
  std::string file;  // the full path of the panic location, as the compiler gave it
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Not derived from std::exception, so `catch (const std::exception&)` never stops an unwinding panic.
struct PanicUnwind {
  std::shared_ptr<const PanicInfo> info;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Takes the installed hook, leaving the default one in its place.
PanicHook take_hook();
void set_hook(PanicHook hook);
// Runs the installed hook (used by the terminate handler and the thread wrapper).
void run_panic_hook(const PanicInfo& info);
// The hook in place before anyone replaced it: prints "thread '<name>' panicked at file:line:col:" and the message.
void default_panic_hook(const PanicInfo& info);

// Runs the program's main function on the registered main thread. A panic or an exception that escapes it ends
// the process with status 101; otherwise the function's status is returned.
int run_main(const std::function<int()>& body);

}  // namespace murmia::platform
