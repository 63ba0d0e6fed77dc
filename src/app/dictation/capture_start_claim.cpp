/*
 * Reads the chosen input device and gives a claimed capture reservation back.
 */
#include "app/dictation/capture_start_claim.h"

#include "app/dictation/exit.h"

namespace murmia::session {

std::optional<std::string> requested_device(AppContext& ctx) {
  std::string device = ctx.settings().lock()->input_device;
  if (device == "default") return std::nullopt;
  return device;
}

void release_claimed_reservation(const platform::AppHandle& app, AppContext& ctx, CaptureStartClaim& claim) {
  // The exchange lets one caller through, so a claim gives its reservation back only once.
  if (!claim.reservation.exchange(false)) return;
  release_capture_reservation(ctx);
  complete_deferred_exit(app, ctx);
}

}  // namespace murmia::session
