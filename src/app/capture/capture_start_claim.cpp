/*
 * Picks the input device for a start and settles its reservation through an atomic flag.
 */
#include "app/capture/capture_start_claim.h"

#include "app/capture/deferred_exit.h"
#include "app/session/app_context.h"

namespace murmia::capture {

std::optional<std::string> requested_device(session::AppContext& ctx) {
  std::string device = ctx.settings().lock()->input_device;
  if (device == "default") return std::nullopt;
  return device;
}

void release_claimed_reservation(const platform::AppHandle& app, session::AppContext& ctx, CaptureStartClaim& claim) {
  // The exchange lets one caller through: a second one reads false and leaves the shared
  // reservation count alone.
  if (!claim.reservation.exchange(false)) return;
  session::release_capture_reservation(ctx);
  complete_deferred_exit(app, ctx);
}

}  // namespace murmia::capture
