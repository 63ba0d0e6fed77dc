// Helpers of the Win32 backend: UTF-8 and UTF-16 text, and IoError from a Win32 error code.
#pragma once

#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace murmia::platform::win32 {

// Invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// The errno value of the same meaning (ENOENT for ERROR_FILE_NOT_FOUND, …), so callers that test codes work alike on
// every system; EIO when there is no closer one.
int errno_of(unsigned long win32_code);
// {errno_of(code), "<the system's message> (os error <code>)"}.
IoError io_error_from_win32(unsigned long win32_code);
// The same for GetLastError().
IoError last_win32_error();

}  // namespace murmia::platform::win32
