/*
 * Builds the shared context and answers questions that span its parts. Session events are applied
 * under the session lock, while the two probes walk the parts one at a time, so their answer is
 * pieced together from successive moments and is no single snapshot. A negative answer therefore
 * lasts only while the caller keeps new work from starting.
 */
#include "app/session/app_context.h"

#include "app/session/log_target.h"
#include "platform/log.h"

namespace murmia::session {

// init.data_dir is copied, not moved, since both path members are built from it. Members are
// initialised in their declaration order, whatever the order of this list.
AppContext::AppContext(AppContextInit init)
    : settings_path(init.data_dir / "settings.json"),
      data_dir(init.data_dir),
      provider_endpoints(std::move(init.provider_endpoints)),
      settings_(rank::settings, "settings", std::move(init.settings)),
      settings_recovered_(rank::leaf, "settings_recovered", init.settings_recovered),
      history_(rank::history, "history", std::move(init.history)),
      http_client_(std::move(init.http_options)),
      comparison_(init.compare_clip_counter) {}

Result<SessionState> apply_session_event(AppContext& ctx, SessionEvent event) {
  // Held from the read to the write, so two events arriving together cannot both start from the
  // same old state.
  auto s = ctx.session().lock();
  auto next = next_session_state(*s, std::move(event));
  if (!next) return next;
  *s = *next;
  return next;
}

SessionState read_session_state(AppContext& ctx) { return ctx.session().get(); }

namespace {

bool held(CaptureSlot& slot) { return slot.held(); }

// Each set is read under its own lock, released before the next one is taken.
template <class T>
bool not_empty(Guarded<T>& part) {
  return !part.lock()->empty();
}

bool compare_recording(AppContext& ctx) { return ctx.comparison().compare_recording(); }

}  // namespace

bool probe_session_activity(AppContext& ctx) {
  DictationSlot& dictation = ctx.dictation();
  AuxCaptures& aux = ctx.aux();
  // In this order; the first check that holds answers busy. Each lock is given back before the next is taken.
  if (is_active(read_session_state(ctx))) return true;
  if (held(dictation.dictation_capture())) return true;
  if (held(aux.filter_sample_capture())) return true;
  if (held(ctx.comparison().compare_capture())) return true;
  if (compare_recording(ctx)) return true;
  if (aux.filter_sample_running()) return true;
  if (ctx.comparison().compare_busy()) return true;
  // A meter capture merely held is not busy (a dictation start takes it over); one being started or stopped is.
  if (aux.meter_transition()) return true;
  if (dictation.capture_starting()) return true;
  if (aux.capture_start_reservations() != 0) return true;
  if (dictation.capture_stopping()) return true;
  if (ctx.exit().exit_in_progress()) return true;
  if (dictation.delivery_running()) return true;
  if (ctx.recordings().transcriptions_running()) return true;
  if (aux.audio_files_busy()) return true;
  return ctx.updates().update_installing();
}

void release_capture_reservation(AppContext& ctx) {
  // At zero a plain decrement would wrap the unsigned count to its largest value, and both probes
  // would then keep reporting a pending start.
  if (ctx.aux().release_capture_start()) return;
  log::error(log_target, "pending native capture start reservation underflow", {});
}

bool capture_cleanup_pending(AppContext& ctx) {
  DictationSlot& dictation = ctx.dictation();
  AuxCaptures& aux = ctx.aux();
  ComparisonState& comparison = ctx.comparison();
  // A queued usage recovery keeps the answer true even after the last transcription has ended.
  if (ctx.recordings().transcriptions_running() || !ctx.recordings().usage_recovery_empty()) {
    return true;
  }
  if (dictation.capture_starting() || dictation.capture_stopping() || comparison.compare_busy() ||
      aux.filter_sample_running() || aux.capture_start_reservations() != 0) {
    return true;
  }
  // Unlike in probe_session_activity, a meter that is merely held counts here, because its capture
  // has to be let go too.
  if (held(aux.filter_sample_capture()) || held(comparison.compare_capture()) || held(aux.meter_capture())) {
    return true;
  }
  if (compare_recording(ctx) || aux.meter_transition()) return true;
  return aux.audio_files_busy();
}

}  // namespace murmia::session
