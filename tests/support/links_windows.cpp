// The C++ runtime of mingw-w64 makes no links (std::filesystem answers "Function not implemented"), so they are
// made with CreateSymbolicLinkW. Wine accepts the call and makes nothing, so the link is looked for afterwards.
#include <windows.h>

#include "support/links.h"

namespace murmia::testing {

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (std::filesystem::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace murmia::testing
