// The test switch's control endpoint of the running program: what it answers, what it refuses, and that without
// the switch it is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell_process.h"

namespace {

namespace fs = std::filesystem;
using murmia::testing::Child;
using murmia::testing::read_file;
using murmia::testing::ShellProcess;
using murmia::testing::write_file;

TEST_F(ShellProcess, TrayQuitThroughTheControlEndpointIsTheCoordinatedExit) {
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));
  const int port = port_of(url);
  auto foreign = control(port, "tray", "{}", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto tray = control(port, "tray", "{}");
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->status, 200) << tray->body;
  auto view = nlohmann::json::parse(tray->body);
  EXPECT_EQ(view["tooltip"], "Murmia");
  EXPECT_EQ(view["items"].size(), 2u);
  auto chosen = control(port, "tray/choose", R"({"item":"quit"})");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->body, "true");
  EXPECT_EQ(wait_for(run), 0);
  auto names = journal();
  auto intent = std::find(names.begin(), names.end(), "exit_intent");
  ASSERT_NE(intent, names.end());
  auto ready = std::find(intent, names.end(), "shutdown_cleanup_ready");
  ASSERT_NE(ready, names.end());
  EXPECT_NE(std::find(ready, names.end(), "exit_requested"), names.end());
  EXPECT_EQ(names.back(), "exit_complete");
}

// The desktop's question before a log-off or a shut-down: answered yes at once, and the program ends in order as it
// does from its tray, with the journal's clean exit last.
TEST_F(ShellProcess, TheEndOfTheSessionIsTheCoordinatedExit) {
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));
  auto asked = control(port_of(url), "session/query_end", "{}");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->status, 200) << asked->body;
  EXPECT_EQ(asked->body, "true");
  EXPECT_EQ(wait_for(run), 0);
  auto names = journal();
  auto requested = std::find(names.begin(), names.end(), "exit_requested");
  ASSERT_NE(requested, names.end());
  EXPECT_EQ(*(requested + 1), "exit_deferred");
  auto started = std::find(requested, names.end(), "shutdown_started");
  ASSERT_NE(started, names.end());
  EXPECT_NE(std::find(started, names.end(), "shutdown_cleanup_ready"), names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "exit_complete"), 1);
  EXPECT_EQ(names.back(), "exit_complete");
}

TEST_F(ShellProcess, TheClipboardAndElevationControlsTakeOnlyBoundedCheckedInput) {
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));
  const int port = port_of(url);
  const std::string at_limit(2 * 65536, 'a');
  const std::string past_limit = at_limit + "aa";
  auto formats = [](int count) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"format", 0xC000 + i}, {"data", "00"}});
    return nlohmann::json{{"formats", list}}.dump();
  };
  // The clipboard's formats as the copies put them there: Windows adds the text formats it derives from
  // CF_UNICODETEXT (CF_TEXT, CF_OEMTEXT and CF_LOCALE), which no copy here puts there itself.
  auto own_formats = [&] {
    auto read = control(port, "clipboard/formats", "{}");
    EXPECT_TRUE(read);
    nlohmann::json listed = read ? nlohmann::json::parse(read->body, nullptr, false) : nlohmann::json::array();
    EXPECT_TRUE(listed.is_array()) << (read ? read->body.substr(0, 80) : "");
    if (!listed.is_array()) return nlohmann::json::array();
    nlohmann::json own = nlohmann::json::array();
    for (const auto& f : listed) {
      const auto id = f.value("format", 0);
      if (id != 1 && id != 7 && id != 16) own.push_back(f);
    }
    return own;
  };
  // What the clipboard holds while the refused copies are tried.
  const std::string text = "480069000000";  // "Hi" in UTF-16LE with its zero unit
  const nlohmann::json held = nlohmann::json::array({{{"format", 13}, {"data", text}}});
  auto holding = control(port, "clipboard/copy", nlohmann::json{{"formats", held}}.dump());
  ASSERT_TRUE(holding);
  ASSERT_EQ(holding->body, "true");
  ASSERT_EQ(own_formats(), held);
  struct Case {
    const char* path;
    std::string body;
  };
  const std::vector<Case> refused = {
      {"clipboard/copy", "{}"},
      {"clipboard/copy", R"({"formats":[]})"},
      {"clipboard/copy", R"({"formats":{"format":13,"data":""}})"},
      {"clipboard/copy", formats(17)},
      {"clipboard/copy", R"({"formats":[13]})"},
      {"clipboard/copy", R"({"formats":[{"format":0,"data":""}]})"},
      {"clipboard/copy", R"({"formats":[{"format":65536,"data":""}]})"},
      {"clipboard/copy", R"({"formats":[{"format":-13,"data":""}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13.5,"data":""}]})"},
      {"clipboard/copy", R"({"formats":[{"format":"13","data":""}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13,"data":"abc"}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13,"data":"zz"}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13,"data":[0]}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13,"data":")" + past_limit + R"("}]})"},
      {"clipboard/copy", R"({"formats":[{"format":13,"data":"00"},{"format":13,"data":"0000"}]})"},
      {"window/elevated", R"({"window":"desktop","elevated":true})"},
      {"window/elevated", R"({"window":42,"elevated":true})"},
      {"window/elevated", R"({"elevated":true})"},
      {"window/elevated", R"({"window":"editor"})"},
      {"window/elevated", R"({"window":"editor","elevated":"yes"})"},
  };
  for (const auto& c : refused) {
    auto answer = control(port, c.path, c.body);
    ASSERT_TRUE(answer) << c.path << " " << c.body.substr(0, 80);
    EXPECT_NE(answer->status, 200) << c.path << " " << c.body.substr(0, 80);
    EXPECT_LT(answer->body.size(), 120u) << "the refusal echoes nothing: " << answer->body.substr(0, 80);
  }
  // Nothing refused reached the clipboard, nor took away what it held.
  EXPECT_EQ(own_formats(), held);

  // At the limits: the formats come back as they went, in the order of their ids, and replace what was there.
  auto first = control(port, "clipboard/copy", formats(16));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "true");
  const nlohmann::json wanted =
      nlohmann::json::array({{{"format", 13}, {"data", text}}, {{"format", 0xC1F0}, {"data", at_limit}}});
  auto copied = control(port, "clipboard/copy", nlohmann::json{{"formats", {wanted[1], wanted[0]}}}.dump());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->body, "true") << copied->body.substr(0, 80);
  EXPECT_EQ(own_formats(), wanted);
  auto as_text = control(port, "clipboard", "{}");
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_text->body, "\"Hi\"");
  EXPECT_EQ(end_in_order(run), 0);
}

// Either window's process, run as administrator or not, as if it had been started that way.
TEST_F(ShellProcess, TheElevationControlTakesEitherWindowEitherWay) {
  Child run = start({"--autostart"});
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(journal_has("ready"));
  const int port = port_of(url);
  for (const char* window : {"editor", "other"}) {
    for (const char* elevated : {"true", "false"}) {
      auto answer = control(port, "window/elevated",
                            std::string(R"({"window":")") + window + R"(","elevated":)" + elevated + "}");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "true") << window << " " << elevated;
    }
  }
  EXPECT_EQ(end_in_order(run), 0);
}

TEST_F(ShellProcess, WithoutTheTestSwitchTheControlPathIsNotFound) {
  // Without the switch no update host of the test's own can be named, so the program looks for none.
  fs::create_directories(dir_ / "appdata" / "Murmia");
  write_file(dir_ / "appdata" / "Murmia" / "settings.json", R"({"autoUpdateEnabled":false})");
  Child run = start({"--autostart"}, false);
  const std::string url = main_url(run);
  ASSERT_FALSE(url.empty());
  auto answer = control(port_of(url), "tray", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(end_in_order(run), 0);
  EXPECT_EQ(read_file(run.err).find("control endpoint"), std::string::npos);
}

}  // namespace
