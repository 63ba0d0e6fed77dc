// The comparison page's clip: the start that numbers it and hands its capture to the comparison slot, the commit
// that turns the raw capture into a filtered 48 kHz listening copy and a 16 kHz upload copy, the stop command and
// the watchdog that commits a capture that ended by itself.
//
// The clip's number (the state's `nonce`) is its only identity: it names the files, the start answers it, the stop
// and the watchdog compare it, and every clean-up acts only while the state still carries its own number.
//
// Lock order: operation_lock first, then one lock of the context at a time; no lock is held while waiting for a
// capture thread, filtering or writing files. complete_deferred_exit is called only after operation_lock is given
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/capture_controller.h"
#include "app/capture/capture_start_claim.h"
#include "app/session/app_context_fwd.h"
#include "app/session/context_records.h"
#include "core/app_error.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace murmia::compare {

using session::CompareState;

// The largest number the page's numbers hold exactly.
inline constexpr std::uint64_t max_compare_nonce = 9'007'199'254'740'991;
inline constexpr platform::Duration compare_watch_period = std::chrono::milliseconds(100);
inline constexpr std::string_view compare_error_event = "compare://error";

// The next clip number, or StorageFailed "compare recording generation is exhausted" past the largest.
Result<std::uint64_t> next_compare_nonce(std::uint64_t current);

// The file names of clip `nonce` inside the audio folder.
std::string compare_raw_name(std::uint64_t nonce);
std::string compare_listen_name(std::uint64_t nonce);
std::string compare_upload_name(std::uint64_t nonce);

// What a clip's start still owns while its blocking body runs: its unit of the capture start reservations, the
// clip it numbered and whether the comparison slot holds its capture. The body gives each part up as it settles or
// hands it on; the command settles what is left when the body ended without doing so (a panic).
struct ClipStartClaim {
  std::atomic<bool> reserved{false};  // the reservation unit is still this start's
  std::atomic<std::uint64_t> nonce{0};
  std::atomic<bool> settled{false};                     // the recording flag was settled or handed to a late clean-up
  std::atomic<bool> stored{false};                      // the capture was handed to the comparison slot
  std::shared_ptr<capture::CaptureDiscardGuard> guard;  // the capture's files, once it was opened
};

// The start's blocking body: refuses while anything else is busy, gives the clip the next number, forgets the
// previous clip's results, reserves a capture start, takes the input meter's capture away, starts the capture
// into "model-compare.{n}.raw.wav" and hands it to the comparison slot, publishes and starts the watchdog on
// `runtime`. Answers the clip's number.
Result<std::uint64_t> start_compare_capture(const platform::AppHandle& app, platform::Runtime& runtime,
                                            ClipStartClaim& claim);
// The command start_model_compare: the body on the blocking pool, awaited; the reply is the number. A body that
// panicked leaves nothing raised: the reservation goes back, the clip stops recording and a capture it opened is
// given up.
Result<std::string> start_model_compare(const platform::AppHandle& app, platform::Runtime& runtime);

// Ends the recording held for `expected` (none: whatever is held): stops the capture (at most 8 s), filters the
// clip with the active preset, writes the two copies through their ".wav.tmp" names, sets the paths, clears
// `recording` and publishes. A stale number, an empty slot and a second commit answer the current state. A clip
// that cannot be committed is discarded; one whose capture outlives the stop is left to the late waiter. Blocks.
Result<CompareState> commit_compare_recording(const platform::AppHandle& app, std::optional<std::uint64_t> expected);

// The command stop_model_compare: the commit on the blocking pool, awaited; the reply is the state's JSON.
Result<std::string> stop_model_compare(const platform::AppHandle& app, platform::Runtime& runtime,
                                       std::optional<std::uint64_t> expected);

// The watchdog of clip `nonce`, run as a runtime task: every 100 ms on the installed clock it looks whether the
// clip's capture ended by itself and then commits it once, reporting a failure as "compare://error" with the
// error's name. It ends silently once a newer clip began or the capture was taken by a stop.
void run_compare_capture_watchdog(const platform::AppHandle& app, std::uint64_t nonce);

// Where a test may step into a commit: the capture was taken out of its slot, the clip is filtered, the four
// names are reserved. Process-wide; tests install it and take it out again.
enum class CommitStep { taken, filtered, reserved };
using CommitProbe = std::function<void(CommitStep, std::uint64_t nonce)>;
void set_commit_probe(CommitProbe probe);
// Where a test may step into a start: `opened` once the capture runs, before the hand-over; `settled` after it.
void set_start_probe(capture::StartProbe probe);

}  // namespace murmia::compare
