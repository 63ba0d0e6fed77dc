/*
 * Simulates the Windows clipboard and its global memory blocks in process memory, with one board
 * guarded by one mutex. A writer opens the clipboard, empties it, allocates a block, fills it
 * through global_lock, hands it to set_clipboard_data and closes; emptying, setting and closing
 * fail unless the calling thread holds the clipboard open. Planted faults from sim::Desktop make a
 * call fail before it changes content, blocks or open state. The sim::Clipboard functions read and
 * plant state directly, without opening.
 */
#include "platform/clipboard.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/sim/clipboard_probe.h"
#include "platform/sim/desktop_probe.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

struct Block {
  std::vector<std::uint8_t> bytes;
  int locks = 0;
};

struct SimClipboard {
  std::mutex mutex;
  std::map<std::uint32_t, std::vector<std::uint8_t>> content;
  std::map<HGlobal, Block> blocks;  // live blocks only
  // Handles run 0x1000, 0x1010, 0x1020 and so on, so 0 stays free to mean failure.
  HGlobal next_block = 0x1000;
  Hwnd open_by = 0;
  std::uint64_t open_thread = 0;
  bool opened = false;
  std::optional<Instant> held_until;
  std::size_t open_attempts = 0;
};

SimClipboard& board() {
  static auto* c = new SimClipboard;  // outlives detached delivery threads at process end
  return *c;
}

// Call with the mutex held. Ownership goes by thread; the window in open_by is not compared.
bool opened_here(SimClipboard& c) { return c.opened && c.open_thread == current_thread_number(); }

using Call = sim::Desktop::Call;

}  // namespace

bool open_clipboard(Hwnd owner) {
  auto& c = board();
  {
    std::lock_guard lock(c.mutex);
    // Counted before the fault and hold checks, so refused attempts count too.
    ++c.open_attempts;
  }
  if (sim::Desktop::take_fault(Call::open_clipboard)) return false;
  const Instant now = sys_clock().now();
  std::lock_guard lock(c.mutex);
  // The hold ends at the instant itself: an open at exactly held_until gets through.
  if (c.held_until && now < *c.held_until) {
    set_last_error(5);  // ERROR_ACCESS_DENIED
    return false;
  }
  // The same thread may open again, which replaces the owner; opens are not counted, so one close
  // ends them all.
  if (c.opened && !opened_here(c)) {
    set_last_error(5);  // ERROR_ACCESS_DENIED
    return false;
  }
  c.opened = true;
  c.open_by = owner;
  c.open_thread = current_thread_number();
  return true;
}

bool empty_clipboard() {
  if (sim::Desktop::take_fault(Call::empty_clipboard)) return false;
  auto& c = board();
  std::lock_guard lock(c.mutex);
  if (!opened_here(c)) {
    set_last_error(error_clipboard_not_open);
    return false;
  }
  c.content.clear();
  return true;
}

HGlobal set_clipboard_data(std::uint32_t format, HGlobal block) {
  if (sim::Desktop::take_fault(Call::set_clipboard_data)) return 0;
  auto& c = board();
  std::lock_guard lock(c.mutex);
  if (!opened_here(c)) {
    set_last_error(error_clipboard_not_open);
    return 0;
  }
  auto it = c.blocks.find(block);
  if (it == c.blocks.end()) {
    set_last_error(error_invalid_parameter);
    return 0;
  }
  // Only here does the block pass to the clipboard: its handle dies, and a later global_free
  // returns it as a failure. After any earlier return the caller still has to free it.
  c.content[format] = std::move(it->second.bytes);
  c.blocks.erase(it);
  return block;
}

bool close_clipboard() {
  if (sim::Desktop::take_fault(Call::close_clipboard)) return false;
  auto& c = board();
  std::lock_guard lock(c.mutex);
  if (!opened_here(c)) {
    set_last_error(error_clipboard_not_open);
    return false;
  }
  c.opened = false;
  c.open_by = 0;
  c.open_thread = 0;
  return true;
}

HGlobal global_alloc(std::uint32_t, std::size_t bytes) {
  if (sim::Desktop::take_fault(Call::global_alloc)) return 0;
  auto& c = board();
  std::lock_guard lock(c.mutex);
  const HGlobal h = c.next_block;
  c.next_block += 0x10;
  c.blocks[h].bytes.assign(bytes, 0);
  return h;
}

void* global_lock(HGlobal block) {
  if (sim::Desktop::take_fault(Call::global_lock)) return nullptr;
  auto& c = board();
  std::lock_guard lock(c.mutex);
  auto it = c.blocks.find(block);
  if (it == c.blocks.end()) {
    set_last_error(error_invalid_parameter);
    return nullptr;
  }
  ++it->second.locks;
  // A zero-sized block still locks to a valid address.
  if (it->second.bytes.empty()) it->second.bytes.reserve(1);
  // Used after the mutex is released; it stays good because a block's bytes are not resized while
  // it is in the map.
  return it->second.bytes.data();
}

bool global_unlock(HGlobal block) {
  auto& c = board();
  std::lock_guard lock(c.mutex);
  auto it = c.blocks.find(block);
  if (it == c.blocks.end() || it->second.locks == 0) return false;
  // True means still locked: after two locks, the first unlock answers true and the second false.
  return --it->second.locks > 0;
}

HGlobal global_free(HGlobal block) {
  auto& c = board();
  std::lock_guard lock(c.mutex);
  // Zero means freed; getting the handle back means it was unknown. Outstanding locks do not
  // prevent the free.
  if (c.blocks.erase(block) == 0) return block;
  return 0;
}

namespace sim {

void Clipboard::hold_until(Instant until) {
  std::lock_guard lock(board().mutex);
  board().held_until = until;
}

void Clipboard::set_content(std::uint32_t format, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(board().mutex);
  board().content[format] = std::move(bytes);
}

std::map<std::uint32_t, std::vector<std::uint8_t>> Clipboard::content() {
  std::lock_guard lock(board().mutex);
  return board().content;
}

std::optional<std::u16string> Clipboard::text() {
  std::lock_guard lock(board().mutex);
  auto it = board().content.find(cf_unicode_text);
  if (it == board().content.end()) return std::nullopt;
  std::u16string out;
  const auto& bytes = it->second;
  // An odd last byte is ignored: 5 bytes give the units at 0 and 2.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t unit = 0;
    std::memcpy(&unit, bytes.data() + i, 2);
    if (unit == 0) break;
    out += unit;
  }
  return out;
}

std::size_t Clipboard::live_blocks() {
  std::lock_guard lock(board().mutex);
  return board().blocks.size();
}

bool Clipboard::is_open() {
  std::lock_guard lock(board().mutex);
  return board().opened;
}

std::size_t Clipboard::open_attempts() {
  std::lock_guard lock(board().mutex);
  return board().open_attempts;
}

// Leaves next_block alone, so a handle from before the reset cannot match a later block.
void Clipboard::reset() {
  auto& c = board();
  std::lock_guard lock(c.mutex);
  c.content.clear();
  c.blocks.clear();
  c.opened = false;
  c.open_by = 0;
  c.open_thread = 0;
  c.held_until.reset();
  c.open_attempts = 0;
}

}  // namespace sim
}  // namespace murmia::platform
