// The handle of a running capture thread, the discard state its holders share, and the one bounded stop every
// stopping path uses. A capture nobody wants any more has its files deleted exactly once, by whichever holder
// comes last, from any thread; none of this takes a lock of the context.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/capture_outcome.h"
#include "core/app_error.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace murmia::audio {
struct CaptureLevels;
}

namespace murmia::capture {

// What a capture thread ends with.
using CaptureResult = std::expected<audio::CaptureOutcome, AppError>;
using CaptureThread = platform::JoinHandle<CaptureResult>;
// What the joiner passes on: the capture thread's result, or its panic.
using CaptureJoin = std::expected<CaptureResult, platform::Panicked>;
using CaptureResultSender = platform::OneshotSender<CaptureJoin>;
using CaptureResultReceiver = platform::OneshotReceiver<CaptureJoin>;

// The files of one capture and whether they may still be kept. Flags only move from false to true, except the
// claim `discard_running` and `discarded` after a failed pass.
struct CaptureDiscardGuard {
  explicit CaptureDiscardGuard(std::optional<std::filesystem::path> final_path = std::nullopt)
      : path(std::move(final_path)) {}
  CaptureDiscardGuard(const CaptureDiscardGuard&) = delete;
  CaptureDiscardGuard& operator=(const CaptureDiscardGuard&) = delete;

  const std::optional<std::filesystem::path> path;  // the final WAV; none for a capture that writes no file
  std::atomic<bool> discard_requested{false};       // the owner gave the capture up
  std::atomic<bool> capture_finished{false};        // the capture thread ended and was joined
  std::atomic<bool> discard_running{false};         // a pass holds the claim
  std::atomic<bool> discarded{false};               // a pass removed every file
};

// What the owner of a running capture holds. Releasing it never blocks: it asks the thread to stop and, while
// the join handle is still inside, leaves a thread behind that joins the capture and runs a discard pass.
struct CaptureHandle {
  CaptureHandle() = default;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<audio::CaptureLevels> levels;  // the capture's level meter
  std::shared_ptr<std::atomic<bool>> fell_back = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureDiscardGuard> guard = std::make_shared<CaptureDiscardGuard>();
  std::optional<CaptureThread> thread;  // taken out by whoever joins the capture thread
};

// The result of a bounded stop: the capture's own result (or the stop's failure), and whether the limit passed
// first, in which case `result` holds the time-out error and the capture thread runs on, watched by the waiter.
struct CaptureStop {
  CaptureResult result;
  bool detached = false;
  // The stop itself failed (no join handle, a panic, the joiner gone): `result` holds that error, not the capture's.
  bool stop_failed = false;
};

// The thread left behind after a time-out: it is given the receiving end and waits for the late result itself.
using LateResultWaiter = std::move_only_function<void(CaptureResultReceiver)>;

inline constexpr platform::Duration capture_stop_limit = std::chrono::seconds(8);
// A capture thread still running this long after its stop was asked is logged as a stuck stop, with the step the
// stop reached, and logged again when it does end.
inline constexpr platform::Duration capture_stop_watch_bound = std::chrono::seconds(30);

// Asks the capture to stop and waits for its thread at most `limit` on the installed clock: joined at once when it
// already ended, else through a joiner thread; when the limit passes, `waiter` runs on a thread of its own with the
// receiving end. Every result that arrives is followed by a discard pass (which removes files only when a discard
// was requested). Failures are AudioCaptureFailed "capture thread missing", "capture thread panicked", "capture
// result worker disconnected" and the time-out text. A null waiter drops the late result. A waiter whose thread
// cannot start is run by the joiner once the capture thread has ended, so its owner is settled only then.
CaptureStop stop_capture_with_limit(std::shared_ptr<CaptureHandle> handle, platform::Duration limit,
                                    LateResultWaiter waiter);

// The joiner's body: joins the capture thread, marks it finished, runs a discard pass and sends what it got.
void finish_capture_thread(CaptureThread thread, std::shared_ptr<CaptureDiscardGuard> guard,
                           CaptureResultSender sender);

// One discard pass, when a discard was requested, the thread finished, nothing was discarded yet and no other
// pass runs: removes the final file and its "wav.tmp" sibling; a file that cannot be removed leaves `discarded`
// false for the next holder to try again.
void discard_uncommitted_capture(const std::shared_ptr<CaptureDiscardGuard>& guard);

// The capture's result as it came out of a join: a panic is AudioCaptureFailed "capture thread panicked".
CaptureResult capture_join_result(CaptureJoin joined);

// AudioCaptureFailed with `detail`.
AppError capture_failed(std::string detail);
// "capture thread did not stop in time (8.000s); it remains detached until native capture exits".
std::string capture_stop_timeout_detail(platform::Duration limit);

}  // namespace murmia::capture
