// The autostart service's manual-run mirror: the XDG autostart entry that starts the program at a Linux logon.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sim/registry_probe.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

TEST(AutostartMirror, EnableWritesAQuotedEntryAndDisableRemovesIt) {
  sim::Registry::reset();
  murmia::testing::TempDir dir;
  Autostart service("Murmia", "/opt/My Apps/$murmia", {"--autostart"}, dir.path() / "autostart");
  ASSERT_TRUE(service.enable().has_value());
  const auto entry = dir.path() / "autostart/Murmia.desktop";
  EXPECT_EQ(murmia::testing::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Murmia\nExec=\"/opt/My Apps/\\$murmia\" --autostart\n");
  EXPECT_EQ(service.is_enabled(), true);
  ASSERT_TRUE(service.disable().has_value());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(service.is_enabled(), false);
  sim::Registry::reset();
}

}  // namespace
}  // namespace murmia::platform
