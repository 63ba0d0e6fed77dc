/*
 * Swaps TZ in the process-wide environment, calling tzset after each change so that local-time
 * conversions follow; a TZ that was unset is unset again.
 */
#include <cstdlib>
#include <ctime>

#include "support/time_zone.h"

namespace murmia::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  // Copied, because the setenv below may invalidate getenv's pointer.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    setenv("TZ", saved_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace murmia::testing
