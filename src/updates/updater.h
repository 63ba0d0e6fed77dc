// The updater service: it asks the release host for the release manifest, picks this program's package, fetches
// it, checks its minisign signature and hands it to the setup program, ending the process once that has started.
// Every operation blocks the calling thread (a runtime worker, never the main thread) and every failure comes back
// as its display text, which the update run matches against its retry markers: transport failures begin with the
// HTTP client's own texts ("error sending request for url (…): …", with "timed out" for a time-out).
//
// The manifest carries no signature of its own; each package is checked against the configured key. Only https is
// spoken: the endpoint, the package address and every redirect of either must use it, and the manifest and the
// package are read under size limits, so a network attacker can neither swap in a package nor feed an endless body.
//
// Test seams come only through the test switch (platform/test_switch.h), under these keys of the test
// configuration: "ca_file" (a CA bundle trusted instead of the system's), "updater_endpoint" and "updater_pubkey"
// (in place of the built-in configuration's), and "installer_launch" (platform/installer_launch.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.h"
#include "platform/test_switch.h"
#include "ui_config/startup_context.h"

namespace murmia::updates {

inline constexpr std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;   // 1 MiB
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{512} << 20;  // 512 MiB
inline constexpr int max_redirects = 10;
inline constexpr std::chrono::seconds default_request_timeout{20};

inline constexpr std::string_view insecure_endpoint_text =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view no_release_json_text = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view invalid_binary_text = "invalid updater binary format";

// The target keys of the manifest's "platforms", in the order they are tried.
inline constexpr std::string_view target_keys[] = {"windows-x86_64-nsis", "windows-x86_64"};

// The built-in updater configuration, or the test configuration's endpoint and key in its place.
ui_config::UpdaterConfig effective_updater_config(ui_config::UpdaterConfig built_in,
                                                  const platform::TestConfig* test = platform::test_config());

// A release newer than the running version, as the check found it.
struct Release {
  std::string version;  // the manifest's version without its leading "v" letters
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as the manifest gave it
  std::string target;                   // the "platforms" key used; empty for the top-level package
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
};

enum class InstallerKind { nsis, msi };

// The folder names of the setup programs the updater downloads, in the system's temporary folder, and the file in
// each that names the version it installs.
inline constexpr std::string_view setup_folder_prefix = "murmia-update-";
inline constexpr std::string_view setup_version_file = "version";

// Removes the setup programs earlier updates left in `temp_folder` (folders named setup_folder_prefix and more)
// whose version is `running_version` or older, or unknown: the run that calls it is what they installed, or newer.
// A folder whose files cannot go (a setup program still running holds its file) stays for a later start, as does
// one of a newer version or anything that is no folder. Answers the number of folders removed.
std::size_t remove_earlier_setup_programs(const std::filesystem::path& temp_folder, std::string_view running_version);

// The kind of setup program by its first bytes, or none.
std::optional<InstallerKind> installer_kind(std::string_view package);

class Updater {
 public:
  // No release, a release newer than the running version, or the failure's text.
  std::expected<std::optional<Release>, std::string> check() const;
  // The whole package, already checked against the release's signature.
  std::expected<std::string, std::string> download(const Release& release) const;
  // Checks the signature again, writes the setup program into a new temporary folder, runs the before-exit hook,
  // starts it and ends the process with exit status 0. An NSIS setup program is asked to work passively over the
  // installed copy and to start the program again with this process's arguments ("/P" "/UPDATE" "/R" "/ARGS" …). Returns only with the failure's text (or when the exit
  // seam given to the builder returns, as a test's does).
  std::expected<void, std::string> install(const Release& release, std::string_view package) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  std::expected<http::HttpResponse, std::string> get(const std::string& url, std::string_view accept) const;

  ui_config::UpdaterConfig config_;
  std::string current_version_;
  http::Duration timeout_{default_request_timeout};
  std::vector<std::pair<std::string, std::string>> headers_;
  std::function<void()> before_exit_;
  std::function<void(int)> exit_process_;
  std::uint64_t max_package_bytes_ = max_package_bytes;
  std::optional<http::HttpClient> client_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(ui_config::UpdaterConfig config);

  // The limit of each request, from connecting to the last body byte (default 20 s).
  UpdaterBuilder& timeout(http::Duration limit);
  // A header sent with every request (the Accept header is the service's own).
  UpdaterBuilder& header(std::string name, std::string value);
  // Runs right before the setup program is started.
  UpdaterBuilder& on_before_exit(std::function<void()> hook);
  // How the process ends once the setup program has started; by default at once, with no further clean-up.
  UpdaterBuilder& exit_process(std::function<void(int)> exit);
  // The version the check compares against (default: the build's own).
  UpdaterBuilder& current_version(std::string version);
  // The largest package accepted (default `max_package_bytes`).
  UpdaterBuilder& max_package_size(std::uint64_t bytes);

  std::expected<Updater, std::string> build();

 private:
  Updater updater_;
};

}  // namespace murmia::updates
