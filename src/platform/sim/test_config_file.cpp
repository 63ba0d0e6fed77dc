/*
 * Accepts a file only if it is a regular file of the effective user that neither group nor others
 * can write. Errors start with a colon or space, to read on after a name.
 */
#include "platform/detail/test_config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.h"

namespace murmia::platform::detail {

std::expected<void, std::string> check_test_config_file(const std::string& file) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the regular-file test even when its
  // target would pass.
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(": " + io_error_from_errno(errno).text);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(" is not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string(" belongs to another user"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(std::string(" is writable by others"));
  return {};
}

}  // namespace murmia::platform::detail
