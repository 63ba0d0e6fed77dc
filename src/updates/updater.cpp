/*
 * Finds, fetches, verifies and starts update packages, and clears away the folders earlier updates
 * left behind. UpdaterBuilder fills an Updater and hands it over once; then check() turns the
 * release manifest into a Release, download() fetches and verifies its package, and install()
 * verifies it again, writes it to a private folder and starts it. The Updater's steps are const
 * and remember nothing, so the caller carries the Release and the package from one to the next.
 * Failures come back as display texts, which the update run also searches when it decides on a
 * retry.
 */
#include "updates/updater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/rfc3339.h"
#include "json/text_reader.h"
#include "platform/build_info.h"
#include "platform/fs.h"
#include "platform/installer_launch.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "updates/minisign.h"
#include "updates/policy.h"

namespace murmia::updates {
namespace {

constexpr std::string_view log_target = "murmia_lib::updates";
// These three values go into endpoint URLs without encoding, so they may hold only characters a
// URL takes unchanged.
constexpr std::string_view target_os = "windows";
constexpr std::string_view target_arch = "x86_64";
constexpr std::string_view bundle_type = "nsis";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_https(std::string_view url) { return platform::lower_ascii(url.substr(0, 8)) == "https://"; }

// Everything but the unreserved characters of a URL is written as %XX.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Continues after the inserted text, so a value that contains `from` is not replaced again and the
// loop ends. `from` must not be empty, as an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// The version is encoded because it can carry a "+", which many servers read as a space in a
// query: 0.6.0+build.7 becomes 0.6.0%2Bbuild.7.
std::string fill_placeholders(std::string url, std::string_view current_version) {
  const std::string version = percent_encode(current_version);
  const std::pair<std::string_view, std::string_view> placeholders[] = {
      {"current_version", version}, {"target", target_os}, {"arch", target_arch}, {"bundle_type", bundle_type}};
  for (const auto& [name, value] : placeholders) {
    // In a format string a doubled brace stands for one, so this searches for "{{target}}". The
    // next line finds the same placeholder in a URL whose braces are already percent-encoded, in
    // upper-case hex only.
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return url;
}

// Adds the causes behind the failure, separated by colons, because the retry rule looks for words
// such as "timed out" anywhere in the text and they may stand only in a deeper cause.
std::string transport_text(const http::HttpError& error, const std::string& url) {
  std::string text = fmt::format("{} for url ({})", error.text(), url);
  for (std::size_t i = 1; i < error.chain.size(); ++i) {
    text += ": ";
    text += error.chain[i];
  }
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

// SemVer precedence of two pre-release texts, both non-empty: dot-separated identifiers from the left, numbers
// by value below words by ASCII, and a shorter list below a longer one it begins.
int compare_pre_release(std::string_view a, std::string_view b) {
  const auto numeric = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Each round compares one identifier from either side; only equal ones let the loop go on to the
  // next pair.
  for (;;) {
    const auto da = a.find('.');
    const auto db = b.find('.');
    auto ia = a.substr(0, da);
    auto ib = b.substr(0, db);
    const bool na = numeric(ia);
    const bool nb = numeric(ib);
    // Exactly one of the two is a number, and the number ranks lower: "1" comes before "alpha".
    if (na != nb) return na ? -1 : 1;
    // Without leading zeros the longer number is the larger, and numbers of equal length order
    // like text. So 9 is below 10 by length alone, and no conversion can overflow on a long
    // identifier.
    if (na) {
      while (ia.size() > 1 && ia.front() == '0') ia.remove_prefix(1);
      while (ib.size() > 1 && ib.front() == '0') ib.remove_prefix(1);
      if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
    }
    if (const int c = ia.compare(ib); c != 0) return c < 0 ? -1 : 1;
    // All identifiers so far were equal and at least one list ends here. Both ending means equal;
    // otherwise the ended one ranks lower, as "rc" does before "rc.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

int compare_precedence(const ui_config::SemanticVersion& a, const ui_config::SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // compare_pre_release needs two non-empty texts, so a missing one is settled here: 1.0.0 is
  // above 1.0.0-rc.1, and two plain versions with the same numbers are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a pre-release ranks below its release
  }
  return compare_pre_release(a.pre_release, b.pre_release);
}

// Has three results: an error for a value of the wrong type, an empty optional for a missing or
// null field, or the text. Callers must test both levels, first the expected and then the optional
// inside it.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& manifest, const char* key) {
  const auto found = manifest.find(key);
  if (found == manifest.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return found->get<std::string>();
}

struct Package {
  std::string url;
  std::string signature;
};

// The "url" and "signature" of a package entry, or the text naming the one that is missing.
std::expected<Package, std::string> package_of(const nlohmann::json& entry) {
  if (!entry.is_object()) return fail("invalid type for a package entry: expected an object");
  auto url = optional_text(entry, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (!*url) return fail("the `url` field was not set on the updater response");
  auto signature = optional_text(entry, "signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (!*signature) return fail("the `signature` field was not set on the updater response");
  return Package{std::move(**url), std::move(**signature)};
}

// Gives a release only if it ranks above the current version, and an empty optional if it does
// not. The common fields, and the package of a flat manifest, are checked before the comparison,
// so a fault there is an error even in an old manifest; the entries under `platforms` are read
// only for a newer one.
std::expected<std::optional<Release>, std::string> read_manifest(const nlohmann::json& manifest,
                                                                 const std::string& current_version) {
  if (!manifest.is_object()) return fail("invalid type for the release JSON: expected an object");
  const auto version_value = manifest.find("version");
  if (version_value == manifest.end()) return fail("missing field `version`");
  if (!version_value->is_string()) return fail("invalid type for `version`: expected a string");
  // Drops every leading lower-case "v", and the stripped text is what the release carries on:
  // "v1.2.0" is stored as "1.2.0". The error message below quotes the text as it was sent.
  std::string_view version_text = version_value->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  const auto version = ui_config::parse_semantic_version(version_text);
  if (!version) return fail(fmt::format("invalid value for `version`: {}", version_value->get<std::string>()));

  Release release;
  release.version = std::string(version_text);
  release.current_version = current_version;
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  release.notes = std::move(*notes);
  // The date may be absent or null, but one that is present must parse as RFC 3339. It is kept as
  // the original text.
  if (const auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string() || !parse_rfc3339(date->get_ref<const std::string&>())) {
      return fail(
          fmt::format("invalid value for `pub_date`: {}", date->is_string() ? date->get<std::string>() : date->dump()));
    }
    release.pub_date = date->get<std::string>();
  }

  const auto platforms = manifest.find("platforms");
  const bool has_platforms = platforms != manifest.end() && !platforms->is_null();
  // Filled only when the manifest has no `platforms`. Past this block either this holds a package
  // or `platforms` is an object, and the lookup further down relies on that.
  std::optional<Package> top_level;
  if (has_platforms) {
    if (!platforms->is_object()) return fail("invalid type for `platforms`: expected an object");
  } else {
    auto package = package_of(manifest);
    if (!package) return std::unexpected(std::move(package.error()));
    top_level = std::move(*package);
  }

  const auto current = ui_config::parse_semantic_version(current_version);
  // An equal version counts as nothing new. build() has already refused a current version that
  // does not parse, so for an updater made there only the comparison decides.
  if (!current || compare_precedence(*version, *current) <= 0) return std::optional<Release>{};

  if (top_level) {
    release.download_url = std::move(top_level->url);
    release.signature = std::move(top_level->signature);
    return release;
  }
  // The order of target_keys is the order of preference. The first key present decides: if its
  // entry is incomplete the whole manifest fails, and later keys are not tried.
  for (std::string_view key : target_keys) {
    const auto entry = platforms->find(std::string(key));
    if (entry == platforms->end()) continue;
    auto package = package_of(*entry);
    if (!package) return std::unexpected(std::move(package.error()));
    release.target = std::string(key);
    release.download_url = std::move(package->url);
    release.signature = std::move(package->signature);
    return release;
  }
  std::string tried;
  for (std::string_view key : target_keys) {
    if (!tried.empty()) tried += ", ";
    tried += fmt::format("\"{}\"", key);
  }
  return fail(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

std::string errno_text(int error) { return std::strerror(error); }

// A new folder only this user can enter, under the system's temporary folder.
std::expected<std::filesystem::path, std::string> make_temporary_folder() {
  auto folder = platform::create_private_temp_folder("murmia-update-");
  if (!folder) {
    // A code of 0 marks a failure without a system error number, which errno_text could only
    // describe as success, so the error's own text is used.
    if (folder.error().code == 0) return fail(fmt::format("could not find the temporary folder: {}", folder.error().text));
    return fail(fmt::format("could not create a temporary folder: {}", errno_text(folder.error().code)));
  }
  return *folder;
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_new_private_file(path, bytes); !written) {
    return fail(fmt::format("could not write the setup program: {}", errno_text(written.error().code)));
  }
  return {};
}

// _Exit runs no destructors and no atexit handlers and need not flush, so open C streams are
// flushed first. Anything else that must survive has to be stored before this is called.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

// The test values replace the built-in ones field by field: an endpoint replaces the entire list,
// and a value that is absent or not a string leaves its field alone.
ui_config::UpdaterConfig effective_updater_config(ui_config::UpdaterConfig built_in, const platform::TestConfig* test) {
  if (!test) return built_in;
  if (const auto endpoint = test->values.find("updater_endpoint");
      endpoint != test->values.end() && endpoint->is_string()) {
    built_in.endpoints = {endpoint->get<std::string>()};
  }
  if (const auto key = test->values.find("updater_pubkey"); key != test->values.end() && key->is_string()) {
    built_in.pubkey = key->get<std::string>();
  }
  return built_in;
}

// Goes by the first bytes alone, not by the URL or the target name. "MZ" opens a Windows
// executable; a package with neither beginning gives none, which install() refuses.
std::optional<InstallerKind> installer_kind(std::string_view package) {
  constexpr std::string_view compound_file = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  if (package.starts_with("MZ")) return InstallerKind::nsis;
  if (package.starts_with(compound_file)) return InstallerKind::msi;
  return std::nullopt;
}

// Setters write straight into the Updater that build() will move out, so they must be called
// before it. The version and the exit step set here are defaults that current_version() and
// exit_process() can replace.
UpdaterBuilder::UpdaterBuilder(ui_config::UpdaterConfig config) {
  updater_.config_ = std::move(config);
  updater_.current_version_ = std::string(platform::program_version);
  updater_.exit_process_ = [](int status) { end_process(status); };
}

UpdaterBuilder& UpdaterBuilder::timeout(http::Duration limit) {
  updater_.timeout_ = limit;
  return *this;
}

// Adds to the list without looking for the name, so calling it twice with one name sends both
// headers.
UpdaterBuilder& UpdaterBuilder::header(std::string name, std::string value) {
  updater_.headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(std::function<void()> hook) {
  updater_.before_exit_ = std::move(hook);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::exit_process(std::function<void(int)> exit) {
  updater_.exit_process_ = std::move(exit);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::current_version(std::string version) {
  updater_.current_version_ = std::move(version);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::max_package_size(std::uint64_t bytes) {
  updater_.max_package_bytes_ = bytes;
  return *this;
}

// Refuses a configuration check() could not work with: no endpoint to ask, or a running version
// that nothing can be compared to. On success the updater is moved out, so a builder gives one
// updater.
std::expected<Updater, std::string> UpdaterBuilder::build() {
  if (updater_.config_.endpoints.empty()) return fail("the updater has no endpoint");
  if (!ui_config::parse_semantic_version(updater_.current_version_)) {
    return fail(fmt::format("the running version {} is not a semantic version", updater_.current_version_));
  }
  http::HttpClientOptions options;
  if (const auto* test = platform::test_config()) {
    if (const auto ca = test->values.find("ca_file"); ca != test->values.end() && ca->is_string()) {
      options.ca_file = ca->get<std::string>();
    }
  }
  auto client = http::HttpClient::build(std::move(options));
  if (!client) return fail(http::error_chain_text(client.error()));
  updater_.client_ = std::move(*client);
  return std::move(updater_);
}

// Any answer that arrives counts as success here, whatever its status; callers check the status
// themselves. Only a failed transfer becomes an error text.
std::expected<http::HttpResponse, std::string> Updater::get(const std::string& url, std::string_view accept) const {
  http::HttpRequest request;
  request.url = url;
  request.timeout = timeout_;
  request.follow_https_redirects = max_redirects;
  for (const auto& header : headers_) {
    // A configured Accept header is dropped in any letter case, so the request carries only the
    // one this call needs.
    if (!platform::equals_ignoring_ascii_case(header.first, "accept")) request.headers.push_back(header);
  }
  request.headers.emplace_back("Accept", std::string(accept));
  auto response = client_->send(request);
  if (!response) return fail(transport_text(response.error(), url));
  return std::move(*response);
}

// Asks the endpoints in order until one gives JSON that parses; that manifest decides, and an
// error in its contents is returned without asking the next endpoint.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::optional<std::string> last_error;
  for (const auto& configured : config_.endpoints) {
    const std::string url = fill_placeholders(configured, current_version_);
    // Ends the check instead of moving on, even if a later endpoint uses https.
    if (!is_https(url)) return fail(std::string(insecure_endpoint_text));
    auto response = get(url, "application/json");
    if (!response) {
      last_error = std::move(response.error());
      continue;
    }
    const int status = response->status();
    // Moves on without a text of its own, so an earlier failure stays the reported one: a time-out
    // at the first endpoint and a 404 at the second report the time-out. If no endpoint left a
    // text, the general one at the end is used.
    if (status < 200 || status > 299) continue;
    // No Content is the server's way to say there is no update. It must be handled before the body
    // is read, because an empty body would fail as JSON.
    if (status == 204) return std::optional<Release>{};
    auto body = http::read_limited_body(*response, max_manifest_bytes);
    if (!body) {
      last_error = body.error().too_large()
                       ? fmt::format("the release JSON is larger than {} bytes", max_manifest_bytes)
                       : transport_text(*body.error().error, url);
      continue;
    }
    auto manifest = json::parse_json_text(*body);
    if (!manifest) {
      last_error = std::move(manifest.error().message);
      continue;
    }
    return read_manifest(*manifest, current_version_);
  }
  return fail(last_error.value_or(std::string(no_release_json_text)));
}

std::expected<std::string, std::string> Updater::download(const Release& release) const {
  if (!is_https(release.download_url)) {
    // The manifest is unsigned: over plain http anyone on the way could offer an older, validly signed package.
    auto text = fmt::format("the update download URL {} does not use the `https` protocol", release.download_url);
    log::warn(log_target, "update download refused", {{"error", text}});
    return fail(std::move(text));
  }
  auto response = get(release.download_url, "application/octet-stream");
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status();
  if (status < 200 || status > 299) {
    return fail(fmt::format("Download request failed with status: {} {}", status, reason_phrase(status)));
  }
  // The package is held in memory as a whole, so the size limit also bounds how much a server can
  // make the program store.
  auto body = http::read_limited_body(*response, max_package_bytes_);
  if (!body) {
    if (body.error().too_large()) {
      return fail(fmt::format("the update package is larger than {} bytes", max_package_bytes_));
    }
    return fail(transport_text(*body.error().error, release.download_url));
  }
  if (auto verified = verify_minisign(config_.pubkey, release.signature, *body); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(*body);
}

// Returns how many folders were removed. A folder that cannot be listed or emptied is passed over,
// so a later call can try it again.
std::size_t remove_earlier_setup_programs(const std::filesystem::path& temp_folder, std::string_view running_version) {
  platform::Fs& fs = platform::sys_fs();
  auto entries = fs.read_dir(temp_folder);
  if (!entries) return 0;
  const auto running = parse_release_version(running_version);
  std::size_t removed = 0;
  for (const platform::DirEntry& entry : *entries) {
    // The prefix has to fit the name make_temporary_folder passes on, or the folders of earlier
    // updates would not be found.
    if (!entry.name.starts_with(setup_folder_prefix) || entry.type != platform::FileType::directory) continue;
    const std::filesystem::path folder = temp_folder / platform::path_of_name(entry.name);
    auto inside = fs.read_dir(folder);
    if (!inside) continue;
    // A folder whose recorded version is above the running one is kept, as its update has not
    // taken effect yet: 0.7.0 stays while 0.6.0 runs and goes once 0.7.0 runs. A missing or
    // unreadable record does not hold the folder back.
    if (auto text = fs.read_to_string(folder / std::string(setup_version_file)); text && running) {
      const auto installs = parse_release_version(platform::trim_ascii(*text));
      if (installs && *installs > *running) continue;
    }
    // The updater puts only files there; a folder holding anything else is left as it is.
    bool emptied = std::all_of(inside->begin(), inside->end(),
                               [](const platform::DirEntry& file) { return file.type == platform::FileType::regular; });
    // The first file that cannot be removed, such as a setup program still running, ends the
    // deleting and keeps the folder. An empty folder passes straight through and is removed.
    for (const platform::DirEntry& file : *inside) {
      if (emptied && !fs.remove_file(folder / platform::path_of_name(file.name))) emptied = false;
    }
    if (emptied && fs.remove_dir(folder)) {
      ++removed;
    } else {
      log::info(log_target, "an earlier setup program stays for now", {{"folder", platform::display_path(folder)}});
    }
  }
  return removed;
}

// Everything that can be refused is refused before the disk is touched, and the hook and the
// launch come last, because a successful launch normally ends the process.
std::expected<void, std::string> Updater::install(const Release& release, std::string_view package) const {
  // Checked again although download() did so, because the package comes in as an argument and
  // nothing ties it to an earlier download.
  if (auto verified = verify_minisign(config_.pubkey, release.signature, package); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const auto kind = installer_kind(package);
  if (!kind) return fail(std::string(invalid_binary_text));

  auto folder = make_temporary_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // What it installs, for the clean-up after it: without it the folder counts as an older one.
  (void)platform::write_new_private_file(*folder / std::string(setup_version_file), release.version);
  // The file's ending follows the kind read from the bytes, since Windows goes by the ending when
  // it opens a file.
  const auto file = *folder / (*kind == InstallerKind::nsis ? "murmia-setup.exe" : "murmia-setup.msi");
  if (auto written = write_new_file(file, package); !written) return std::unexpected(std::move(written.error()));

  platform::InstallerLaunch launch;
  if (*kind == InstallerKind::nsis) {
    // Passive (progress only) over the installed copy, then the program started again with the arguments this
    // run was started with: the update ends with the new version running as the old one did.
    launch.file = platform::path_text(file);
    launch.arguments = {"/P", "/UPDATE", "/R", "/ARGS"};
    const auto own = platform::process_arguments();
    // The first argument is the program's own path and is left out; the check for an empty list
    // keeps begin() + 1 within range. These must stay last, after "/ARGS": a run started with
    // "--hidden" gives "/P /UPDATE /R /ARGS --hidden".
    if (!own.empty()) launch.arguments.insert(launch.arguments.end(), own.begin() + 1, own.end());
  } else {
    // An .msi is not a program, so Windows Installer opens it; "/passive" shows progress only.
    // This run's own arguments are not handed on here.
    launch.file = "msiexec.exe";
    launch.arguments = {"/i", platform::path_text(file), "/passive"};
  }

  // Must come before the launch, because no step after a successful one can be counted on. The
  // hook therefore also runs when the launch then fails and install() returns an error.
  if (before_exit_) before_exit_();
  if (auto started = platform::launch_installer(launch); !started) return std::unexpected(std::move(started.error()));
  // The default step does not return. The success below is reached only when exit_process() has
  // put in a step that does.
  exit_process_(0);
  return {};
}

}  // namespace murmia::updates
