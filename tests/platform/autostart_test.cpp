// The start-with-Windows service over the registry of the system it runs on (the simulated one on Linux, the real
// current user's Run key on Windows), and its manual-run mirror: the XDG autostart entry that starts the program at
// a Linux logon.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry.h"
#include "support/temp_dir.h"
#include "support/utf16_bytes.h"

namespace murmia::platform {
namespace {

using murmia::testing::utf16_bytes;

constexpr std::u16string_view entry = u"Murmia Autostart Test";

// The value of that name in the current user's key, if there is one.
std::optional<RegValue> current_user_value(std::u16string_view key_path, std::u16string_view name) {
  auto key = reg_open_key_ex(Hive::current_user, key_path, key_read);
  if (!key) return std::nullopt;
  RegValue v;
  const LStatus status = reg_query_value_ex(*key, name, v);
  reg_close_key(*key);
  if (status != error_success) return std::nullopt;
  return v;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { remove_entries(); }
  void TearDown() override { remove_entries(); }

  // Whatever an earlier run left under the names the tests use.
  static void remove_entries() {
    for (std::u16string_view key_path : {run_key_path, startup_approved_run_key_path}) {
      auto key = reg_open_key_ex(Hive::current_user, key_path, key_set_value);
      if (!key) continue;
      for (std::u16string_view name : {entry, std::u16string_view(u"Murmia")}) (void)reg_delete_value(*key, name);
      reg_close_key(*key);
    }
  }
};

TEST_F(AutostartTest, EnableWritesTheQuotedCommandAndDisableRemovesIt) {
  Autostart service("Murmia Autostart Test", "C:\\Program Files\\Murmia\\murmia.exe", {"--autostart"});
  ASSERT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.enable().has_value());
  auto written = current_user_value(run_key_path, entry);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->type, reg::sz);
  EXPECT_EQ(written->data, utf16_bytes(u"\"C:\\Program Files\\Murmia\\murmia.exe\" --autostart"));
  EXPECT_EQ(service.is_enabled(), true);
  ASSERT_TRUE(service.enable().has_value()) << "enabling twice leaves one entry";
  EXPECT_EQ(service.is_enabled(), true);

  ASSERT_TRUE(service.disable().has_value());
  EXPECT_FALSE(current_user_value(run_key_path, entry).has_value());
  EXPECT_EQ(service.is_enabled(), false);
  EXPECT_TRUE(service.disable().has_value()) << "an entry already gone counts as removed";
}

TEST_F(AutostartTest, TheApprovalValueIsWrittenAndOneThatMarksTheEntryDisabledTurnsItOff) {
  // The approvals key exists on a desktop whose user has seen the startup settings; it is made here where not.
  auto approvals = reg_create_key_ex(Hive::current_user, startup_approved_run_key_path, key_read | key_set_value);
  ASSERT_TRUE(approvals.has_value()) << approvals.error();
  Autostart service("Murmia Autostart Test", "C:\\Program Files\\Murmia\\murmia.exe", {"--autostart"});
  ASSERT_TRUE(service.enable().has_value());
  auto approval = current_user_value(startup_approved_run_key_path, entry);
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->type, reg::binary);
  EXPECT_EQ(approval->data, (std::vector<std::uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> approval;
    bool enabled;
  };
  const Case cases[] = {
      {"turned off in the startup settings", {0x03, 0, 0, 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x01}, false},
      {"approved, the last 8 bytes zero", {0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"shorter than 8 bytes", {0x03, 1, 2, 3, 4, 5, 6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(reg_set_value_ex(*approvals, entry, reg::binary, c.approval), error_success);
    EXPECT_EQ(service.is_enabled(), c.enabled);
  }
  ASSERT_TRUE(service.disable().has_value());
  EXPECT_FALSE(current_user_value(startup_approved_run_key_path, entry).has_value());
  reg_close_key(*approvals);
}

TEST_F(AutostartTest, TheManualRunMirrorIsAQuotedDesktopEntryThatDisableRemoves) {
  murmia::testing::TempDir dir;
  Autostart service("Murmia", "/opt/My Apps/$murmia", {"--autostart"}, dir.path() / "autostart");
  ASSERT_TRUE(service.enable().has_value());
  const auto desktop_entry = dir.path() / "autostart/Murmia.desktop";
  EXPECT_EQ(murmia::testing::read_file(desktop_entry),
            "[Desktop Entry]\nType=Application\nName=Murmia\nExec=\"/opt/My Apps/\\$murmia\" --autostart\n");
  EXPECT_EQ(service.is_enabled(), true);
  ASSERT_TRUE(service.disable().has_value());
  EXPECT_FALSE(std::filesystem::exists(desktop_entry));
  EXPECT_EQ(service.is_enabled(), false);
}

}  // namespace
}  // namespace murmia::platform
