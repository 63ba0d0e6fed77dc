// A part of the shared context (app_context.h): the update run.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// The update run: one at a time, and whether it installs.
class UpdateState {
 public:
  // Claims the one update run: false (nothing changed) while another runs.
  bool claim_update_run() {
    auto running = update_running_.lock();
    if (*running) return false;
    *running = true;
    return true;
  }
  void end_update_run() { *update_running_.lock() = false; }
  bool update_running() { return update_running_.get(); }
  bool update_installing() const { return update_installing_.is_set(); }
  void set_update_installing(bool on) { update_installing_.set(on); }
  bool exchange_update_installing(bool on) { return update_installing_.exchange(on); }

 private:
  Guarded<bool> update_running_{rank::leaf, "update_running", false};
  ContextFlag update_installing_;
};

}  // namespace murmia::session
