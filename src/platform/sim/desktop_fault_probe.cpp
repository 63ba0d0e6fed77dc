// Failing calls and the clipboard's use on the simulated desktop: its own faults and clipboard.
#include "platform/testing/desktop_fault_probe.h"

#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"

namespace murmia::platform::probes {

void fail_desktop_call(DesktopCall call, std::uint32_t code, int times) {
  sim::Desktop::fail(call, code, times);
}

std::vector<InputAttachment> input_attachments() {
  std::vector<InputAttachment> out;
  for (const auto& a : sim::Desktop::attach_log()) out.push_back({a.from, a.to, a.attach});
  return out;
}

std::size_t clipboard_open_attempts() { return sim::Clipboard::open_attempts(); }

bool clipboard_open() { return sim::Clipboard::is_open(); }

std::size_t live_clipboard_blocks() { return sim::Clipboard::live_blocks(); }

}  // namespace murmia::platform::probes
