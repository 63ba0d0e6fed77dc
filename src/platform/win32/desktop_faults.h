// Failures a test arms for the backend's desktop and clipboard calls, and the clipboard's use the backend counts
// (platform/testing/desktop_fault_probe.h). Nothing is armed outside the tests: a call then only looks at a flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/detail/desktop_calls.h"

namespace murmia::platform::win32 {

using detail::DesktopCall;
void arm_fault(DesktopCall call, std::uint32_t code, int times);
// Consumes one armed failure of the call: sets its code as the thread's last error and answers true.
bool take_fault(DesktopCall call);

// An AttachThreadInput call of the program that succeeded: logged once a test has reset or read the log.
void log_attachment(std::uint32_t from_thread, std::uint32_t to_thread, bool attach);
std::vector<detail::InputAttachment> attachment_log();

void count_clipboard_open();
std::size_t clipboard_open_count();
// A block the program allocated (+1), or freed or handed to the clipboard (-1).
void count_block(int change);
std::size_t live_block_count();

// Forgets every armed failure, the attachments and every count.
void reset_faults();

}  // namespace murmia::platform::win32
