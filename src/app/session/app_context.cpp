#include "app/session/app_context.h"

#include "app/session/log_target.h"
#include "platform/log.h"

namespace murmia::session {

AppContext::AppContext(AppContextInit init)
    : settings_path(init.data_dir / "settings.json"),
      data_dir(init.data_dir),
      settings(rank::settings, "settings", std::move(init.settings)),
      history(rank::history, "history", std::move(init.history)),
      http_client(std::move(init.http_options)),
      provider_endpoints(std::move(init.provider_endpoints)),
      compare(rank::compare, "compare", CompareState{.nonce = init.compare_clip_counter}),
      settings_recovered(rank::leaf, "settings_recovered", init.settings_recovered) {}

Result<SessionState> apply_session_event(AppContext& ctx, SessionEvent event) {
  auto s = ctx.session.lock();
  auto next = next_session_state(*s, std::move(event));
  if (!next) return next;
  *s = *next;
  return next;
}

SessionState read_session_state(AppContext& ctx) { return ctx.session.get(); }

namespace {

bool held(CaptureSlot& slot) { return slot.lock()->operator bool(); }

bool set_flag(const std::atomic<bool>& flag) { return flag.load(); }

// Each set is read under its own lock, released before the next one is taken.
template <class T>
bool not_empty(Guarded<T>& part) {
  return !part.lock()->empty();
}

bool compare_recording(AppContext& ctx) { return ctx.compare.lock()->recording; }

}  // namespace

bool probe_session_activity(AppContext& ctx) {
  // In this order; the first check that holds answers busy. Each lock is given back before the next is taken.
  if (is_active(read_session_state(ctx))) return true;
  if (held(ctx.dictation_capture)) return true;
  if (held(ctx.filter_sample_capture)) return true;
  if (held(ctx.compare_capture)) return true;
  if (compare_recording(ctx)) return true;
  if (set_flag(ctx.filter_sample_running)) return true;
  if (set_flag(ctx.compare_busy)) return true;
  // A meter capture merely held is not busy (a dictation start takes it over); one being started or stopped is.
  if (set_flag(*ctx.meter_transition)) return true;
  if (set_flag(ctx.capture_starting)) return true;
  if (ctx.capture_start_reservations.load() != 0) return true;
  if (set_flag(ctx.capture_stopping)) return true;
  if (set_flag(ctx.exit_in_progress)) return true;
  if (set_flag(ctx.delivery_running)) return true;
  if (not_empty(ctx.running_transcriptions)) return true;
  if (not_empty(ctx.audio_files_in_use)) return true;
  return set_flag(ctx.update_installing);
}

void release_capture_reservation(AppContext& ctx) {
  std::uint64_t n = ctx.capture_start_reservations.load();
  while (n > 0) {
    if (ctx.capture_start_reservations.compare_exchange_weak(n, n - 1)) return;
  }
  log::error(log_target, "pending native capture start reservation underflow", {});
}

bool capture_cleanup_pending(AppContext& ctx) {
  if (not_empty(ctx.running_transcriptions) || not_empty(ctx.usage_recovery_queue)) return true;
  if (set_flag(ctx.capture_starting) || set_flag(ctx.capture_stopping) || set_flag(ctx.compare_busy) ||
      set_flag(ctx.filter_sample_running) || ctx.capture_start_reservations.load() != 0) {
    return true;
  }
  if (held(ctx.filter_sample_capture) || held(ctx.compare_capture) || held(ctx.meter_capture)) return true;
  if (compare_recording(ctx) || set_flag(*ctx.meter_transition)) return true;
  return not_empty(ctx.audio_files_in_use);
}

}  // namespace murmia::session
