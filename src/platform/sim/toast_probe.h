// The toasts' test controls under their simulated name, for the tests that still script them so: each is the
// control both backends answer (platform/testing/notification_probe.h). The program never includes this.
#pragma once

#include "platform/testing/notification_probe.h"

namespace murmia::platform::sim {

using ShownToast = probes::ShownNotification;
using Toasts = probes::Notifications;

}  // namespace murmia::platform::sim
