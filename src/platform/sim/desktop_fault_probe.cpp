// Failing calls and the clipboard's use on the simulated desktop: its own faults and clipboard.
#include "platform/testing/desktop_fault_probe.h"

#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"

namespace murmia::platform::probes {
namespace {

sim::Desktop::Call sim_call(DesktopCall call) {
  switch (call) {
    case DesktopCall::create_message_window:
      return sim::Desktop::Call::create_window;
    case DesktopCall::set_prop:
      return sim::Desktop::Call::set_prop;
    case DesktopCall::get_gui_thread_info:
      return sim::Desktop::Call::get_gui_thread_info;
    case DesktopCall::attach_thread_input:
      return sim::Desktop::Call::attach_thread_input;
    case DesktopCall::open_clipboard:
      return sim::Desktop::Call::open_clipboard;
    case DesktopCall::empty_clipboard:
      return sim::Desktop::Call::empty_clipboard;
    case DesktopCall::set_clipboard_data:
      return sim::Desktop::Call::set_clipboard_data;
    case DesktopCall::close_clipboard:
      return sim::Desktop::Call::close_clipboard;
    case DesktopCall::global_alloc:
      return sim::Desktop::Call::global_alloc;
    case DesktopCall::global_lock:
      return sim::Desktop::Call::global_lock;
  }
  return sim::Desktop::Call::create_window;
}

}  // namespace

void fail_desktop_call(DesktopCall call, std::uint32_t code, int times) {
  sim::Desktop::fail(sim_call(call), code, times);
}

std::size_t clipboard_open_attempts() { return sim::Clipboard::open_attempts(); }

bool clipboard_open() { return sim::Clipboard::is_open(); }

std::size_t live_clipboard_blocks() { return sim::Clipboard::live_blocks(); }

}  // namespace murmia::platform::probes
