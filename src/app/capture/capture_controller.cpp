#include "app/capture/capture_controller.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/session/log_target.h"
#include "audio/capture/capture_writer.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/sync.h"

namespace murmia::capture {
namespace {

// Removes one file of a given-up capture; a missing file is done already.
bool remove_discarded_file(const std::filesystem::path& path) {
  auto removed = platform::sys_fs().remove_file(path);
  if (removed) return true;
  log::warn(session::log_target, "remove discarded late capture",
            {{"error", removed.error().text}, {"file", platform::display_path(path)}});
  return false;
}

// Starts an unnamed thread running `body`; the body must be copyable, so move-only state travels in a shared cell.
template <class F>
bool spawn_unnamed(F body) {
  auto started = platform::spawn(platform::ThreadOptions{}, std::move(body));
  if (!started) return false;
  started->detach();
  return true;
}

// A timed-out stop whose late-result thread could not start parks its waiter here, and the joiner, once it has
// sent the capture's result, runs that waiter itself: the owner is settled when the capture has really ended, not
// earlier (which would let a new start open a microphone the old capture still holds) and not never (which would
// leave the owner's busy flag raised for good).
struct ParkedWaiter {
  std::mutex mutex;
  bool joiner_done = false;  // the joiner has sent its result and will not look here again
  std::optional<LateResultWaiter> waiter;
  std::optional<CaptureResultReceiver> receiver;
};

void run_parked_waiter(const std::shared_ptr<ParkedWaiter>& parked) {
  std::optional<LateResultWaiter> waiter;
  std::optional<CaptureResultReceiver> receiver;
  {
    std::lock_guard lock(parked->mutex);
    parked->joiner_done = true;
    waiter = std::move(parked->waiter);
    receiver = std::move(parked->receiver);
  }
  if (waiter && receiver) (*waiter)(std::move(*receiver));
}

// Whole milliseconds from `since` to now on the installed clock, the form every stop step logs its wait in.
std::int64_t elapsed_ms(platform::Instant since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::sys_clock().now() - since).count();
}

// Where one stop has got to: the stopping side and the joiner each note their steps, and the watchdog names the last.
struct StopProgress {
  explicit StopProgress(platform::Instant at) : asked(at) {}
  const platform::Instant asked;
  std::atomic<const char*> step{"asked"};

  void reach(const char* name) {
    step.store(name);
    log::info(session::log_target, "capture stop step", {{"step", name}, {"elapsed_ms", elapsed_ms(asked)}});
  }
};

// Waits for the capture thread's end, told by the joiner, until the watch bound after the stop was asked; a capture
// still running then is logged with the step its stop reached, and once more when it does end.
void watch_capture_stop(std::shared_ptr<StopProgress> progress, platform::OneshotReceiver<bool> ended) {
  const platform::Instant bound = platform::Clock::saturating_add(progress->asked, capture_stop_watch_bound);
  const auto first = ended.recv_until(bound);
  const auto* failed = std::get_if<platform::RecvError>(&first);
  // Ended in time, or the joiner went without a word (it has ended too): nothing is left to watch.
  if (!failed || *failed == platform::RecvError::closed) return;
  const auto bound_ms = std::chrono::duration_cast<std::chrono::milliseconds>(capture_stop_watch_bound).count();
  log::warn(session::log_target, "capture stop did not finish within its bound",
            {{"bound_ms", bound_ms}, {"step", progress->step.load()}, {"elapsed_ms", elapsed_ms(progress->asked)}});
  (void)ended.recv();
  log::warn(session::log_target, "capture stop finished late",
            {{"step", progress->step.load()}, {"elapsed_ms", elapsed_ms(progress->asked)}});
}

}  // namespace

AppError capture_failed(std::string detail) { return AppError(ErrorKind::AudioCaptureFailed, std::move(detail)); }

std::string capture_stop_timeout_detail(platform::Duration limit) {
  const double seconds = std::chrono::duration<double>(limit).count();
  return fmt::format("capture thread did not stop in time ({:.3f}s); it remains detached until native capture exits",
                     seconds);
}

CaptureResult capture_join_result(CaptureJoin joined) {
  if (!joined) return std::unexpected(capture_failed("capture thread panicked"));
  return std::move(*joined);
}

void discard_uncommitted_capture(const std::shared_ptr<CaptureDiscardGuard>& guard) {
  if (!guard) return;
  if (!guard->discard_requested.load() || !guard->capture_finished.load() || guard->discarded.load()) return;
  if (guard->discard_running.exchange(true)) return;
  // Looked at again under the claim: a pass that finished just before this one took the claim removed all.
  if (guard->discarded.load()) {
    guard->discard_running.store(false);
    return;
  }
  bool ok = true;
  if (guard->path) {
    auto temporary = *guard->path;
    temporary.replace_extension("wav.tmp");
    ok = remove_discarded_file(*guard->path);
    ok = remove_discarded_file(temporary) && ok;
  }
  guard->discarded.store(ok);
  guard->discard_running.store(false);
}

void finish_capture_thread(CaptureThread thread, std::shared_ptr<CaptureDiscardGuard> guard,
                           CaptureResultSender sender) {
  CaptureJoin joined = thread.join();
  if (guard) guard->capture_finished.store(true);
  discard_uncommitted_capture(guard);
  sender.send(std::move(joined));
}

CaptureHandle::~CaptureHandle() {
  if (stop) {
    stop->store(true);
    audio::wake_capture_writers();
  }
  if (!thread) return;
  auto cell = std::make_shared<std::optional<CaptureThread>>(std::move(thread));
  thread.reset();
  auto output = guard;
  const bool started = spawn_unnamed([cell, output] {
    if (!*cell) return;
    (void)(*cell)->join();
    if (output) output->capture_finished.store(true);
    discard_uncommitted_capture(output);
  });
  if (started) return;
  // No thread to leave behind: a capture that already ended is joined here without waiting; one still running is
  // left to itself (its files stay for the start-up recovery).
  if ((*cell)->is_finished()) {
    (void)(*cell)->join();
    if (output) output->capture_finished.store(true);
    discard_uncommitted_capture(output);
  } else {
    (*cell)->detach();
  }
}

CaptureStop stop_capture_with_limit(std::shared_ptr<CaptureHandle> handle, platform::Duration limit,
                                    LateResultWaiter waiter) {
  auto progress = std::make_shared<StopProgress>(platform::sys_clock().now());
  // The deadline counts from the ask, so the steps before the wait are part of the bound.
  const platform::Instant deadline = platform::Clock::saturating_add(progress->asked, limit);
  handle->stop->store(true);
  audio::wake_capture_writers();
  progress->reach("capture told to stop");
  auto guard = handle->guard;
  if (!handle->thread) return {std::unexpected(capture_failed("capture thread missing")), false, true};

  if (handle->thread->is_finished()) {
    CaptureThread thread = std::move(*handle->thread);
    handle->thread.reset();
    CaptureJoin joined = thread.join();
    progress->reach("ended capture joined");
    if (guard) guard->capture_finished.store(true);
    discard_uncommitted_capture(guard);
    handle.reset();
    const bool panicked = !joined.has_value();
    return {capture_join_result(std::move(joined)), false, panicked};
  }

  auto [sender, receiver] = platform::oneshot<CaptureJoin>();
  // The join handle waits in a cell the joiner takes it from, so a joiner that cannot start leaves it with the
  // handle, whose release joins it in the background.
  auto cell = std::make_shared<std::optional<CaptureThread>>(std::move(*handle->thread));
  handle->thread.reset();
  auto send_cell = std::make_shared<CaptureResultSender>(std::move(sender));
  auto parked = std::make_shared<ParkedWaiter>();
  auto [ended_sender, ended_receiver] = platform::oneshot<bool>();
  auto ended_cell = std::make_shared<platform::OneshotSender<bool>>(std::move(ended_sender));
  const bool joiner = spawn_unnamed([cell, guard, send_cell, parked, progress, ended_cell] {
    CaptureThread thread = std::move(**cell);
    cell->reset();
    finish_capture_thread(std::move(thread), guard, std::move(*send_cell));
    progress->reach("capture thread joined");
    ended_cell->send(true);
    run_parked_waiter(parked);
  });
  if (!joiner) {
    handle->thread = std::move(*cell);
    send_cell.reset();  // closes the channel: nobody will send
  } else {
    progress->reach("waiting for the capture thread");
  }
  ended_cell.reset();

  auto received = receiver.recv_until(deadline);
  if (auto* joined = std::get_if<CaptureJoin>(&received)) {
    progress->reach("capture result received");
    if (guard) guard->capture_finished.store(true);
    discard_uncommitted_capture(guard);
    handle.reset();
    const bool panicked = !joined->has_value();
    return {capture_join_result(std::move(*joined)), false, panicked};
  }
  if (std::get<platform::RecvError>(received) == platform::RecvError::closed) {
    progress->reach("capture result worker gone");
    handle.reset();
    return {std::unexpected(capture_failed("capture result worker disconnected")), false, true};
  }
  progress->reach("timed out; the late result goes to its waiter");
  // Only a capture that outlived the wait is watched; a watchdog that cannot start leaves the stop as it was, and
  // the step lines still tell where it got to.
  auto watched = std::make_shared<platform::OneshotReceiver<bool>>(std::move(ended_receiver));
  (void)spawn_unnamed([progress, watched] { watch_capture_stop(progress, std::move(*watched)); });
  if (waiter) {
    auto state = std::make_shared<std::pair<LateResultWaiter, std::optional<CaptureResultReceiver>>>(
        std::move(waiter), std::move(receiver));
    if (!spawn_unnamed([state] { state->first(std::move(*state->second)); })) {
      // No thread of its own: the joiner runs the waiter once the capture has ended. A joiner that finished in the
      // meantime has left its result in the channel, so the waiter runs here without waiting.
      std::unique_lock lock(parked->mutex);
      if (parked->joiner_done) {
        lock.unlock();
        state->first(std::move(*state->second));
      } else {
        parked->waiter = std::move(state->first);
        parked->receiver = std::move(state->second);
      }
    }
  }
  handle.reset();
  return {std::unexpected(capture_failed(capture_stop_timeout_detail(limit))), true};
}

}  // namespace murmia::capture
