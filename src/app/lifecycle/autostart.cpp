/*
 * Switches the program's start at logon on or off through the platform service, asks the service
 * again to confirm the result, then deletes leftover Run values of the current user that start the
 * same executable under another name. That clean-up reads the values, decodes them to text, picks
 * the stale ones and deletes them. Its failures are at most logged and never change the caller's
 * answer.
 */
#include "app/lifecycle/autostart.h"

#include <optional>

#include "platform/autostart.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace murmia::lifecycle {
namespace {

constexpr std::string_view log_target = "murmia_lib::app::lifecycle";
constexpr std::string_view executable_token = "murmia.exe";

void warn_stale(platform::LStatus code) {
  log::warn(log_target, "stale autostart run keys",
            {{"error", error_kind_message(storage_failed(platform::system_message(code)))}});
}

// The value as text, or none when it is not of a text type or its name is not valid UTF-16.
std::optional<RunValue> read_run_value(const platform::RegValue& v) {
  if (v.type != platform::reg::sz && v.type != platform::reg::expand_sz && v.type != platform::reg::multi_sz) {
    return std::nullopt;
  }
  auto name = platform::utf16_to_utf8_strict(v.name);
  if (!name) return std::nullopt;
  std::u16string units;
  // Units are built low byte first, and an odd last byte is dropped: 5 bytes give 2 units.
  for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // The trailing zeros are gone by now, so the ones left separate the strings of the list.
  if (v.type == platform::reg::multi_sz) {
    for (auto& u : units) {
      if (u == u'\0') u = u'\n';
    }
  }
  // The UTF-16 name is kept beside the decoded one because the deletes use it, while the
  // comparison with the own entry uses UTF-8.
  return RunValue{v.name, std::move(*name), platform::utf16_to_utf8(units)};
}

// Splits the lower-cased text into runs of ASCII letters, digits and dots, and wants one whole run
// to equal the executable's name. A path ending in "\Murmia.exe" matches, while "oldmurmia.exe"
// and "murmia.exe.bak" are longer runs and do not.
bool names_the_program(std::string_view data) {
  const std::string lowered = platform::lower_ascii(data);
  std::size_t i = 0;
  while (i < lowered.size()) {
    const auto token_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    };
    if (!token_char(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lowered.size() && token_char(lowered[end])) ++end;
    if (std::string_view(lowered).substr(i, end - i) == executable_token) return true;
    i = end;
  }
  return false;
}

void remove_stale_entries(std::string_view own_entry_name) {
  auto run = platform::reg_open_key_ex(platform::Hive::current_user, platform::run_key_path, platform::key_read);
  if (!run) return warn_stale(run.error());
  // Gathered in full before the first delete, since removing a value during enumeration by index
  // would shift the later ones.
  std::vector<RunValue> values;
  for (std::uint32_t i = 0;; ++i) {
    platform::RegValue v;
    const platform::LStatus status = platform::reg_enum_value(*run, i, v);
    if (status == platform::error_no_more_items) break;
    // A key that cannot be read further ends the reading: what was read still gets its clean-up.
    if (status != platform::error_success) break;
    if (auto value = read_run_value(v)) values.push_back(std::move(*value));
  }
  const auto stale = find_stale_autostart_values(values, own_entry_name);
  if (stale.empty()) {
    platform::reg_close_key(*run);
    return;
  }
  // Write access is requested only once there is something to delete.
  auto writable =
      platform::reg_open_key_ex(platform::Hive::current_user, platform::run_key_path, platform::key_set_value);
  if (!writable) {
    warn_stale(writable.error());
    platform::reg_close_key(*run);
    return;
  }
  for (const auto& v : stale) (void)platform::reg_delete_value(*writable, v.raw_name);
  // Windows keeps the on or off state of a Run value here under the same name, so it is removed
  // along with the value.
  if (auto approved = platform::reg_open_key_ex(platform::Hive::current_user, platform::startup_approved_run_key_path,
                                                platform::key_set_value)) {
    for (const auto& v : stale) (void)platform::reg_delete_value(*approved, v.raw_name);
    platform::reg_close_key(*approved);
  }
  platform::reg_close_key(*writable);
  platform::reg_close_key(*run);
}

}  // namespace

std::vector<RunValue> find_stale_autostart_values(const std::vector<RunValue>& values,
                                                  std::string_view own_entry_name) {
  std::vector<RunValue> out;
  for (const auto& v : values) {
    if (v.name != own_entry_name && names_the_program(v.data)) out.push_back(v);
  }
  return out;
}

Result<void> sync_autostart(const platform::AppHandle& app, bool enabled) {
  auto service = app.try_state<platform::Autostart>();
  if (!service) return std::unexpected(storage_failed("autostart service unavailable"));
  if (enabled) {
    if (auto on = service->enable(); !on) return std::unexpected(storage_failed(on.error()));
    // A query that fails counts as not enabled, so success is answered only when confirmed.
    auto now = service->is_enabled();
    if (!now || !*now) return std::unexpected(storage_failed("autostart was not enabled"));
  } else {
    if (auto off = service->disable(); !off) return std::unexpected(storage_failed(off.error()));
    // An "off" that leaves the program starting at logon (an entry the service cannot remove, such as a
    // machine-wide one from an older elevated run) must not be answered as done.
    auto now = service->is_enabled();
    if (!now || *now) return std::unexpected(storage_failed("autostart was not disabled"));
  }
  // Reached only after the wanted state is confirmed, and also when switching off, as a leftover
  // value could still start the program.
  remove_stale_entries(platform::package_name);
  return {};
}

}  // namespace murmia::lifecycle
