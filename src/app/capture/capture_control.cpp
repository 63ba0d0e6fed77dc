#include "app/capture/capture_control.h"

#include <fmt/format.h>

#include "app/capture/late_capture.h"
#include "app/session/app_context.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace murmia::capture {
namespace {

void run_late_exit(std::shared_ptr<LateExitCallback> late_exit) {
  if (late_exit && *late_exit) {
    auto callback = std::move(*late_exit);
    *late_exit = nullptr;
    callback();
  }
}

}  // namespace

void watch_late_capture_exit(CaptureThread thread, std::shared_ptr<CaptureDiscardGuard> guard,
                             LateExitCallback late_exit) {
  (void)thread.join();  // a panic included: its result is not wanted
  guard->capture_finished.store(true);
  discard_uncommitted_capture(guard);
  // A file the capture still held open when it was first tried may be free a moment later.
  for (int attempt = 1; attempt <= late_discard_retries && !guard->discarded.load(); ++attempt) {
    platform::sys_clock().sleep_for(late_discard_retry_step * attempt);
    guard->discard_requested.store(true);
    discard_uncommitted_capture(guard);
  }
  if (late_exit) late_exit();
}

CaptureStartOutcome start_capture_thread(std::optional<std::string> device_id,
                                         std::optional<audio::CaptureOutput> output, LateExitCallback late_exit,
                                         CaptureBody body) {
  if (!body) body = [](audio::CaptureJob job) { return audio::run_capture_writer(std::move(job)); };
  auto handle = std::make_shared<CaptureHandle>();
  handle->levels = std::make_shared<audio::CaptureLevels>();
  handle->guard = std::make_shared<CaptureDiscardGuard>(output ? std::optional(output->path) : std::nullopt);
  auto guard = handle->guard;

  auto [report_sender, report] = platform::oneshot<audio::CaptureStartReport>();
  auto job = std::make_shared<audio::CaptureJob>();
  job->start_report = std::move(report_sender);
  job->device_id = std::move(device_id);
  job->output = std::move(output);
  job->stop_requested = handle->stop;
  job->meter = handle->levels;
  job->fell_back = handle->fell_back;

  auto thread = platform::spawn(platform::ThreadOptions{}, [job, body]() { return body(std::move(*job)); });
  job.reset();
  if (!thread) {
    return std::unexpected(CaptureStartFailure{
        capture_failed(fmt::format("could not start the capture thread: {}", thread.error().text)), false});
  }

  const platform::Instant deadline = platform::Clock::saturating_add(platform::sys_clock().now(), capture_start_limit);
  auto received = report.recv_until(deadline);
  if (auto* started = std::get_if<audio::CaptureStartReport>(&received)) {
    if (started->has_value()) {
      handle->thread = std::move(*thread);
      return handle;
    }
    // The thread is ending on its own; its partial files go once it has been joined.
    AppError error = started->error();
    guard->discard_requested.store(true);
    discard_uncommitted_capture(guard);
    (void)thread->join();
    guard->capture_finished.store(true);
    discard_uncommitted_capture(guard);
    return std::unexpected(CaptureStartFailure{std::move(error), false});
  }

  // No report in time, or the thread ended without one: both are a start that did not happen.
  handle->stop->store(true);
  guard->discard_requested.store(true);
  discard_uncommitted_capture(guard);
  auto watched = std::make_shared<std::optional<CaptureThread>>(std::move(*thread));
  auto callback = std::make_shared<LateExitCallback>(std::move(late_exit));
  auto watcher = platform::spawn(platform::ThreadOptions{}, [watched, guard, callback] {
    watch_late_capture_exit(std::move(**watched), guard, [callback] { run_late_exit(callback); });
  });
  if (watcher) {
    watcher->detach();
  } else {
    // Nobody can watch the capture: it was told to stop and counts as ended now, so its owner is released at once
    // rather than this worker waiting for it without a limit. Files it leaves go at the next start-up.
    (*watched)->detach();
    run_late_exit(callback);
  }
  platform::sys_clock().sleep_for(capture_start_timeout_pause);
  return std::unexpected(CaptureStartFailure{capture_failed("microphone did not start in time"), true});
}

Result<void> stop_capture_thread(session::AppContext& ctx, std::shared_ptr<CaptureHandle> handle) {
  auto guard = handle->guard;
  auto transition = ctx.aux().shared_meter_transition();
  CaptureStop stop = stop_capture_with_limit(
      std::move(handle), capture_stop_limit,
      [guard, transition](CaptureResultReceiver r) { wait_abandoned_capture_end(std::move(r), guard, transition); });
  // Given up only after the wait: a capture that ended in time loses its files here, a late one once its joiner
  // has joined it.
  if (guard) {
    guard->discard_requested.store(true);
    discard_uncommitted_capture(guard);
  }
  if (!stop.detached) transition->store(false);
  if (!stop.result) return std::unexpected(stop.result.error());
  return {};
}

}  // namespace murmia::capture
