// The program's own rule for which announced release may replace the running one. It is narrower than semantic
// versioning: only plain versions of three numbers count, anything carrying a pre-release mark is never offered,
// and versions are ordered by their numbers alone, so an update can never move the program back or sideways.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murmia::updates {

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// A plain release version ("0.6.0", "v0.6.0", "0.6.0+build.7"), or none. Pure; callable from any thread.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Whether the version text the update service announced names a release newer than `running`.
bool release_is_newer(std::string_view announced, std::string_view running);
// The same against the build's own version.
bool release_is_newer(std::string_view announced);

}  // namespace murmia::updates
