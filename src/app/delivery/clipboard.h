// The transcript on the clipboard: the one clipboard write of the program (delivery and the copy command) and
// the outcomes a delivery ends in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/delivery/insertion_target.h"
#include "core/app_error.h"

namespace murmia::delivery {

// The result of one delivery.
struct InsertionOutcome {
  enum class Kind : std::uint8_t { Inserted, Copied, PartialCopied, CancelledBeforeDelivery, Failed };
  Kind kind = Kind::Inserted;
  InsertionFailureReason reason = InsertionFailureReason::NoTarget;  // only for Copied

  static InsertionOutcome inserted() { return {}; }
  static InsertionOutcome copied(InsertionFailureReason r) { return {Kind::Copied, r}; }
  static InsertionOutcome partial_copied() { return {Kind::PartialCopied}; }
  static InsertionOutcome cancelled_before_delivery() { return {Kind::CancelledBeforeDelivery}; }
  static InsertionOutcome failed() { return {Kind::Failed}; }
  friend bool operator==(const InsertionOutcome&, const InsertionOutcome&) = default;
};
// "Inserted", "Copied { reason: NoTarget }", "PartialCopied", "CancelledBeforeDelivery", "Failed".
std::string outcome_log_form(const InsertionOutcome& outcome);

inline constexpr std::string_view clipboard_owner_title = "Murmia Clipboard";
inline constexpr int clipboard_open_attempts = 20;

// Replaces the clipboard's content with the text as Unicode text. TextInsertionFailed with "clipboard busy",
// "clipboard lock failed" or the system's message of the failed call; the clipboard is never left open and the
// data block is freed unless the clipboard took it. Any thread (it sleeps between open attempts).
Result<void> write_clipboard_text(std::string_view text);

// Copied with the reason, or Failed when the clipboard could not be written (the error is dropped).
InsertionOutcome copy_transcript_with_reason(std::string_view transcript, InsertionFailureReason reason);
// PartialCopied, or Failed.
InsertionOutcome copy_transcript_after_partial(std::string_view transcript);

}  // namespace murmia::delivery
