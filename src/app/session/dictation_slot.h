// A part of the shared context (app_context.h): the running dictation's slot.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// The running dictation: its capture and the guard of its stop, the pipeline's cancel, the active recording with
// its stream and insertion target, the session generation and the flags of its start, stop and delivery.
class DictationSlot {
 public:
  CaptureSlot& dictation_capture() { return dictation_capture_; }
  // The guard of the running dictation's capture stop: it discards the capture's files unless they were committed.
  std::shared_ptr<capture::CaptureDiscardGuard> capture_stop() { return capture_stop_.get(); }
  void set_capture_stop(std::shared_ptr<capture::CaptureDiscardGuard> guard) {
    *capture_stop_.lock() = std::move(guard);
  }
  // Empties the slot and answers the guard, for the caller to drop after the hold.
  std::shared_ptr<capture::CaptureDiscardGuard> take_capture_stop() { return std::move(*capture_stop_.lock()); }
  // Runs `fn(guard)` in the slot's hold, when a guard is held.
  template <class Fn>
  void with_capture_stop(Fn&& fn) {
    auto stop = capture_stop_.lock();
    if (*stop) std::forward<Fn>(fn)(std::as_const(*stop));
  }

  // The coming or running pipeline's cancel flag; replacing or dropping it ends the pipeline's waits.
  // A new flag for a pipeline that is about to start (nobody listens yet); the one it replaces is dropped.
  void arm_pipeline_cancel() {
    std::optional<platform::CancelOwner> previous =
        std::exchange(*pipeline_cancel_.lock(), std::optional<platform::CancelOwner>(std::in_place));
    previous.reset();
  }
  void set_pipeline_cancel(platform::CancelOwner owner) { *pipeline_cancel_.lock() = std::move(owner); }
  // Drops the flag after the hold: a pipeline that no longer listens for the cancel observes it.
  void drop_pipeline_cancel() {
    std::optional<platform::CancelOwner> signal = std::exchange(*pipeline_cancel_.lock(), std::nullopt);
    signal.reset();
  }
  void cancel_pipeline() {
    auto owner = pipeline_cancel_.lock();
    if (*owner) (*owner)->cancel();
  }
  // A copy of the flag for a waiter, none when no pipeline has one.
  std::optional<platform::CancelSignal> pipeline_signal() {
    auto owner = pipeline_cancel_.lock();
    if (!*owner) return std::nullopt;
    return (*owner)->signal();
  }
  bool pipeline_cancel_armed() { return pipeline_cancel_.lock()->has_value(); }
  // The running dictation's recording, from its start until its delivery, cancel or failure.
  std::optional<RecordingId> active_recording_id() { return active_recording_id_.get(); }
  void set_active_recording_id(std::optional<RecordingId> id) { *active_recording_id_.lock() = std::move(id); }
  std::optional<RecordingId> take_active_recording_id() {
    return std::exchange(*active_recording_id_.lock(), std::nullopt);
  }
  bool is_active_recording(const RecordingId& id) {
    auto active = active_recording_id_.lock();
    return active->has_value() && **active == id;
  }
  // Forgets `id` when it is the active recording, in one hold.
  void end_active_recording(const RecordingId& id) {
    auto active = active_recording_id_.lock();
    if (*active == id) active->reset();
  }
  // Answers `fn(id)` (none when no recording is active) with the active recording held, so it cannot change
  // while `fn` acts on it.
  template <class Fn>
  decltype(auto) with_active_recording_id(Fn&& fn) {
    auto active = active_recording_id_.lock();
    return std::forward<Fn>(fn)(std::as_const(*active));
  }
  // The running dictation's audio work done while it records, until its pipeline takes it.
  std::shared_ptr<StreamedDictation> dictation_stream() { return dictation_stream_.get(); }
  // Puts `stream` in the slot and answers the one it replaces.
  std::shared_ptr<StreamedDictation> exchange_dictation_stream(std::shared_ptr<StreamedDictation> stream) {
    return std::exchange(*dictation_stream_.lock(), std::move(stream));
  }
  // Empties the slot and answers its stream when `matches(stream)` holds, in one hold; none otherwise.
  template <class Matches>
  std::shared_ptr<StreamedDictation> take_dictation_stream_if(Matches&& matches) {
    auto slot = dictation_stream_.lock();
    if (!*slot || !std::forward<Matches>(matches)(**slot)) return nullptr;
    return std::exchange(*slot, nullptr);
  }
  // The window chosen to receive the running dictation's text.
  std::optional<InsertionTarget> insertion_target() { return insertion_target_.get(); }
  void set_insertion_target(std::optional<InsertionTarget> target) { *insertion_target_.lock() = std::move(target); }
  // Empties the slot and answers its target, whose window mark the caller clears.
  std::optional<InsertionTarget> take_insertion_target() {
    return std::exchange(*insertion_target_.lock(), std::nullopt);
  }
  // The target's window, never waiting: none while anyone holds the slot; 0 when no target is chosen.
  std::optional<platform::Hwnd> try_insertion_window() {
    auto target = insertion_target_.try_lock();
    if (!target) return std::nullopt;
    return **target ? (**target)->window : 0;
  }
  // The explicit stop's choice, in one hold: a `found` target replaces the one chosen at the start, whose mark
  // `clear_mark(window, marker)` clears when it is another window or marker. Answers both targets.
  struct TargetChoice {
    std::optional<InsertionTarget> at_start;
    std::optional<InsertionTarget> selected;
  };
  template <class ClearMark>
  TargetChoice choose_insertion_target(const std::optional<InsertionTarget>& found, ClearMark&& clear_mark) {
    auto held = insertion_target_.lock();
    TargetChoice choice{*held, std::nullopt};
    if (found) {
      if (*held && ((*held)->window != found->window || (*held)->marker != found->marker)) {
        std::forward<ClearMark>(clear_mark)((*held)->window, (*held)->marker);
      }
      *held = found;
    }
    choice.selected = *held;
    return choice;
  }
  RankedMutex& insertion_target_mutex() { return insertion_target_.mutex(); }

  std::uint64_t session_generation() const { return session_generation_.current(); }
  std::uint64_t advance_session_generation() { return session_generation_.advance(); }
  void set_session_generation(std::uint64_t value) { session_generation_.set(value); }
  // The generation of a dictation that its capture's length limit stopped, and the instant of the cut, until the
  // user's next press of the toggle: a press soon after the cut answers the stop the user did not see coming and
  // starts nothing. Generation 0: none. The instant is stored before the generation.
  void set_limit_stop(std::uint64_t generation, platform::Instant at) {
    limit_stop_at_.store(at);
    limit_stop_generation_.set(generation);
  }
  struct LimitStop {
    std::uint64_t generation = 0;
    platform::Instant at{};
  };
  LimitStop take_limit_stop() {
    const std::uint64_t generation = limit_stop_generation_.exchange(0);
    return {generation, limit_stop_at_.load()};
  }

  bool start_cancelled() const { return start_cancelled_.is_set(); }
  void set_start_cancelled(bool on) { start_cancelled_.set(on); }
  bool exchange_start_cancelled(bool on) { return start_cancelled_.exchange(on); }
  bool capture_starting() const { return capture_starting_.is_set(); }
  void set_capture_starting(bool on) { capture_starting_.set(on); }
  bool exchange_capture_starting(bool on) { return capture_starting_.exchange(on); }
  bool capture_stopping() const { return capture_stopping_.is_set(); }
  void set_capture_stopping(bool on) { capture_stopping_.set(on); }
  bool exchange_capture_stopping(bool on) { return capture_stopping_.exchange(on); }
  bool delivery_running() const { return delivery_running_.is_set(); }
  void set_delivery_running(bool on) { delivery_running_.set(on); }

 private:
  CaptureSlot dictation_capture_{rank::capture_slot, "dictation_capture"};
  Guarded<std::shared_ptr<capture::CaptureDiscardGuard>> capture_stop_{rank::capture_stop, "capture_stop"};
  Guarded<std::optional<platform::CancelOwner>> pipeline_cancel_{rank::capture_stop, "pipeline_cancel"};
  Guarded<std::optional<RecordingId>> active_recording_id_{rank::active_recording_id, "active_recording_id"};
  Guarded<std::shared_ptr<StreamedDictation>> dictation_stream_{rank::leaf, "dictation_stream"};
  Guarded<std::optional<InsertionTarget>> insertion_target_{rank::insertion_target, "insertion_target"};
  ContextGeneration session_generation_;
  ContextGeneration limit_stop_generation_;
  std::atomic<platform::Instant> limit_stop_at_{};
  ContextFlag start_cancelled_;
  ContextFlag capture_starting_;
  ContextFlag capture_stopping_;
  ContextFlag delivery_running_;
};

}  // namespace murmia::session
