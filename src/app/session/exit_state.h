// A part of the shared context (app_context.h): the coordinated exit's lock, flags and request.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// The coordinated exit: the lock every control step takes first, the exit's flags and its one request.
class ExitState {
 public:
  // Taken first by every control step that must see one consistent picture of the session, the active recording,
  // the generations and these flags; held across the whole decision and its effects.
  RankedMutex& exit_flags_lock() { return exit_flags_lock_; }

  bool exit_in_progress() const { return exit_in_progress_.is_set(); }
  bool exit_cleanup_requested() const { return exit_cleanup_requested_.is_set(); }
  bool exit_dispatched() const { return exit_dispatched_.is_set(); }
  bool exit_forced() const { return exit_forced_.is_set(); }
  // The exit began and waits for the captures' clean-up; both stay set for the rest of the run.
  void begin_exit() {
    exit_in_progress_.set(true);
    exit_cleanup_requested_.set(true);
  }
  // The exit or restart is asked of the main thread at most once a run: true for the one caller that may.
  bool claim_exit_dispatch() { return exit_dispatched_.claim(); }
  void mark_exit_forced() { exit_forced_.set(true); }

  // The stored request (kind none before the first).
  ExitRequest exit_request() { return exit_request_.get(); }
  // Keeps `request` when none is stored yet; true when it was kept.
  bool keep_first_exit_request(ExitRequest request) {
    auto stored = exit_request_.lock();
    if (stored->kind != ExitRequest::none) return false;
    *stored = request;
    return true;
  }
  // Puts the request back to none, so a later request starts over.
  void withdraw_exit_request() { exit_request_.lock()->kind = ExitRequest::none; }

  // Test set-up of a run's exit picture.
  void set_exit_in_progress(bool on) { exit_in_progress_.set(on); }
  void set_exit_cleanup_requested(bool on) { exit_cleanup_requested_.set(on); }
  void set_exit_dispatched(bool on) { exit_dispatched_.set(on); }

 private:
  RankedMutex exit_flags_lock_{rank::exit_flags_lock, "exit_flags_lock"};
  ContextFlag exit_in_progress_;
  ContextFlag exit_cleanup_requested_;
  ContextFlag exit_dispatched_;
  ContextFlag exit_forced_;
  Guarded<ExitRequest> exit_request_{rank::leaf, "exit_request"};
};

}  // namespace murmia::session
