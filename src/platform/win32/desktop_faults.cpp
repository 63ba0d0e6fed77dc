#include "platform/win32/desktop_faults.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace murmia::platform::win32 {
namespace {

struct Faults {
  std::mutex mutex;
  std::map<DesktopCall, std::pair<std::uint32_t, int>> armed;  // code, calls left (< 0: every call)
  std::vector<detail::InputAttachment> attachments;
};

Faults& faults() {
  static auto* f = new Faults;  // read by threads that may outlive statics
  return *f;
}

std::atomic<bool> any_armed{false};
// The attachments are logged from the first reset or read of the log on, so the program outside the tests keeps
// none; and only the first ones, so a long test cannot grow the log without end.
std::atomic<bool> logging_attachments{false};
constexpr std::size_t logged_attachments = 4096;
std::atomic<std::size_t> clipboard_opens{0};
std::atomic<std::ptrdiff_t> live_blocks{0};

}  // namespace

void arm_fault(DesktopCall call, std::uint32_t code, int times) {
  std::lock_guard lock(faults().mutex);
  faults().armed[call] = {code, times};
  any_armed.store(true);
}

bool take_fault(DesktopCall call) {
  if (!any_armed.load()) return false;
  std::lock_guard lock(faults().mutex);
  auto it = faults().armed.find(call);
  if (it == faults().armed.end()) return false;
  const std::uint32_t code = it->second.first;
  if (it->second.second > 0 && --it->second.second == 0) faults().armed.erase(it);
  SetLastError(code);
  return true;
}

void log_attachment(std::uint32_t from_thread, std::uint32_t to_thread, bool attach) {
  if (!logging_attachments.load()) return;
  std::lock_guard lock(faults().mutex);
  if (faults().attachments.size() < logged_attachments) faults().attachments.push_back({from_thread, to_thread, attach});
}

std::vector<detail::InputAttachment> attachment_log() {
  logging_attachments.store(true);
  std::lock_guard lock(faults().mutex);
  return faults().attachments;
}

void count_clipboard_open() { clipboard_opens.fetch_add(1); }
std::size_t clipboard_open_count() { return clipboard_opens.load(); }

void count_block(int change) { live_blocks.fetch_add(change); }
std::size_t live_block_count() {
  const auto n = live_blocks.load();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void reset_faults() {
  {
    std::lock_guard lock(faults().mutex);
    faults().armed.clear();
    faults().attachments.clear();
    logging_attachments.store(true);
    any_armed.store(false);
  }
  clipboard_opens.store(0);
  live_blocks.store(0);
}

}  // namespace murmia::platform::win32
