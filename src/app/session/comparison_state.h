// A part of the shared context (app_context.h): the model comparison.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// The model comparison: its published state, its clip capture, its cancel and its busy flag.
class ComparisonState {
 public:
  explicit ComparisonState(std::uint64_t clip_counter)
      : compare_(rank::compare, "compare", CompareState{.nonce = clip_counter}) {}

  // The whole record, for a run's or a clip's step that reads and changes several members in one hold.
  Guarded<CompareState>& compare() { return compare_; }
  // The current clip's number, and whether a clip records.
  std::uint64_t compare_nonce() { return compare_.lock()->nonce; }
  bool compare_recording() { return compare_.lock()->recording; }
  // True while the state still waits for clip `nonce`.
  bool awaits_compare_clip(std::uint64_t nonce) {
    auto compare = compare_.lock();
    return compare->nonce == nonce && compare->recording;
  }
  // Clip `nonce` begins: it records, and the previous clip's results and files are forgotten.
  void begin_compare_clip(std::uint64_t nonce) {
    auto compare = compare_.lock();
    compare->nonce = nonce;
    compare->recording = true;
    compare->slots.clear();
    compare->listen_path.reset();
    compare->stt_path.reset();
    compare->run_id.reset();
  }
  // Marks the current clip recording until its capture has ended; answers its number.
  std::uint64_t hold_compare_recording() {
    auto compare = compare_.lock();
    compare->recording = true;
    return compare->nonce;
  }
  void stop_compare_recording() { compare_.lock()->recording = false; }
  // Stops the recording mark only while `nonce` is still the current clip.
  void stop_compare_recording_of(std::uint64_t nonce) {
    auto compare = compare_.lock();
    if (compare->nonce == nonce) compare->recording = false;
  }
  CaptureSlot& compare_capture() { return compare_capture_; }
  // The running comparison's cancel signal: installed when a run is admitted and taken back when it ends.
  void install_compare_cancel(platform::CancelSignal signal) { *compare_cancel_.lock() = std::move(signal); }
  std::optional<platform::CancelSignal> take_compare_cancel() {
    return std::exchange(*compare_cancel_.lock(), std::nullopt);
  }
  bool compare_cancel_installed() { return compare_cancel_.lock()->has_value(); }
  // Cancels the running comparison, if one is.
  void cancel_compare_run() {
    auto cancel = compare_cancel_.lock();
    if (*cancel) (*cancel)->cancel();
  }
  // A comparison is transcribing or removing its clips.
  bool compare_busy() const { return compare_busy_.is_set(); }
  void set_compare_busy(bool on) { compare_busy_.set(on); }
  bool exchange_compare_busy(bool on) { return compare_busy_.exchange(on); }

 private:
  Guarded<CompareState> compare_;
  CaptureSlot compare_capture_{rank::capture_slot, "compare_capture"};
  Guarded<std::optional<platform::CancelSignal>> compare_cancel_{rank::audio_files_in_use, "compare_cancel"};
  ContextFlag compare_busy_;
};

}  // namespace murmia::session
