// The settings transaction's outcomes, with faults at each step: what the file, the context's copy, the runtime
// parts, the answer and the events are left as.
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/settings_fixture.h"
#include "settings/settings_file.h"
#include "support/fault_fs_scope.h"

namespace murmia::commands::testing {
namespace {

using settings::AppSettings;

// Runs session::apply_settings_update with a bad value or a fault at one step and compares
// everything it can touch. The order these tests pin down is: check the record, save it under a
// higher writeSeq, apply the runtime parts that changed, then tell both windows. If a runtime part
// fails, the old content is saved again under a further number and then the runtime is put back.
// The three values name the record that is left: the one from before, the committed one or the
// rolled-back one. Later tests cover stale numbers, the largest number and the fields a page
// cannot set.
enum class Left { current, next, restored };

struct Outcome {
  const char* name;
  // Prepares the faults and changes the submitted record.
  std::function<void(SettingsTest&, AppSettings&, murmia::testing::FaultFsScope&)> arrange;
  std::optional<ErrorKind> error;  // none: success
  std::string detail;              // checked when not empty
  // Stands for the context's copy as well: the test holds both to the same record, so file and
  // memory must agree even after a failed rollback.
  Left file;
  std::optional<Left> events;  // none: no event at all
  // The hotkeys handed to the shortcut hook, in order. The hook records a hotkey before it fails,
  // so a failed attempt is listed too and a rollback shows as a second entry.
  std::vector<std::string> shortcuts;
};

class SettingsTransactionTest : public SettingsTest {};

TEST_F(SettingsTransactionTest, EachOutcomeLeavesFileCopyRuntimeAnswerAndEvents) {
  const std::string theirs = "Ctrl+Alt+K";
  // The success row looks this service up in the app and asks it whether autostart is on, so it
  // has to be managed first.
  manage_autostart();
  const std::vector<Outcome> rows = {
      {"success",
       [&](SettingsTest&, AppSettings& n, auto&) {
         n.hotkey = theirs;
         n.start_with_windows = true;
         n.close_to_tray = false;
       },
       std::nullopt,
       "",
       Left::next,
       Left::next,
       {theirs}},
      {"validation refusal",
       [](SettingsTest&, AppSettings& n, auto&) { n.retry.connect_timeout_ms = 10; },
       ErrorKind::RequestValidationFailed,
       "connect timeout must be at least 8000ms",
       Left::current,
       std::nullopt,
       {}},
      {"retention refusal",
       [](SettingsTest&, AppSettings& n, auto&) { n.retention = "7d"; },
       ErrorKind::RequestValidationFailed,
       "retention changes require preview and confirmation",
       Left::current,
       std::nullopt,
       {}},
      {"hotkey refusal",
       [](SettingsTest&, AppSettings& n, auto&) { n.hotkey = "Ctrl+Nonsense"; },
       ErrorKind::HotkeyFailed,
       "",
       Left::current,
       std::nullopt,
       {}},
      {"save of the record fails",
       [](SettingsTest&, AppSettings&, murmia::testing::FaultFsScope& fs) {
         // A save writes settings.json.tmp and renames it over the real file, so a failed rename
         // leaves the old file whole. Unlike the refusals above, this failure still sends events,
         // and they carry the record that stayed in force.
         fs->add_rule({.op = platform::FsOp::rename, .path_glob = "*settings.json.tmp", .text = "disk gone"});
       },
       ErrorKind::StorageFailed,
       "",
       Left::current,
       Left::current,
       {}},
      {"client build fails, rollback complete",
       [this](SettingsTest&, AppSettings& n, auto&) {
         // 9000 passes the check for at least 8000 ms, so the update gets as far as building a new
         // client, and that is the step that fails.
         n.retry.connect_timeout_ms = 9000;
         this->ctx->http_client().fail_builds_for_test("no TLS here");
       },
       ErrorKind::ConnectionFailed,
       "no TLS here",
       Left::restored,
       Left::restored,
       {}},
      {"shortcut owner stops, rollback complete",
       [&](SettingsTest&, AppSettings& n, auto&) {
         n.hotkey = theirs;
         // One failure stops the new hotkey only. The rollback's call with the old one succeeds,
         // which gives the two entries expected below.
         this->shortcut_failures = 1;
       },
       ErrorKind::HotkeyFailed,
       "shortcut owner stopped",
       Left::restored,
       Left::restored,
       {theirs, "Ctrl+Shift+Space"}},
      {"autostart fails, rollback complete",
       [this](SettingsTest&, AppSettings& n, auto&) {
         // The hotkey does not change in this row, so the shortcut hook is called neither on the
         // way in nor during the rollback.
         n.start_with_windows = true;
         platform::probes::Registry::fail_call("set", {}, 5);
       },
       ErrorKind::StorageFailed,
       "",
       Left::restored,
       Left::restored,
       {}},
      {"shortcut owner stops, and again for the rollback",
       [&](SettingsTest&, AppSettings& n, auto&) {
         n.hotkey = theirs;
         // The second failure hits the rollback's own registration. The old record is saved by
         // then, so file and events show it as restored, but the error becomes StorageFailed and
         // its detail joins the rollback's failure with the original one.
         this->shortcut_failures = 2;
       },
       ErrorKind::StorageFailed,
       "Settings were restored, but runtime rollback failed: Hotkey registration failed: shortcut owner stopped; "
       "original error: Hotkey registration failed: shortcut owner stopped",
       Left::restored,
       Left::restored,
       {theirs, "Ctrl+Shift+Space"}},
      {"shortcut refused, saving the rollback fails",
       [&](SettingsTest&, AppSettings& n, murmia::testing::FaultFsScope& fs) {
         n.hotkey = theirs;
         this->shortcut_failures = 1;
         // The first rename is the commit and goes through; the second is the rollback's save and
         // fails. The new record then stays in the file, the copy and the events although the
         // answer is an error, and the old hotkey is not registered again because the save comes
         // before the runtime.
         fs->add_rule({.op = platform::FsOp::rename, .path_glob = "*settings.json.tmp", .nth = 2, .text = "disk gone"});
       },
       ErrorKind::StorageFailed,
       "",
       Left::next,
       Left::next,
       {theirs}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world for each row: settings of writeSeq 4 on disk and in the context.
    AppSettings current = settings::default_app_settings();
    // Starting from 4 keeps the three records apart by number: 4 is current, 5 is committed and 6
    // is restored.
    current.write_seq = 4;
    // Saved before the fault scope exists, so that this rename neither fails nor counts towards
    // nth.
    ASSERT_TRUE(settings::save_settings_file(current, ctx->settings_path));
    *ctx->settings().lock() = current;
    // Takes back the failure that the client row leaves switched on; otherwise a later row that
    // builds a client would fail there as well.
    ctx->http_client().fail_builds_for_test(std::nullopt);
    // Clears both the scripted failure and the autostart value that the success row writes.
    platform::probes::Registry::reset();
    registered.clear();
    shortcut_failures = 0;
    events->clear();
    const std::string before = file_text();
    const std::size_t closes_before = session::testing::journal_count("close_policy_changed");

    AppSettings next = current;
    // Every row changes at least the theme, so a committed record always differs from the current
    // one in content and not just in number.
    next.theme = "light";
    next.write_seq = 0;
    std::optional<murmia::testing::FaultFsScope> fs{std::in_place};
    // Runs after the theme and the number are set, so a row adds its own change on top of them.
    row.arrange(*this, next, *fs);
    auto answer = session::apply_settings_update(app, *ctx, next, false);
    // Ends the faults before the checks below read the file.
    fs.reset();

    AppSettings committed = next;
    committed.write_seq = 5;
    AppSettings restored = current;
    // The rollback is a write of its own: the content goes back to the old record but the number
    // moves on, from 4 through 5 to 6.
    restored.write_seq = 6;
    auto expected = [&](Left left) {
      switch (left) {
        case Left::current:
          return current;
        case Left::next:
          return committed;
        default:
          return restored;
      }
    };

    if (row.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), *row.error);
      if (!row.detail.empty()) {
        EXPECT_EQ(answer.error().detail(), row.detail);
      }
    } else {
      ASSERT_TRUE(answer.has_value()) << format_app_error_debug(answer.error());
      EXPECT_EQ(settings::serialize_app_settings(*answer), settings::serialize_app_settings(committed));
    }
    const AppSettings left = expected(row.file);
    // A refused or failed save must leave the very text that was there, so it is compared with
    // what was read before the call.
    if (row.file == Left::current) {
      EXPECT_EQ(file_text(), before);
    } else {
      EXPECT_EQ(file_text(), settings::serialize_app_settings_pretty(left));
    }
    EXPECT_EQ(settings::serialize_app_settings(ctx->settings().get()), settings::serialize_app_settings(left));
    EXPECT_EQ(registered, row.shortcuts);
    if (row.events) {
      const std::string payload = settings::serialize_app_settings(expected(*row.events));
      // Fixes the number, the order and the content of the events: main first, then overlay, both
      // with the same payload. After a rollback that is the restored record with number 6.
      EXPECT_EQ(changed(), (std::vector<platform::probes::EventLog::Entry>{{"main", "settings://changed", payload},
                                                                        {"overlay", "settings://changed", payload}}));
    } else {
      EXPECT_TRUE(changed().empty());
    }
    // The tray and the log filter follow only a success (neither changed here).
    EXPECT_EQ(tray_updates, 0);
    EXPECT_TRUE(log_filters.empty());
    if (std::string(row.name) == "success") {
      // The success row is the one that turns closeToTray off, and it adds one journal entry.
      EXPECT_EQ(session::testing::journal_count("close_policy_changed"), closes_before + 1);
      auto autostart = app.try_state<platform::Autostart>();
      ASSERT_TRUE(autostart);
      EXPECT_EQ(autostart->is_enabled().value_or(false), true);
    }
  }
}

TEST_F(SettingsTransactionTest, StaleWritesAnswerTheRecordInForceAndOthersCommitInOrder) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* name;
    std::uint64_t current;
    std::uint64_t submitted;
    std::optional<std::uint64_t> committed;  // none: stale
  };
  // A number other than 0 must be above the one in force: against 7, both 5 and 7 are stale, while
  // 20 is kept as it is, gap included. 0 means unnumbered and takes the next number, 7 + 1 = 8. At
  // the maximum it stays there and does not wrap round to 0.
  const Row rows[] = {
      {"older", 7, 5, std::nullopt}, {"same", 7, 7, std::nullopt},    {"unnumbered", 7, 0, 8},
      {"newer", 7, 20, 20},          {"at the maximum", max, 0, max},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppSettings current = settings::default_app_settings();
    current.write_seq = row.current;
    ASSERT_TRUE(settings::save_settings_file(current, ctx->settings_path));
    *ctx->settings().lock() = current;
    events->clear();
    const std::string before = file_text();

    AppSettings next = current;
    next.theme = "light";
    next.write_seq = row.submitted;
    auto answer = session::apply_settings_update(app, *ctx, next, false);
    // A stale write is no error. It succeeds with the record in force, and its light theme is
    // dropped without a save or an event.
    ASSERT_TRUE(answer.has_value());
    if (!row.committed) {
      EXPECT_EQ(settings::serialize_app_settings(*answer), settings::serialize_app_settings(current));
      EXPECT_EQ(file_text(), before);
      EXPECT_TRUE(changed().empty());
    } else {
      EXPECT_EQ(answer->write_seq, *row.committed);
      EXPECT_EQ(ctx->settings().get().write_seq, *row.committed);
      EXPECT_EQ(changed().size(), 2u);
    }
  }
}

// A failed shortcut makes two writes, the commit and the rollback, and each would raise the
// number. At the maximum both leave it where it is, and the old hotkey still comes back.
TEST_F(SettingsTransactionTest, RollbackAtTheLargestWriteSeqKeepsIt) {
  AppSettings current = settings::default_app_settings();
  current.write_seq = std::numeric_limits<std::uint64_t>::max();
  *ctx->settings().lock() = current;
  AppSettings next = current;
  next.write_seq = 0;
  next.hotkey = "Ctrl+Alt+K";
  shortcut_failures = 1;
  auto answer = session::apply_settings_update(app, *ctx, next, false);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(ctx->settings().get().write_seq, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ctx->settings().get().hotkey, current.hotkey);
}

TEST_F(SettingsTransactionTest, ProgramOwnedFieldsAndAnUnchangedBadHotkeyAndTheRetentionSwitch) {
  AppSettings current = settings::default_app_settings();
  current.hotkey = "Ctrl+Nonsense";  // stored by an older version
  current.first_run_complete = true;
  current.retention_policy_confirmed = false;
  *ctx->settings().lock() = current;

  // The copy keeps the unusable hotkey and flips both fields that a page may send but not decide.
  AppSettings next = current;
  next.first_run_complete = false;
  next.retention_policy_confirmed = true;
  next.theme = "light";
  auto saved = session::apply_settings_update(app, *ctx, next, false);
  ASSERT_TRUE(saved.has_value()) << format_app_error_debug(saved.error());
  // Both flags keep the values they had in force, whatever was submitted, while the save itself
  // succeeds.
  EXPECT_TRUE(saved->first_run_complete);
  EXPECT_FALSE(saved->retention_policy_confirmed);
  // A hotkey that did not change is neither checked nor registered, so an unusable one does not
  // block a change of theme.
  EXPECT_TRUE(registered.empty());

  next = *saved;
  // The saved record carries the number now in force, which would be stale if sent back.
  next.write_seq = 0;
  next.retention = "7d";
  // The last argument allows a change of retention. With false, the same kind of change is refused
  // in the table above.
  auto allowed = session::apply_settings_update(app, *ctx, next, true);
  ASSERT_TRUE(allowed.has_value()) << format_app_error_debug(allowed.error());
  EXPECT_EQ(ctx->settings().get().retention, "7d");
}

TEST_F(SettingsTransactionTest, OnlyAConnectTimeoutChangeRebuildsTheClient) {
  // Builds are counted from here because the fixture has already built a client during set-up.
  const std::uint64_t builds = ctx->http_client().builds();
  AppSettings next = in_force();
  next.theme = "light";
  next.ui_language = "ru";
  next.debug_logging = true;
  next.close_to_tray = false;
  ASSERT_TRUE(session::apply_settings_update(app, *ctx, next, false));
  EXPECT_EQ(ctx->http_client().builds(), builds);
  // The tray's failure is dropped; the log filter takes the new value.
  EXPECT_EQ(tray_updates, 1);
  EXPECT_EQ(log_filters, std::vector<bool>{true});

  next = in_force();
  // The first update moved the number in force to 1, so the copy needs 0 again to count as a new
  // change.
  next.write_seq = 0;
  next.retry.connect_timeout_ms = 12000;
  ASSERT_TRUE(session::apply_settings_update(app, *ctx, next, false));
  // The new timeout causes exactly one build, and the client is replaced within the update itself.
  EXPECT_EQ(ctx->http_client().builds(), builds + 1);
}

}  // namespace
}  // namespace murmia::commands::testing
