/*
 * Puts text on the Windows clipboard and turns the result into a delivery outcome.
 * write_clipboard_text creates a message window, opens the clipboard for it with retries, lets
 * put_text hand over a UTF-16 block, then closes the clipboard and destroys the window. The
 * copy_transcript functions reduce that result to a copied outcome or Failed, and outcome_log_form
 * gives an outcome its log text.
 */
#include "app/delivery/clipboard.h"

#include <chrono>
#include <cstring>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace murmia::delivery {
namespace {

// Slept after each failed open, the last one included, so a clipboard that stays busy costs at
// least 20 x 10 = 200 ms.
constexpr auto open_retry_delay = std::chrono::milliseconds(10);

// Reads the thread's last error, so it must run before another system call can overwrite it;
// put_text builds the error first and frees the block afterwards.
AppError system_failure() {
  return AppError(ErrorKind::TextInsertionFailed,
                  platform::system_message(static_cast<platform::LStatus>(platform::last_error())));
}

AppError insertion_failed(std::string detail) { return AppError(ErrorKind::TextInsertionFailed, std::move(detail)); }

// With the clipboard open: steps from the allocation to SetClipboardData. Frees the block unless the clipboard
// took it.
Result<void> put_text(const std::u16string& units) {
  // The caller has already appended the terminator: "ab" is 3 units and 6 bytes, and empty text
  // still takes 2 bytes.
  const std::size_t bytes = units.size() * sizeof(char16_t);
  const platform::HGlobal block = platform::global_alloc(platform::gmem_moveable, bytes);
  if (block == 0) return std::unexpected(system_failure());
  void* memory = platform::global_lock(block);
  if (memory == nullptr) {
    (void)platform::global_free(block);
    return std::unexpected(insertion_failed("clipboard lock failed"));
  }
  std::memcpy(memory, units.data(), bytes);
  (void)platform::global_unlock(block);
  // Emptying makes the window that opened the clipboard its owner; without an owner window
  // SetClipboardData would fail.
  if (!platform::empty_clipboard()) {
    auto error = system_failure();
    (void)platform::global_free(block);
    return std::unexpected(std::move(error));
  }
  if (platform::set_clipboard_data(platform::cf_unicode_text, block) == 0) {
    auto error = system_failure();
    (void)platform::global_free(block);
    return std::unexpected(std::move(error));
  }
  // The system owns the block from here on, so it must not be freed.
  return {};
}

}  // namespace

std::string outcome_log_form(const InsertionOutcome& outcome) {
  switch (outcome.kind) {
    case InsertionOutcome::Kind::Inserted:
      return "Inserted";
    case InsertionOutcome::Kind::Copied:
      return "Copied { reason: " + std::string(reason_name(outcome.reason)) + " }";
    case InsertionOutcome::Kind::PartialCopied:
      return "PartialCopied";
    case InsertionOutcome::Kind::CancelledBeforeDelivery:
      return "CancelledBeforeDelivery";
    case InsertionOutcome::Kind::Failed:
      return "Failed";
  }
  return "Failed";
}

Result<void> write_clipboard_text(std::string_view text) {
  const platform::Hwnd owner = platform::create_message_window("STATIC", clipboard_owner_title);
  if (owner == 0) return std::unexpected(system_failure());
  bool opened = false;
  for (int attempt = 0; attempt < clipboard_open_attempts && !opened; ++attempt) {
    opened = platform::open_clipboard(owner);
    if (!opened) platform::sys_clock().sleep_for(open_retry_delay);
  }
  if (!opened) {
    (void)platform::destroy_window(owner);
    return std::unexpected(insertion_failed("clipboard busy"));
  }
  std::u16string units = platform::utf8_to_utf16(text);
  units.push_back(u'\0');
  Result<void> result = put_text(units);
  if (result) {
    // A failed close turns a good put into an error; after a failed put the earlier error is kept.
    if (!platform::close_clipboard()) result = std::unexpected(system_failure());
  } else {
    (void)platform::close_clipboard();
  }
  (void)platform::destroy_window(owner);
  return result;
}

InsertionOutcome copy_transcript_with_reason(std::string_view transcript, InsertionFailureReason reason) {
  return write_clipboard_text(transcript) ? InsertionOutcome::copied(reason) : InsertionOutcome::failed();
}

InsertionOutcome copy_transcript_after_partial(std::string_view transcript) {
  return write_clipboard_text(transcript) ? InsertionOutcome::partial_copied() : InsertionOutcome::failed();
}

}  // namespace murmia::delivery
