/*
 * Keeps the program's logon entry in the current user's registry and, when a mirror folder was
 * given, in a desktop file there. Enabling writes the Run value first, then the approval value,
 * then the file; disabling removes them in the same order. The first reported error ends the call,
 * and the steps before it stay done. The enabled check reads only the registry, in both the user's
 * and the machine's hive, and never looks at the desktop file.
 */
#include "platform/autostart.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace murmia::platform {
namespace {

// 02 and eleven zero bytes: the entry is approved.
constexpr std::array<std::uint8_t, 12> approved = {0x02};

// Low byte first, then a terminating zero unit, as a registry string is stored: "A" becomes 41 00
// 00 00.
std::vector<std::uint8_t> utf16_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string failure(std::string_view what, LStatus code) { return fmt::format("{}: {}", what, system_message(code)); }

// Whether an approval value marks the entry disabled: at least 8 bytes whose last 8 are not all zero.
bool marks_disabled(const RegValue& v) {
  // Also keeps the unsigned subtraction below from wrapping. In a 12-byte value the loop checks
  // bytes 4 to 11, so the leading 02 of the approved value is not looked at and its zeros answer
  // false.
  if (v.data.size() < 8) return false;
  for (std::size_t i = v.data.size() - 8; i < v.data.size(); ++i) {
    if (v.data[i] != 0) return true;
  }
  return false;
}

// The value of the entry in one key: found, absent (also a missing key), or the registry's error.
std::expected<std::optional<RegValue>, LStatus> read_entry(Hive hive, std::u16string_view key,
                                                           std::u16string_view name) {
  auto open = reg_open_key_ex(hive, key, key_read);
  if (!open) {
    // A missing key and, further down, a missing value both become an empty optional; any other
    // status goes to the caller as an error.
    if (open.error() == error_file_not_found) return std::nullopt;
    return std::unexpected(open.error());
  }
  RegValue v;
  const LStatus status = reg_query_value_ex(*open, name, v);
  // Closed before the status is judged, so no return path leaks the key.
  reg_close_key(*open);
  if (status == error_file_not_found) return std::nullopt;
  if (status != error_success) return std::unexpected(status);
  return v;
}

// Quoted for a desktop entry's Exec key.
std::string desktop_exec_quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The backslash goes before the character itself: a$b comes out as "a\$b", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Autostart::Autostart(std::string name, std::filesystem::path exe, std::vector<std::string> args,
                     std::optional<std::filesystem::path> mirror_dir)
    : name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)), mirror_dir_(std::move(mirror_dir)) {}

std::string Autostart::command() const {
  std::string out = "\"" + path_text(exe_) + "\"";
  // Arguments are appended as they are, so one that contains a blank must arrive already quoted.
  for (const auto& a : args_) out += " " + a;
  return out;
}

std::expected<void, std::string> Autostart::enable() {
  const std::u16string name = utf8_to_utf16(name_);
  auto run = reg_open_key_ex(Hive::current_user, run_key_path, key_set_value);
  // A profile that never had a logon entry may have no Run key yet.
  if (!run && run.error() == error_file_not_found) {
    run = reg_create_key_ex(Hive::current_user, run_key_path, key_set_value);
  }
  if (!run) return std::unexpected(failure("cannot open the Run key", run.error()));
  const LStatus set = reg_set_value_ex(*run, name, reg::sz, utf16_bytes(utf8_to_utf16(command())));
  reg_close_key(*run);
  if (set != error_success) return std::unexpected(failure("cannot write the logon entry", set));
  // A disabling mark left here would make is_enabled answer false despite the new Run value, so it
  // is overwritten. The key is not created when it cannot be opened: with no approval value,
  // nothing marks the entry disabled.
  if (auto approval = reg_open_key_ex(Hive::current_user, startup_approved_run_key_path, key_set_value)) {
    const LStatus ok = reg_set_value_ex(*approval, name, reg::binary, approved);
    reg_close_key(*approval);
    if (ok != error_success) return std::unexpected(failure("cannot approve the logon entry", ok));
  }
  if (mirror_dir_) {
    std::error_code ec;
    std::filesystem::create_directories(*mirror_dir_, ec);
    std::string exec = desktop_exec_quoted(path_text(exe_));
    for (const auto& a : args_) exec += " " + a;
    // Line ends are a desktop entry's own, on every system.
    std::ofstream out(*mirror_dir_ / (name_ + ".desktop"), std::ios::trunc | std::ios::binary);
    out << "[Desktop Entry]\nType=Application\nName=" << name_ << "\nExec=" << exec << "\n";
    // Closing flushes the buffer, so a write that fails only now still shows in the stream state
    // tested next.
    out.close();
    if (ec || !out)
      return std::unexpected(fmt::format("cannot write the autostart entry in {}", mirror_dir_->string()));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() {
  const std::u16string name = utf8_to_utf16(name_);
  auto run = reg_open_key_ex(Hive::current_user, run_key_path, key_set_value);
  if (run) {
    const LStatus deleted = reg_delete_value(*run, name);
    reg_close_key(*run);
    // A value that is already gone counts as success, as does a missing Run key, so disabling
    // twice is no error.
    if (deleted != error_success && deleted != error_file_not_found) {
      return std::unexpected(failure("cannot delete the logon entry", deleted));
    }
  } else if (run.error() != error_file_not_found) {
    return std::unexpected(failure("cannot open the Run key", run.error()));
  }
  // The result is dropped on purpose: without a Run value is_enabled answers false before it reads
  // any approval, and enable overwrites what is left.
  if (auto approval = reg_open_key_ex(Hive::current_user, startup_approved_run_key_path, key_set_value)) {
    (void)reg_delete_value(*approval, name);
    reg_close_key(*approval);
  }
  if (mirror_dir_) {
    std::error_code ec;
    // A file that does not exist leaves ec clear, so only a real failure to remove it is reported.
    std::filesystem::remove(*mirror_dir_ / (name_ + ".desktop"), ec);
    if (ec) return std::unexpected(fmt::format("cannot remove the autostart entry: {}", ec.message()));
  }
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() {
  const std::u16string name = utf8_to_utf16(name_);
  bool present = false;
  for (Hive hive : {Hive::current_user, Hive::local_machine}) {
    auto entry = read_entry(hive, run_key_path, name);
    if (!entry) return std::unexpected(failure("cannot read the Run key", entry.error()));
    // The loop goes on after a hit, so an unreadable machine-wide key is still an error when the
    // user's entry was found.
    present = present || entry->has_value();
  }
  if (!present) return false;
  for (Hive hive : {Hive::current_user, Hive::local_machine}) {
    auto approval = read_entry(hive, startup_approved_run_key_path, name);
    if (!approval) return std::unexpected(failure("cannot read the StartupApproved key", approval.error()));
    // One disabling mark in either hive is enough for false, whichever hive holds the Run value; a
    // missing approval value does not disable.
    if (*approval && marks_disabled(**approval)) return false;
  }
  return true;
}

}  // namespace murmia::platform
