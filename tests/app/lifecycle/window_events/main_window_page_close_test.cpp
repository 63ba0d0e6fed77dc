// A page's close request over the page host, from an HTTP client as the page's own: it travels the path of the
// window's close message.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/lifecycle/lifecycle_journal.h"
#include "main_window_hook_fixture.h"
#include "platform/page_host.h"
#include "platform/testing/window_probe.h"

namespace murmia::lifecycle {
namespace {

using namespace std::chrono_literals;
using platform::probes::Windows;
using testing::journal_events;
using testing::journal_events_since;
using testing::MainWindowHookTest;
using testing::message_record;

// Asks for the close over HTTP and expects the same four records as a close message posted to the
// window. The hook and the tray setting thus apply to both ways of closing.
TEST_F(MainWindowHookTest, APagesCloseTravelsTheSamePath) {
  set_close_to_tray(true);
  const auto handle = install();

  // The least a host needs for this test: one page for any path, access granted to any request,
  // and windows looked up by label.
  platform::PageHostOptions o;
  o.asset_lookup = [](std::string_view) -> std::optional<std::string> { return "<html><head></head></html>"; };
  o.check_access = [](std::string_view, std::string_view) { return true; };
  o.refusal_text = [](std::string_view c) { return std::string(c); };
  // Takes on no command. The window commands below are answered all the same, so they do not
  // depend on this handler.
  o.invoke_handler = [](platform::Invoke&) { return false; };
  o.window_of = [app = app](std::string_view label) { return app.window(label); };
  auto host = platform::PageHost::start(std::move(o));
  ASSERT_TRUE(host) << host.error();
  const std::string url = (*host)->add_window("main", "index.html");
  // Cuts the window's own path out of the page address, from /w/ up to and including the last
  // slash. A path of /w/abc/index.html would give /w/abc/, to which the command names are added.
  const std::string prefix = url.substr(url.find("/w/"), url.rfind('/') + 1 - url.find("/w/"));
  const auto mark = journal_events().size();

  httplib::Client client("127.0.0.1", (*host)->port());
  const std::string origin = fmt::format("http://127.0.0.1:{}", (*host)->port());
  // The loop is not running while this call blocks, so the answer cannot wait for the window to be
  // closed.
  auto answer = client.Post(prefix + "ipc/plugin:window|close", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  // The close itself is done by the loop on this thread, after the answer, so the test runs the
  // loop until the window is hidden.
  ASSERT_TRUE(loop.pump_until([&] { return !Windows::state(handle).visible; }, platform::sys_clock().now() + 5s));

  EXPECT_EQ(journal_events_since(mark), (std::vector<std::string>{
                                            message_record("close", 0, true, false),
                                            R"({"name":"main_window_close_decision","close_to_tray":true})",
                                            R"({"name":"main_window_hidden"})",
                                            R"({"name":"main_window_hide_result","hidden":true,"taskbar_hidden":true})",
                                        }));
  EXPECT_TRUE(platform::is_window(handle));

  // The title bar's maximize state is the window's own.
  auto toggled =
      client.Post(prefix + "ipc/plugin:window|toggle_maximize", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(toggled);
  // Read without running the loop again: the change is there by the time the answer arrives.
  EXPECT_TRUE(Windows::state(handle).maximized);
  auto asked = client.Post(prefix + "ipc/plugin:window|is_maximized", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(asked);
  // The answer is JSON, so the state comes back as the bare word true.
  EXPECT_EQ(asked->body, "true");
  (*host)->stop();
}

}  // namespace
}  // namespace murmia::lifecycle
