// Windows has a keyboard of its own: the shortcut and Escape come from it (the global shortcut and the keyboard
// hook), so no signal stands in for them.
#include "platform/manual_keys.h"

namespace murmia::platform {

void block_manual_key_signals() {}

void install_manual_key_signals() {}

}  // namespace murmia::platform
