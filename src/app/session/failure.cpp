/*
 * Tells the user about a failure and later takes a finished or failed session off the screen. The
 * notification stands on its own. The dismissal has two halves: one notes the overlay epoch, the
 * other sleeps and then compares it and the session generation with the context's current values.
 */
#include "app/session/failure.h"

#include <mutex>

#include "app/lifecycle/app_identity.h"
#include "app/locale/ui_text.h"
#include "app/notify/system_toast.h"
#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace murmia::session {

void show_error_toast(const platform::AppHandle& app, ErrorKind kind) {
  locale::NotificationLanguage choice;
  if (auto ctx = app.try_state<AppContext>()) {
    const settings::AppSettings copy = ctx->settings().get();
    choice = locale::notification_language(&copy);
  } else {
    choice = locale::notification_language(nullptr);
  }
  if (kind == ErrorKind::Cancelled || !choice.enabled) return;
  const std::string title = lifecycle::load_app_identity().name;
  std::string body = locale::notification_text(locale::error_notification_key(kind), choice.language);
  auto shown = notify::show_system_toast(app, title, std::move(body));
  if (!shown) {
    log::warn("murmia_lib::notify", "system error toast failed", {{"error", error_kind_message(shown.error())}});
  }
}

void schedule_auto_dismiss(const platform::AppHandle& app, std::uint64_t generation) {
  auto ctx = app.state<AppContext>();
  // Noted before the sleep: if it is 7 here and a new dictation's show_overlay makes it 8, the
  // woken task returns without dismissing.
  const std::uint64_t epoch = ctx->overlay().overlay().epoch;
  AutoDismissTask task{app, auto_dismiss_delay, generation, epoch};
  platform::Runtime::global().spawn([task = std::move(task)]() mutable { run_auto_dismiss(std::move(task)); });
}

void run_auto_dismiss(AutoDismissTask task) {
  platform::Runtime::sleep_for(task.delay);
  auto ctx = task.app.state<AppContext>();
  bool dismissed = false;
  {
    // One hold covers the checks and the Dismiss event, so no control step that takes this lock
    // first can begin something newer between them.
    std::unique_lock exit_flags(ctx->exit().exit_flags_lock());
    if (task.generation == 0 || task.generation != ctx->dictation().session_generation()) return;
    if (task.epoch != ctx->overlay().overlay().epoch) return;
    const SessionState current = read_session_state(*ctx);
    if (!std::holds_alternative<state::Completed>(current) && !std::holds_alternative<state::Failed>(current)) return;
    dismissed = apply_session_event(*ctx, event::Dismiss{}).has_value();
  }
  if (!dismissed) return;
  // Done after the lock is released; the queued hide compares the generation again on the main
  // thread.
  request_overlay_hide(task.app, task.generation);
  publish_session_state(*ctx, task.app);
}

AppError clone_app_error(const AppError& error) { return AppError(error.kind(), error.detail()); }

}  // namespace murmia::session
