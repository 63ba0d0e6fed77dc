/*
 * Makes symbolic links through std::filesystem's throwing overloads, so a failure arrives as an
 * exception and never as false.
 */
#include "support/links.h"

namespace murmia::testing {

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (std::filesystem::is_directory(target)) {
    std::filesystem::create_directory_symlink(target, link);
  } else {
    std::filesystem::create_symlink(target, link);
  }
  return true;
}

}  // namespace murmia::testing
