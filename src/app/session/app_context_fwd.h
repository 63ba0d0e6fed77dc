// The shared context by name only, for headers whose declarations take it by reference: a file that reaches into
// its parts includes app_context.h itself.
#pragma once

namespace murmia::session {
class AppContext;
}  // namespace murmia::session
