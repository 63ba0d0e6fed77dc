// The pointer's scripted queries on the simulated desktop: its own pointer's scale and failures.
#include "platform/testing/pointer_probe.h"

#include <utility>

#include "platform/sim/pointer_probe.h"

namespace murmia::platform::probes {

void PointerScript::set_scale_factor(Hwnd window, double scale) { sim::Pointer::set_scale_factor(window, scale); }

void PointerScript::fail(std::string query) { sim::Pointer::fail(std::move(query)); }

void PointerScript::reset() { sim::Pointer::reset(); }

}  // namespace murmia::platform::probes
