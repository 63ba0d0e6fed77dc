// What a capture start of an auxiliary owner (filter sample, input meter) still owns while its blocking task runs:
// its reservation unit and its share of the owner's state. The blocking task gives each part up as it settles or
// hands it to a late callback; the command's guard settles whatever is left on every way out, a panicking or
// cancelled task included, so nothing is released twice or taken from another owner.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "app/session/app_context_fwd.h"
#include "platform/app.h"

namespace murmia::capture {

struct CaptureStartClaim {
  std::atomic<bool> reservation{true};   // the unit in capture_start_reservations is still this start's
  std::atomic<bool> settled{false};      // the start settled the owner's state itself
  std::atomic<bool> handed_over{false};  // a timed-out start: the late callback settles everything
  std::atomic<bool> stored{false};       // the capture was stored in the owner's slot
};

// Where a test may step into a start (for instance to panic there). `watched`: the filter sample's watchdog saw
// the capture ended and is about to stop it.
enum class StartStep { opened, settled, watched };
using StartProbe = std::function<void(StartStep)>;

// The microphone an auxiliary start opens: none for "default", the system default; every other text, the empty
// one included, names a device.
std::optional<std::string> requested_device(session::AppContext& ctx);

// Gives the claim's reservation unit back once (when the start still owns it) and lets a waiting exit go on.
void release_claimed_reservation(const platform::AppHandle& app, session::AppContext& ctx, CaptureStartClaim& claim);

}  // namespace murmia::capture
