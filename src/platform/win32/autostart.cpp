// Windows starts the program at logon from the Run value alone: no desktop entry is mirrored anywhere, even where
// the environment names a home folder (as some shells' ports set HOME).
#include "platform/autostart.h"

namespace murmia::platform {

std::optional<std::filesystem::path> xdg_autostart_dir() { return std::nullopt; }

}  // namespace murmia::platform
