// Failing desktop and clipboard calls, the input attachments the program made, and the clipboard's use as the
// program left it, on every backend: the simulated desktop answers from its own state; on Windows the backend's
// calls consult the armed failures before the system's, log the attachments, and count the clipboard's open
// attempts and the memory blocks the program holds. The program never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/detail/desktop_calls.h"

namespace murmia::platform::probes {

using DesktopCall = detail::DesktopCall;
// The next `times` calls of the kind fail with `code` as their last error (times < 0: every call), until
// test_desk::reset_desktop().
void fail_desktop_call(DesktopCall call, std::uint32_t code, int times = 1);

using detail::InputAttachment;
// Every AttachThreadInput call of the program that succeeded since the last reset_desktop, in order.
std::vector<InputAttachment> input_attachments();

// How many OpenClipboard calls the program made since the last reset_desktop (failed ones included).
std::size_t clipboard_open_attempts();
// Whether a window of the program has the clipboard open.
bool clipboard_open();
// Memory blocks the program allocated that were neither freed nor taken by the clipboard.
std::size_t live_clipboard_blocks();

}  // namespace murmia::platform::probes
