/*
 * Carries a finished text from the dictation state to its destination and reports how that went.
 * spawn_insertion_worker winds the session down, gathers a DeliveryJob and starts a thread;
 * deliver_transcript runs there, takes the delivery lock and lets decide_and_deliver choose
 * between typing and the clipboard. The outcome is then posted to the main loop, where
 * publish_insertion_outcome shows a toast and emits an event. A changed session generation cancels
 * a job, and the delivery_running flag and the window's mark are cleared before the outcome is
 * posted, also when the thread could not start.
 */
#include "app/delivery/delivery.h"

#include <utility>

#include "app/delivery/typing.h"
#include "app/lifecycle/app_identity.h"
#include "app/locale/ui_text.h"
#include "app/notify/system_toast.h"
#include "app/session/app_context.h"
#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "json/json_writer.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace murmia::delivery {
namespace {

// Deliveries run strictly one after another. A holder that unwinds releases it on the way out, so the next
// delivery takes it over as usual.
std::mutex& delivery_lock() {
  static auto* m = new std::mutex;  // outlives detached delivery threads at process end
  return *m;
}

// Compares root windows, because the captured target is stored by its root; an own window that
// does not exist matches nothing.
bool is_own(const session::InsertionTarget& target, const OwnWindows& own) {
  return (own.overlay && *own.overlay == target.root) || (own.main && *own.main == target.root);
}

// The key of the notification text, or none for the two outcomes that stay silent: typed text is
// visible by itself, and a cancelled delivery has nothing to tell. Only Copied looks at the
// reason.
std::optional<std::string_view> text_key(const InsertionOutcome& outcome) {
  using K = InsertionOutcome::Kind;
  using R = InsertionFailureReason;
  switch (outcome.kind) {
    case K::Inserted:
    case K::CancelledBeforeDelivery:
      return std::nullopt;
    case K::PartialCopied:
      return "copiedPartial";
    case K::Failed:
      return "insertDeliveryFailed";
    case K::Copied:
      break;
  }
  switch (outcome.reason) {
    case R::UserSwitched:
      return "insertCopyUserSwitched";
    case R::NoTarget:
      return "insertCopyNoTarget";
    case R::TargetGone:
      return "insertCopyTargetGone";
    case R::Minimized:
      return "insertCopyMinimized";
    case R::IntegrityBlocked:
      return "insertCopyIntegrityBlocked";
    case R::SendBlocked:
      return "insertCopySendBlocked";
    case R::RestoreFailed:
      return "insertCopyRestoreFailed";
    case R::FocusNotReady:
      return "insertCopyFocusNotReady";
    case R::ClipboardMode:
      return "copiedInsert";
  }
  return "errUnknown";
}

void log_restore(bool restored, std::uint64_t generation) {
  log::info(insert_engine_log_target, "insertion focus restore result",
            {{"restored", restored}, {"generation", generation}});
}

// Runs under the delivery lock, so it may start long after the hand-over; that is why it checks
// for cancellation first and inspects the windows now instead of relying on what was seen at
// capture. Clipboard mode is settled before the empty-text check, so in that mode even an empty
// transcript is written to the clipboard, while in the other modes it counts as inserted without
// touching any window.
InsertionOutcome decide_and_deliver(const DeliveryJob& job, session::AppContext& ctx) {
  if (delivery_cancelled(ctx, job.generation)) return InsertionOutcome::cancelled_before_delivery();
  if (job.insertion_mode == "clipboard") {
    return copy_transcript_with_reason(job.transcript, InsertionFailureReason::ClipboardMode);
  }
  if (job.transcript.empty()) return InsertionOutcome::inserted();

  const TargetSnapshot snap = inspect_insertion_target(job.own, job.target);
  // Checked again because the session may have moved on during the inspection; past this point the
  // copy paths no longer look at the generation.
  if (delivery_cancelled(ctx, job.generation)) return InsertionOutcome::cancelled_before_delivery();
  const InsertionMode mode = decide_insertion_mode(snap);
  log_insertion_decision("before_delivery", snap, mode);

  // The callback lets the typing code ask for cancellation while it works. It holds the context by
  // reference and the generation by value.
  const TypingJob typing{job.target, job.transcript, job.hotkey,
                         [&ctx, generation = job.generation] { return delivery_cancelled(ctx, generation); }};
  switch (mode.kind) {
    case InsertionMode::Kind::SendUnicode:
      return send_unicode_text(job.own, typing);
    case InsertionMode::Kind::CopyOnly:
      return copy_transcript_with_reason(job.transcript, mode.reason);
    case InsertionMode::Kind::RestoreThenSend:
      break;
  }
  // job.target has a value here: decide_insertion_mode answers CopyOnly for a missing target, so
  // RestoreThenSend implies one.
  const bool restored = restore_target_focus(job.target->root);
  log_restore(restored, job.target->marker);
  // Inspected anew even after a failed restore, so that the log shows which window was in front.
  // The first snapshot is stale once the focus has been moved.
  const TargetSnapshot again = inspect_insertion_target(job.own, job.target);
  const InsertionMode second = decide_insertion_mode(again);
  if (!restored) {
    log_insertion_decision("restore_failed", again, second);
    return copy_transcript_with_reason(job.transcript, InsertionFailureReason::RestoreFailed);
  }
  log_insertion_decision("after_restore", again, second);
  switch (second.kind) {
    case InsertionMode::Kind::SendUnicode:
      return send_unicode_text(job.own, typing);
    // One restore is the limit. If an own window is still in front, the text is copied with
    // FocusNotReady instead of trying again.
    case InsertionMode::Kind::RestoreThenSend:
      return copy_transcript_with_reason(job.transcript, InsertionFailureReason::FocusNotReady);
    case InsertionMode::Kind::CopyOnly:
      break;
  }
  return copy_transcript_with_reason(job.transcript, second.reason);
}

void post_outcome(const platform::AppHandle& app, RecordingId recording_id, InsertionOutcome outcome) {
  (void)app.main_loop().post(
      [app, id = std::move(recording_id), outcome] { publish_insertion_outcome(app, id, outcome); });
}

void clear_mark(const std::optional<session::InsertionTarget>& captured) {
  if (captured) session::clear_insert_target_mark(captured->window, captured->marker);
}

}  // namespace

// Compares for inequality, not order: a job made at generation 7 is cancelled as soon as the
// session reads 8, or any other value.
bool delivery_cancelled(session::AppContext& ctx, std::uint64_t generation) {
  return ctx.dictation().session_generation() != generation;
}

void spawn_insertion_worker(const platform::AppHandle& app, session::AppContext& ctx, std::uint64_t generation,
                            RecordingId recording_id, std::string text,
                            std::unique_lock<platform::RankedMutex>&& exit_flags) {
  // Moved into a local, so the lock is released on this thread even if a step before the explicit
  // unlock throws.
  std::unique_lock<platform::RankedMutex> held = std::move(exit_flags);
  // Raised before the exit flags are released, so whoever takes that lock next already sees a
  // delivery under way.
  ctx.dictation().set_delivery_running(true);
  (void)session::apply_session_event(ctx, session::event::Succeeded{});
  (void)apply_session_event(ctx, session::event::Dismiss{});
  ctx.dictation().end_active_recording(recording_id);
  (void)ctx.dictation().take_capture_stop();
  ctx.dictation().drop_pipeline_cancel();

  DeliveryJob job{app};
  {
    auto settings = ctx.settings().lock();
    job.hotkey = settings->hotkey;
    job.insertion_mode = settings->insertion_mode;
    job.captured = ctx.dictation().take_insertion_target();
  }
  // Released before the overlay and state are published, so neither call runs with the exit flags
  // held.
  if (held.owns_lock()) held.unlock();

  session::request_overlay_hide(app, generation);
  session::publish_session_state(ctx, app);

  job.own = own_windows(app);
  // An own window leaves target empty, which later leads to a copy with NoTarget. captured keeps
  // the window all the same, since its mark still has to be removed.
  if (job.captured && !is_own(*job.captured, job.own)) job.target = job.captured;
  job.transcript = std::move(text);
  job.recording_id = std::move(recording_id);
  job.generation = generation;

  // Shared rather than moved into the thread, because the failure path below still needs the
  // captured window and the recording id.
  auto shared = std::make_shared<DeliveryJob>(std::move(job));
  auto spawned = platform::spawn(platform::ThreadOptions{}, [shared]() mutable {
    // Measured before the job is dropped. The limit is inclusive: 262144 bytes count as long,
    // 262143 do not.
    const bool long_text = shared->transcript.size() >= long_transcript_bytes;
    (void)deliver_transcript(*shared);
    // The thread gives up its hold on the transcript first; memory still in use could not be
    // handed back.
    shared.reset();
    // A long text's memory goes back to the system once it is typed, not when the heap happens to reuse it.
    if (long_text) platform::release_free_memory();
  });
  if (spawned) {
    spawned->detach();
    return;
  }
  log::error(session::log_target, "text delivery thread unavailable", {{"error", spawned.error().text}});
  // No thread means that Finish never runs, so its two clean-up steps are repeated here before the
  // failure is posted.
  clear_mark(shared->captured);
  ctx.dictation().set_delivery_running(false);
  post_outcome(app, shared->recording_id, InsertionOutcome::failed());
}

InsertionOutcome deliver_transcript(const DeliveryJob& job) {
  auto ctx = job.app.state<session::AppContext>();
  // Whatever happens inside, the flag and the mark do not outlive the delivery.
  struct Finish {
    session::AppContext& ctx;
    const std::optional<session::InsertionTarget>& captured;
    ~Finish() {
      clear_mark(captured);
      ctx.dictation().set_delivery_running(false);
    }
  };
  InsertionOutcome outcome;
  {
    // Constructed before the lock is taken, so the clean-up also covers the wait for an earlier
    // delivery. The block ends before post_outcome, so this delivery has already cleared its flag
    // when the main thread hears of the outcome.
    Finish finish{*ctx, job.captured};
    std::lock_guard lock(delivery_lock());
    outcome = decide_and_deliver(job, *ctx);
  }
  post_outcome(job.app, job.recording_id, outcome);
  return outcome;
}

void publish_insertion_outcome(const platform::AppHandle& app, const RecordingId& recording_id,
                               const InsertionOutcome& outcome) {
  locale::NotificationLanguage choice;
  // The context may be absent at this point; the language is then chosen without settings, and the
  // event below is still emitted.
  if (auto ctx = app.try_state<session::AppContext>()) {
    const settings::AppSettings copy = ctx->settings().get();
    choice = locale::notification_language(&copy);
  } else {
    choice = locale::notification_language(nullptr);
  }
  const auto key = text_key(outcome);
  if (choice.enabled && key) {
    const std::string body = locale::notification_text(*key, choice.language);
    const std::string form = outcome_log_form(outcome);
    auto shown = notify::show_system_toast(app, lifecycle::load_app_identity().name, body);
    // A toast that fails is only logged and does not hold back the event.
    if (shown) {
      log::info("murmia_lib::notify", "insert toast dispatched", {{"outcome", form}});
    } else {
      log::warn("murmia_lib::notify", "insert toast show failed",
                {{"error", error_kind_message(shown.error())}, {"outcome", form}});
    }
  }
  using K = InsertionOutcome::Kind;
  switch (outcome.kind) {
    case K::Inserted:
      return;
    // The one event that names its recording, as in
    // {"recordingId":"abc","status":"cancelled_before_delivery"}.
    case K::CancelledBeforeDelivery: {
      std::string payload = "{\"recordingId\":";
      json::append_json_string(payload, recording_id);
      payload += ",\"status\":\"cancelled_before_delivery\"}";
      (void)app.emit("session://insert-cancelled", payload);
      return;
    }
    // Payloads are JSON, so a plain string carries its own quotes. Inserted emits nothing.
    case K::Copied:
      (void)app.emit("session://insert", "\"copied\"");
      return;
    case K::PartialCopied:
      (void)app.emit("session://insert", "\"partial\"");
      return;
    case K::Failed:
      (void)app.emit("session://insert", "\"TextInsertionFailed\"");
      return;
  }
}

}  // namespace murmia::delivery
