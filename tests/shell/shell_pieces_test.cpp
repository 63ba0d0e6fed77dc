// The shell's pieces on their own: the launch flags, the data folder and the placement arithmetic.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/fault_fs.h"
#include "platform/testing/os_probe.h"
#include "shell/data_dir.h"
#include "shell/launch_args.h"
#include "shell/placement.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace murmia;
using murmia::testing::TempDir;
using murmia::testing::write_file;

// Checks the decisions the shell takes from its arguments, its environment and the screen, each
// through a direct call with no program started. Flag parsing and window centring are pure and run
// from tables, where the case name labels a failure. The data folder tests work on a real
// temporary folder, with environment variables overridden for the test and, in one case, a file
// system fault injected. In the folder table each step starts from what the previous one left on
// disk, so their order matters.
TEST(LaunchArgs, RebuildFlagTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    shell::LocalRebuildFlag expected;
  };
  using F = shell::LocalRebuildFlag;
  // A valid value is a decimal number from 1 to 4294967295, the largest 32-bit unsigned value, and
  // leading zeros are fine. A flag with a bad value, or given twice, is invalid rather than
  // absent. The first argument is the program's own place and is not examined, and a longer name
  // such as the one ending in "x" is a different flag.
  const std::vector<Case> cases{
      {"42", {"murmia", "--quit-for-local-rebuild=42"}, F::valid},
      {"007", {"murmia", "--quit-for-local-rebuild=007"}, F::valid},
      {"largest", {"murmia", "--quit-for-local-rebuild=4294967295"}, F::valid},
      {"bare", {"murmia", "--quit-for-local-rebuild"}, F::invalid},
      {"equals only", {"murmia", "--quit-for-local-rebuild="}, F::invalid},
      {"zero", {"murmia", "--quit-for-local-rebuild=0"}, F::invalid},
      {"plus", {"murmia", "--quit-for-local-rebuild=+5"}, F::invalid},
      {"too large", {"murmia", "--quit-for-local-rebuild=4294967296"}, F::invalid},
      {"twice", {"murmia", "--quit-for-local-rebuild=1", "--quit-for-local-rebuild=2"}, F::invalid},
      {"program position", {"--quit-for-local-rebuild=1"}, F::absent},
      {"letter appended", {"murmia", "--quit-for-local-rebuildx=1"}, F::absent},
      {"none", {"murmia", "--autostart"}, F::absent},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::has_quit_for_local_rebuild_flag(c.args), c.expected) << c.name;
}

TEST(LaunchArgs, LoginStartHudAndRemovedSwitches) {
  // The switch also counts inside one argument when white space precedes it, a no-break space
  // included, but not with "=1" appended.
  const std::vector<std::string> blank{"murmia", "word --autostart"};
  const std::vector<std::string> nbsp{"murmia", "x\u00a0--autostart"};
  const std::vector<std::string> appended{"murmia", "--autostart=1"};
  EXPECT_TRUE(shell::is_login_start(blank));
  EXPECT_TRUE(shell::is_login_start(nbsp));
  EXPECT_FALSE(shell::is_login_start(appended));
  const std::vector<std::string> hud{"murmia", "--native-hud"};
  const std::vector<std::string> hud_appended{"murmia", "--native-hudx"};
  EXPECT_TRUE(shell::wants_native_hud(hud));
  EXPECT_FALSE(shell::wants_native_hud(hud_appended));
  EXPECT_FALSE(shell::first_removed_diagnostic_arg(hud));
  // Neither entry counts: one stands in the program's place, the other is a switch name cut short.
  const std::vector<std::string> first_only{"--native-ui-preview", "--cleanup-native-ui-fixtur"};
  EXPECT_FALSE(shell::first_removed_diagnostic_arg(first_only));
  // The byte 0xff never occurs in UTF-8, and an argument holding it must still be recognised.
  const std::vector<std::string> bad_bytes{"murmia", "--native-ui\xff"};
  EXPECT_TRUE(shell::first_removed_diagnostic_arg(bad_bytes));
}

// The variable as the program reads it (platform::env), for the scope; every scope of a case ends with the case.
struct EnvScope {
  EnvScope(const char* name, std::optional<std::string> value) {
    platform::probes::set_env(name, std::move(value));
  }
  // Clears every override, not just this scope's name, so a scope ending early would also undo the
  // others.
  ~EnvScope() { platform::probes::clear_env_overrides(); }
  // A copy's destructor would drop the overrides while the original was still in use.
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
};

TEST(DataDir, FolderTable) {
  TempDir dir;
  EnvScope appdata("APPDATA", dir.path().string());
  // Neither: the new folder, not created.
  EXPECT_EQ(*shell::resolve_data_dir(), dir / "Murmia");
  EXPECT_FALSE(fs::exists(dir / "Murmia"));
  // Only the legacy folder: moved into place.
  fs::create_directories(dir / "com.murmia.desktop");
  // The file serves as a marker: finding it under the new name shows the folder was moved with its
  // contents, not created afresh.
  write_file(dir / "com.murmia.desktop" / "settings.json", "{}");
  EXPECT_EQ(*shell::resolve_data_dir(), dir / "Murmia");
  EXPECT_TRUE(fs::exists(dir / "Murmia" / "settings.json"));
  // Both: the new one, the legacy untouched.
  fs::create_directories(dir / "com.murmia.desktop");
  EXPECT_EQ(*shell::resolve_data_dir(), dir / "Murmia");
  EXPECT_TRUE(fs::exists(dir / "com.murmia.desktop"));
  // A failing move: the legacy folder for this run.
  fs::remove_all(dir / "Murmia");
  {
    murmia::testing::FaultFsScope faults;
    // The new folder was removed above, so a move is attempted again, and the held folder makes it
    // fail.
    faults->hold_open(dir / "com.murmia.desktop");
    EXPECT_EQ(*shell::resolve_data_dir(), dir / "com.murmia.desktop");
  }
}

TEST(DataDir, NonUtf8AppdataIsNotSet) {
  TempDir dir;
  // The bytes 0xff 0xfe are not valid UTF-8, so APPDATA is passed over and the folder comes from
  // XDG_DATA_HOME.
  EnvScope appdata("APPDATA", std::string("/tmp/\xff\xfe"));
  EnvScope data_home("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(*shell::resolve_data_dir(), dir / "Murmia");
}

TEST(Placement, CentringTable) {
  struct Case {
    const char* name;
    // The edges are left, top, right and bottom, not a width and height: {-1920, 0, 0, 1040} is a
    // 1920 wide area left of the origin.
    platform::Rect work;
    std::int32_t w, h;
    std::int32_t x, y;
  };
  // Half the spare room goes before the window: (1920 - 1000) / 2 = 460 and (1040 - 700) / 2 =
  // 170. An odd remainder rounds down, 919 / 2 = 459. A 2000 wide window would start 40 left of
  // its area, so it is held at the left edge, -1920.
  const std::vector<Case> cases{
      {"1000x700", {0, 0, 1920, 1040}, 1000, 700, 460, 170},
      {"1001 wide", {0, 0, 1920, 1040}, 1001, 700, 459, 170},
      {"wider than the area", {-1920, 0, 0, 1040}, 2000, 700, -1920, 170},
      {"fallback", shell::fallback_work_area, 960, 680, 480, 200},
  };
  for (const Case& c : cases) {
    auto at = shell::centred_position(c.work, c.w, c.h);
    EXPECT_EQ(at.x, c.x) << c.name;
    EXPECT_EQ(at.y, c.y) << c.name;
  }
}

}  // namespace
