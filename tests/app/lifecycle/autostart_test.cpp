// Start with Windows over the registry and the autostart service: what each setting leaves in the keys,
// a change that did not take effect, and the stale-entry clean-up.
#include "app/lifecycle/autostart.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/main_loop.h"
#include "platform/registry.h"
#include "platform/testing/registry_probe.h"
#include "platform/text.h"
#include "support/log_capture.h"

namespace murmia::lifecycle {
namespace {

using platform::Hive;
using platform::RegValue;
using platform::run_key_path;
using platform::startup_approved_run_key_path;
using platform::probes::Registry;

constexpr std::string_view exe = R"(C:\Program Files\Murmia\murmia.exe)";
// The path contains a space, so it is quoted; the argument stays outside the quotes.
const std::string own_command = R"("C:\Program Files\Murmia\murmia.exe" --autostart)";

// "name=text" for text values, "name:<type>" for the others; names with a lone surrogate as "<bad name>".
std::vector<std::string> listing(Hive hive, std::u16string_view key) {
  // Keeps the order in which the registry returns the values; the tests compare whole lists, so
  // order counts.
  std::vector<std::string> out;
  for (const RegValue& v : Registry::values(hive, key)) {
    auto name = platform::utf16_to_utf8_strict(v.name).value_or("<bad name>");
    if (v.type == platform::reg::sz) {
      std::u16string units;
      // Joins each byte pair with the low byte first: 0x4D, 0x00 becomes 0x004D, "M". The bound i
      // + 1 leaves out a lone last byte instead of reading past the end.
      for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) units.push_back(char16_t(v.data[i] | v.data[i + 1] << 8));
      while (!units.empty() && units.back() == 0) units.pop_back();
      out.push_back(name + "=" + platform::utf16_to_utf8(units));
    } else {
      // Shows type and byte count. "Packed:3:22" is ten characters and a terminator at two bytes
      // each, under type 3. The expandable and multi-string types also come out this way, as only
      // plain text takes the other branch.
      out.push_back(name + ":" + std::to_string(v.type) + ":" + std::to_string(v.data.size()));
    }
  }
  return out;
}

RegValue binary(std::u16string name, std::vector<std::uint8_t> bytes) {
  return RegValue{std::move(name), platform::reg::binary, std::move(bytes)};
}

// Planted with the stale entry, and also the exact bytes that enabling must leave under the
// program's own name.
const std::vector<std::uint8_t> approved_bytes = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Planted machine-wide to make an enable that was written correctly still count as not in effect.
const std::vector<std::uint8_t> disabled_bytes = {3, 0, 0, 0, 0x10, 0x2F, 0xA4, 0x5B, 0x0E, 0x33, 0xDA, 0x01};

// The registry probe is static state shared by all tests, so it is reset before and after each
// one; a planted value or an armed failure would otherwise reach the next test.
class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    Registry::reset();
    // sync_autostart() receives only the app handle, so the service has to be registered with it
    // before any test body runs.
    app.manage(
        std::make_shared<platform::Autostart>("Murmia", std::string(exe), std::vector<std::string>{"--autostart"}));
  }
  ~AutostartTest() override { Registry::reset(); }

  // An older install's entry under another name, approved, as the service of that version wrote it.
  static void plant_stale_beta() {
    // An entry has two parts, the command here and the approval in a second key; the clean-up has
    // to remove both.
    Registry::set_value(Hive::current_user, run_key_path,
                        Registry::text_value(u"Murmia Beta", R"("C:\Old\Murmia\murmia.exe" --autostart)"));
    Registry::set_value(Hive::current_user, startup_approved_run_key_path, binary(u"Murmia Beta", approved_bytes));
  }

  // Declared before the app handle that is created from it, so it is built first and destroyed
  // last.
  platform::MainLoop loop;
  platform::AppHandle app = platform::AppHandle::create(loop);
};

// The file name must be found in any letter case and must be followed by a quote, a blank or the
// end; what stands before it may be a hyphen or underscore. A value named exactly "Murmia" is
// exempt whatever it holds, but "murmia" in lower case is not.
TEST(StaleAutostartValues, TheTokenRule) {
  struct Case {
    const char* name;
    const char* data;
    bool stale;
  };
  const Case cases[] = {
      {"Tools", R"(C:\Tools\MURMIA.EXE)", true},
      {"Tools quoted", R"("C:\Tools\MURMIA.EXE")", true},
      {"Hyphen", R"(C:\x\old-murmia.exe)", true},
      {"Underscore", R"(C:\x\my_murmia.exe)", true},
      {"Blank", R"(D:\murmia.exe /x)", true},
      {"Murmia Beta", R"("C:\Old\Murmia\murmia.exe" --autostart)", true},
      {"murmia", R"(C:\x\murmia.exe --autostart)", true},
      {"Backup", R"(C:\x\murmia.exe.bak)", false},
      {"Digit", R"(C:\x\murmia.exe2)", false},
      {"No dot", R"(C:\x\murmiaexe)", false},
      {"Folder only", R"(C:\murmia\other.exe)", false},
      {"Empty", "", false},
      {"Murmia", R"(C:\x\murmia.exe --autostart)", false},
      {"Murmia", R"(C:\Something\else.exe)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.data);
    const std::vector<RunValue> values{{u"", c.name, c.data}};
    // Each call gets a single value, so the result's size is simply yes or no.
    EXPECT_EQ(find_stale_autostart_values(values, "Murmia").size(), c.stale ? 1u : 0u);
  }
}

TEST_F(AutostartTest, OnAndOffLeaveExactlyTheCurrentUsersEntry) {
  murmia::testing::LogCapture log;
  // Values the clean-up must leave: another program, a binary value and a value whose name is no valid text,
  // both holding the program's name, and the machine-wide key's entries.
  Registry::set_value(Hive::current_user, run_key_path, Registry::text_value(u"Editor", R"(C:\Editor\edit.exe)"));
  // Spells out the program's file name in two-byte units, so only the value's type keeps it from
  // matching.
  Registry::set_value(
      Hive::current_user, run_key_path,
      binary(u"Packed", {'m', 0, 'u', 0, 'r', 0, 'm', 0, 'i', 0, 'a', 0, '.', 0, 'e', 0, 'x', 0, 'e', 0, 0, 0}));
  // A lone surrogate has no UTF-8 form, so the strict conversion fails and the listing shows "<bad
  // name>".
  Registry::set_value(Hive::current_user, run_key_path,
                      Registry::text_value(std::u16string(u"Bad") + char16_t(0xD800), R"(C:\x\murmia.exe)"));
  Registry::set_value(Hive::current_user, run_key_path, RegValue{u"Counter", platform::reg::dword, {1, 0, 0, 0}});
  plant_stale_beta();
  // Stale entries of the other text types: expandable, and several strings in one value.
  Registry::set_value(
      Hive::current_user, run_key_path,
      Registry::text_value(u"Expanded", R"(%LOCALAPPDATA%\Murmia\murmia.exe)", platform::reg::expand_sz));
  // The pieces are joined as std::string because a plain literal would end at the first zero. The
  // program's path is the second string, so a check that stopped after the first would miss it.
  auto multi = Registry::text_value(u"Several", std::string("--quiet") + '\0' + R"(C:\x\murmia.exe)" + '\0',
                                    platform::reg::multi_sz);
  Registry::set_value(Hive::current_user, run_key_path, multi);
  Registry::set_value(Hive::local_machine, run_key_path, Registry::text_value(u"Shared", R"(C:\x\murmia.exe)"));
  // In the order planted, without the three stale entries; the program's own entry is expected
  // after these.
  const std::vector<std::string> kept = {"Editor=C:\\Editor\\edit.exe", "Packed:3:22", "<bad name>=C:\\x\\murmia.exe",
                                         "Counter:4:4"};

  ASSERT_TRUE(sync_autostart(app, true).has_value());
  auto expected_on = kept;
  expected_on.push_back("Murmia=" + own_command);
  EXPECT_EQ(listing(Hive::current_user, run_key_path), expected_on);
  // The stale entry's approval is gone as well, leaving only the program's own.
  EXPECT_EQ(listing(Hive::current_user, startup_approved_run_key_path), std::vector<std::string>{"Murmia:3:12"});
  EXPECT_EQ(Registry::values(Hive::current_user, startup_approved_run_key_path)[0].data, approved_bytes);
  ASSERT_TRUE(sync_autostart(app, true).has_value()) << "a second run changes nothing";
  EXPECT_EQ(listing(Hive::current_user, run_key_path), expected_on);

  // The first run removed these entries, so they are planted again to show that turning autostart
  // off cleans up too.
  plant_stale_beta();
  ASSERT_TRUE(sync_autostart(app, false).has_value());
  // The same list without the program's own entry: turning off removes that and the stale one, and
  // nothing else.
  EXPECT_EQ(listing(Hive::current_user, run_key_path), kept);
  EXPECT_TRUE(listing(Hive::current_user, startup_approved_run_key_path).empty());

  EXPECT_EQ(listing(Hive::local_machine, run_key_path), std::vector<std::string>{"Shared=C:\\x\\murmia.exe"});
  EXPECT_TRUE(listing(Hive::local_machine, startup_approved_run_key_path).empty());
  // Goes over the openings recorded during the whole test, so it covers the runs that enabled and
  // the one that disabled.
  for (const auto& open : Registry::opens()) {
    if (open.hive == Hive::local_machine) {
      EXPECT_EQ(open.access, platform::key_read) << "HKLM is only read";
    }
  }
  EXPECT_TRUE(log.records().empty());
}

TEST_F(AutostartTest, AChangeThatDidNotTakeEffectIsAnErrorAndNothingIsCleanedUp) {
  struct Case {
    const char* name;
    bool enabled;
    // A plain function pointer, so the plant steps can be lambdas without captures only.
    void (*plant)();
    std::string error;
  };
  const Case cases[] = {
      {"enabled, then disabled by the machine-wide approval", true,
       [] {
         // The current user's entry can be written without error here; the failure comes from the
         // check afterwards, which still finds autostart off.
         Registry::set_value(Hive::local_machine, startup_approved_run_key_path, binary(u"Murmia", disabled_bytes));
       },
       "Storage failed: autostart was not enabled"},
      {"enabled, then the check cannot read", true,
       [] { Registry::fail_call("query", u"Murmia", platform::error_access_denied); },
       "Storage failed: autostart was not enabled"},
      {"off beside an older elevated run's machine-wide entry", false,
       [] {
         // Turning off does not remove machine-wide entries, so the check afterwards still finds
         // autostart on.
         Registry::set_value(Hive::local_machine, run_key_path, Registry::text_value(u"Murmia", R"(C:\x\murmia.exe)"));
       },
       "Storage failed: autostart was not disabled"},
      {"off, then the check cannot read", false,
       [] {
         Registry::fail_open(Hive::local_machine, run_key_path, platform::key_read, platform::error_access_denied);
       },
       "Storage failed: autostart was not disabled"},
      {"the service cannot write", true, [] { Registry::fail_call("set", u"Murmia", platform::error_access_denied); },
       "Storage failed: cannot write the logon entry: Access is denied."},
      {"the service cannot delete", false,
       [] {
         // The own entry has to exist for the delete to be attempted and the armed failure to be
         // met.
         Registry::set_value(Hive::current_user, run_key_path, Registry::text_value(u"Murmia", own_command));
         Registry::fail_call("delete", u"Murmia", platform::error_access_denied);
       },
       "Storage failed: cannot delete the logon entry: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset drops the previous case's values and armed failures. The case's own plant step
    // comes last, so a failure it arms cannot disturb the stale entry's planting.
    Registry::reset();
    plant_stale_beta();
    c.plant();
    // Taken after the planting, so an entry the case itself put there counts as part of what must
    // stay.
    const auto machine_before = Registry::values(Hive::local_machine, run_key_path);
    auto result = sync_autostart(app, c.enabled);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_kind_message(result.error()), c.error);
    const auto run = listing(Hive::current_user, run_key_path);
    // The stale entry doubles as the sign of whether the clean-up ran: it is still there, so the
    // error returned before that step.
    EXPECT_NE(std::ranges::find(run, R"(Murmia Beta="C:\Old\Murmia\murmia.exe" --autostart)"), run.end())
        << "no clean-up after a failed change";
    EXPECT_EQ(Registry::values(Hive::local_machine, run_key_path).size(), machine_before.size()) << "HKLM untouched";
  }
}

TEST_F(AutostartTest, ACleanUpThatCannotOpenTheRunKeyWarnsOnceAndSucceeds) {
  struct Case {
    const char* name;
    std::uint32_t access;
  };
  // The service's own opening of the key (its check reads it, its enable writes it) comes first and works.
  const Case cases[] = {{"cannot read", platform::key_read}, {"cannot write", platform::key_set_value}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry::reset();
    plant_stale_beta();
    // The closing 1 lets one opening with this access through and fails the next: the service gets
    // its key and the clean-up does not.
    Registry::fail_open(Hive::current_user, run_key_path, c.access, platform::error_access_denied, 1);
    murmia::testing::LogCapture log;
    // The setting itself took effect, so a failed clean-up is only logged and the call still
    // succeeds.
    ASSERT_TRUE(sync_autostart(app, true).has_value());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "murmia_lib::app::lifecycle");
    EXPECT_EQ(records[0].message, "stale autostart run keys");
    // The whole field list is compared, so an extra field would fail the test too.
    EXPECT_EQ(records[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"error", "Storage failed: Access is denied."}}));
    // The stale entry was planted before the service wrote its own, so it is listed first.
    EXPECT_EQ(listing(Hive::current_user, run_key_path).front(),
              R"(Murmia Beta="C:\Old\Murmia\murmia.exe" --autostart)");
  }
}

TEST_F(AutostartTest, WithoutStaleEntriesTheKeyIsOnlyRead) {
  murmia::testing::LogCapture log;
  ASSERT_TRUE(sync_autostart(app, true).has_value());
  std::size_t writes = 0;
  for (const auto& open : Registry::opens()) {
    // All three parts are compared because enabling also writes the approval key, which must not
    // be counted. A clean-up that opened the run key for writing before finding anything stale
    // would bring the count to 2.
    if (open.hive == Hive::current_user && open.key == run_key_path && open.access == platform::key_set_value) ++writes;
  }
  EXPECT_EQ(writes, 1u) << "the service's own write, nothing for the clean-up";
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace murmia::lifecycle
