// A shell of the tests: a data folder with a real history file, the shared context (registered only when a test
// says so, as set-up would), the framework's two windows, the dispatcher with a recording opener and a runtime of
// its own, and calls made as a page makes them (the access check first).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/session/app_context.h"
#include "commands/dispatcher.h"
#include "history/history_store.h"
#include "platform/app.h"
#include "platform/main_loop.h"
#include "platform/runtime.h"
#include "platform/testing/credential_probe.h"
#include "platform/testing/event_probe.h"
#include "platform/testing/invoke_probe.h"
#include "platform/testing/opener_probe.h"
#include "platform/webview_window.h"
#include "settings_model/app_settings.h"
#include "support/temp_dir.h"
#include "ui_config/command_access.h"

namespace murmia::commands::testing {

// The refusal a command answers when its arguments lack `key`.
inline std::string missing(std::string_view command, std::string_view key) {
  return nlohmann::json(
             fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key, command))
      .dump();
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    platform::set_lock_order_checks(true);
    // A store of the test's own: a key the machine's store holds (a keyring, the Credential Manager of a Wine
    // prefix that the program's own tests stored one in) never reaches a command, nor the provider through it.
    platform::probes::install_credentials(credentials);
    std::filesystem::create_directories(dir.path() / "audio");
    events = platform::probes::EventLog::attach(app);
    handler = make_invoke_handler({app, &runtime, opener});
  }
  ~CommandsTest() override {
    runtime.drain();
    platform::probes::install_credentials(nullptr);
    platform::set_lock_order_checks(false);
  }

  // What set-up does: the context exists and is registered.
  void set_up(bool settings_recovered = false) {
    auto store = history::open_history_database(dir.path() / "history.sqlite");
    ASSERT_TRUE(store.has_value());
    ctx = std::make_shared<session::AppContext>(session::AppContextInit{dir.path(), settings::default_app_settings(),
                                                                        settings_recovered, std::move(*store), 0});
    app.manage(ctx);
  }

  static platform::probes::InvokeAccess page_access() {
    static const auto table = ui_config::resolve_access_table(ui_config::window_capabilities());
    return {[](std::string_view command, std::string_view label) {
              return ui_config::check_command_access(table, command, label, label, ui_config::PageOrigin::local())
                  .has_value();
            },
            [](std::string_view command) { return ui_config::refusal_text(command); }};
  }

  platform::probes::PendingAnswer start(std::string command, std::string args = "{}", std::string label = "main",
                                     bool bytes = false) {
    return platform::probes::invoke(handler, page_access(),
                                 {std::move(label), std::move(command), std::move(args), bytes});
  }
  // A call answered before the handler returned.
  platform::IpcAnswer call(std::string command, std::string args = "{}", std::string label = "main",
                           bool bytes = false) {
    auto pending = start(std::move(command), std::move(args), std::move(label), bytes);
    EXPECT_TRUE(pending.ready());
    auto answer = pending.wait(std::chrono::milliseconds(0));
    return answer.value_or(platform::IpcAnswer{0, "", "no answer"});
  }

  history::HistoryRecording insert_row(std::string id, std::chrono::system_clock::time_point at) {
    history::HistoryRecording row;
    row.id = std::move(id);
    row.created_at = row.updated_at = at;
    row.provider = "openrouter";
    row.model = "m";
    auto h = ctx->history().lock();
    EXPECT_TRUE(history::insert_recording(*h, row).has_value());
    return row;
  }

  murmia::testing::TempDir dir{"murmia-commands"};
  platform::MainLoop loop;
  platform::AppHandle app = platform::AppHandle::create(loop);
  std::shared_ptr<session::AppContext> ctx;
  std::shared_ptr<platform::probes::EventLog> events;
  std::shared_ptr<platform::probes::Credentials> credentials = std::make_shared<platform::probes::Credentials>();
  std::shared_ptr<platform::probes::Opener> opener = std::make_shared<platform::probes::Opener>();
  platform::Runtime runtime{4, 4};
  platform::InvokeHandler handler;
};

}  // namespace murmia::commands::testing
