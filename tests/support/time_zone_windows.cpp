// The C runtime of Windows reads TZ in its own form (name, hours west of UTC, summer-time name), with the United
// States' summer-time rules; the zones the tests name are given in that form.
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>

#include "support/time_zone.h"

namespace murmia::testing {
namespace {

std::string runtime_form(const std::string& zone) {
  static const std::map<std::string, std::string> forms = {
      {"America/New_York", "EST5EDT"},
      {"UTC", "UTC0"},
  };
  const auto it = forms.find(zone);
  if (it == forms.end()) throw std::invalid_argument("no Windows form of the time zone " + zone);
  return it->second;
}

}  // namespace

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  _putenv_s("TZ", runtime_form(zone).c_str());
  _tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  _putenv_s("TZ", saved_ ? saved_->c_str() : "");
  _tzset();
}

}  // namespace murmia::testing
