// The dispatcher over HTTP, as the pages reach it through the page host: the same argument readers and answers
// as a page call.
#include <future>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/commands_fixture.h"
#include "platform/page_host.h"
#include "platform/testing/hang_guard.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"

namespace murmia::commands::testing {
namespace {

// Starts a real page host on the loopback address with the fixture's handler behind it, posts
// three calls and compares the answers with exact text. The window's address gives the path prefix
// of the calls, and the host's port gives both the connection and the Origin header. The test
// thread also plays the main loop, so the client runs on another thread while this one pumps.
TEST_F(CommandsTest, RowsOverHttpThroughThePageHost) {
  set_up();
  ui_config::PageServingOptions serving;
  serving.invoke_handler = handler;
  auto context =
      std::make_shared<const ui_config::StartupContext>(ui_config::build_startup_context(ui_config::embedded_assets()));
  auto host = platform::PageHost::start(ui_config::page_host_options(context, std::move(serving)));
  ASSERT_TRUE(host) << host.error();
  const std::string url = (*host)->add_window("main", "index.html");
  // Keeps the part from /w/ through the last slash, so that ipc/ and a command name can follow.
  // The second argument of substr is a length, hence the subtraction.
  const std::string prefix = url.substr(url.find("/w/"), url.rfind('/') + 1 - url.find("/w/"));
  const std::string origin = fmt::format("http://127.0.0.1:{}", (*host)->port());

  auto post = [&](const std::string& command, const std::string& body) {
    // A blocking Post on this thread would wait for an answer that only this thread's pumping can
    // bring.
    auto response = std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", (*host)->port());
      return client.Post((prefix + "ipc/" + command).c_str(), httplib::Headers{{"Origin", origin}}, body,
                         "application/json");
    });
    // The host posts each call to the main loop; this thread is it.
    platform::MainLoop::instance().pump_until(
        [&] { return response.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
        platform::sys_clock().now() + platform::probes::hang_guard);
    return response.get();
  };

  auto missing_id = post("delete_history_item", "{}");
  ASSERT_TRUE(missing_id);
  EXPECT_EQ(missing_id->status, 400);
  EXPECT_EQ(missing_id->body, missing("delete_history_item", "id"));

  // The unknown key is ignored and a negative limit is accepted.
  auto page = post("list_history_summaries", R"({"limit":-1,"unknown":true})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, R"({"items":[],"nextCursor":null,"total":0,"hasMore":false})");

  auto timeline = post("overlay_timeline", "");
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->body, R"({"hotkeyMs":null,"windowCreatedMs":null,"reactMountedMs":null,"firstFrameMs":null})");
  (*host)->stop();
}

}  // namespace
}  // namespace murmia::commands::testing
