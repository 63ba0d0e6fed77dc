// The page host over real loopback HTTP: serving fallbacks, the policy per response, and the refusals.
#include "platform/page_host.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "platform/main_loop.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

// The overlay page has no title and the main page has no style tag, so a marker taken from one
// shows which page was served. The transparent comparator std::less<> lets find take a string_view
// without building a string.
const std::map<std::string, std::string, std::less<>> pages = {
    {"/index.html", "<!doctype html><html><head><title>Main</title></head><body></body></html>"},
    {"/overlay.html",
     "<html><head><style nonce=\"__MURMIA_STYLE_NONCE__\">body{}</style>"
     "<script nonce=\"__MURMIA_SCRIPT_NONCE__\">1</script></head></html>"},
    {"/assets/app.js", "export {}"},
};

// Every test gets its own temporary folder and a host already listening on loopback, with two
// windows registered, so requests go through real HTTP and no test sees another's launch tokens or
// files.
class PageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "Murmia/audio/sub");
    // Sixteen bytes with "0123" at offsets 4 to 7, which the range request later asks for.
    murmia::testing::write_file(dir.path() / "Murmia/audio/take.wav", "RIFF0123WAVEdata");
    murmia::testing::write_file(dir.path() / "secret.txt", "secret");
    // The link sits inside the permitted folder but its target does not, so a check on the spelled
    // path alone would let it through.
    std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "Murmia/audio/link.wav");

    PageHostOptions o;
    o.asset_lookup = [](std::string_view path) -> std::optional<std::string> {
      auto it = pages.find(path);
      if (it == pages.end()) return std::nullopt;
      return it->second;
    };
    o.script_hashes = {"'sha256-AAAA'"};
    o.csp = {{"default-src", {"'self'"}},
             {"script-src", {"'self'"}},
             {"style-src", {"'self'", "'unsafe-inline'"}},
             {"connect-src", {"ipc:", "http://ipc.localhost", "https://ipc.localhost"}}};
    o.asset_scope = {(dir.path() / "Murmia/audio").string() + "/**"};
    o.startup_scripts = {"var started = 1;"};
    o.package_version = "0.5.2";
    // main_only is admitted for the window "main" alone, which lets a test tell a refusal by label
    // from a command that is admitted but has no handler.
    o.check_access = [](std::string_view command, std::string_view label) {
      return command == "plugin:app|version" || command == "echo" || command == "drop" ||
             (command == "main_only" && label == "main");
    };
    o.refusal_text = [](std::string_view c) { return fmt::format("Command {} not allowed by ACL", c); };
    // Returning true claims the call, even if it is never answered. Returning false leaves it to
    // the host, which answers plugin:app|version from package_version and reports main_only as not
    // found.
    o.invoke_handler = [](Invoke& call) {
      if (call.command == "echo") {
        call.resolver.resolve(fmt::format("{{\"window\":\"{}\",\"args\":{}}}", call.window_label, call.args));
        // Answers a second time on purpose: the caller must still receive the first answer only.
        call.resolver.resolve("\"second answer\"");
        return true;
      }
      if (call.command == "drop") return true;  // the resolver goes away unanswered
      return false;
    };
    // Small enough that the 2048-byte body in the refusal test exceeds it and gets 413.
    o.max_body_bytes = 1024;
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests can use host
    // without checking it for null.
    auto started = PageHost::start(std::move(o));
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    main_prefix = prefix_of(host->add_window("main", "index.html"));
    overlay_prefix = prefix_of(host->add_window("overlay", "overlay.html"));
    origin = fmt::format("http://127.0.0.1:{}", host->port());
  }

  static std::string prefix_of(const std::string& url) {
    auto w = url.find("/w/");
    return url.substr(w, url.find('/', w + 3) + 1 - w);
  }

  // Uses a new client for each request, and httplib does not follow redirects unless told to, so a
  // 303 comes back as it was sent. The result is empty if the connection failed, which is why
  // callers assert it before reading a status.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", host->port());
    return c.Get(path.c_str(), headers);
  }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers) {
    httplib::Client c("127.0.0.1", host->port());
    return c.Post(path.c_str(), headers, body, "application/json");
  }

  // Declared before host so that it is destroyed after it: members go in reverse order, and the
  // host stops before its files are removed.
  murmia::testing::TempDir dir;
  std::unique_ptr<PageHost> host;
  // Both prefixes begin and end with a slash, so a relative path can be appended directly. The
  // origin has no trailing slash, as in an Origin header.
  std::string main_prefix, overlay_prefix, origin;
};

TEST_F(PageHostTest, ServesPagesWithFallbacksAndTheBridgeFirst) {
  struct Case {
    std::string_view path, served_marker, type;
  };
  // Paths are relative to the window's prefix. An unknown one, even with a file extension such as
  // .png, gets the window's page with status 200 and an HTML type rather than a 404.
  const Case cases[] = {
      {"", "<title>Main</title>", "text/html"},
      {"history", "<title>Main</title>", "text/html"},
      {"index.html?section=audio", "<title>Main</title>", "text/html"},
      {"overlay", "__murmia/bridge.js", "text/html"},
      {"assets/app.js", "export {}", "text/javascript"},
      {"missing/deep.png", "<title>Main</title>", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(main_prefix + std::string(c.path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(c.served_marker), std::string::npos) << res->body;
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.type));
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  auto page = get(main_prefix + "index.html");
  // The base element makes the page's relative addresses resolve below the secret prefix. The
  // bridge must come straight after it, ahead of the page's own scripts, so that they find it
  // already loaded.
  EXPECT_NE(page->body.find("<head><base href=\"" + main_prefix + "\"><script src=\"./__murmia/bridge.js\">"),
            std::string::npos);
  auto bridge = get(main_prefix + "__murmia/bridge.js");
  // Startup scripts are put in front of the bridge code within the same response.
  EXPECT_TRUE(bridge->body.starts_with("var started = 1;\n"));
  EXPECT_NE(bridge->body.find("__MURMIA_BRIDGE__"), std::string::npos);
}

// Each window's folder, and each of its paths that names nothing, is that window's own page: the overlay's address
// never shows the main page under the overlay's rights.
TEST_F(PageHostTest, AWindowsFolderAndFallbackAreItsOwnPage) {
  struct Case {
    std::string prefix, path;
    std::string_view served_marker;
  };
  // The same kinds of path are asked under both prefixes, so the only thing that can select the
  // page is the window the secret belongs to.
  const Case cases[] = {
      {main_prefix, "", "<title>Main</title>"},
      {main_prefix, "settings/audio", "<title>Main</title>"},
      {overlay_prefix, "", "<style nonce="},
      {overlay_prefix, "history", "<style nonce="},
      {overlay_prefix, "overlay.html", "<style nonce="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + c.path);
    auto res = get(c.prefix + c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(c.served_marker), std::string::npos) << res->body;
  }
  const std::string folder = *host->window_url("overlay");
  EXPECT_TRUE(folder.ends_with(overlay_prefix)) << folder;
  EXPECT_EQ(get(overlay_prefix)->body.find("<title>Main</title>"), std::string::npos);
  // The page's policy is the overlay page's own, with the nonces it carries.
  EXPECT_NE(get(overlay_prefix)->get_header_value("Content-Security-Policy").find("nonce-"), std::string::npos);
}

TEST_F(PageHostTest, ALaunchAddressLeadsToItsWindowOnceAndIsRefusedAfter) {
  // No window with this label was added, so there is no address to hand out.
  EXPECT_FALSE(host->launch_url("settings"));
  const std::string main_launch = *host->launch_url("main");
  const std::string overlay_launch = *host->launch_url("overlay");
  ASSERT_TRUE(main_launch.starts_with(origin + "/launch/")) << main_launch;
  // The address names no window secret.
  EXPECT_EQ(main_launch.find(main_prefix.substr(3, main_prefix.size() - 4)), std::string::npos);
  // Cutting by the origin's length is correct only because the assertion above has shown that the
  // address starts with it.
  const std::string main_path = main_launch.substr(origin.size());
  const std::string overlay_path = overlay_launch.substr(origin.size());

  auto first = get(main_path);
  ASSERT_TRUE(first);
  // 303 tells the browser to fetch the target with GET, and no-store keeps the one-time redirect
  // out of caches.
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), main_prefix);
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  // Followed as a browser follows it, the redirect reaches the page.
  EXPECT_NE(get(first->get_header_value("Location"))->body.find("<title>Main</title>"), std::string::npos);
  // A spent token, an altered one, an empty one and a short one all get the same 403 and no
  // Location, so the answer does not tell them apart.
  for (const std::string& used : {main_path, main_path + "x", std::string("/launch/"), std::string("/launch/00")}) {
    SCOPED_TRACE(used);
    auto again = get(used);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403);
    EXPECT_TRUE(again->get_header_value("Location").empty());
  }
  // Another window's token is its own, unused by the first's.
  EXPECT_EQ(get(overlay_path)->get_header_value("Location"), overlay_prefix);
  EXPECT_EQ(get(overlay_path)->status, 403);
}

// Nine addresses are issued and none is used in between. The ninth pushes out the first, while the
// eight newer ones each still work once.
TEST_F(PageHostTest, OnlyTheNewestLaunchAddressesWait) {
  const std::string oldest = host->launch_url("main")->substr(origin.size());
  std::vector<std::string> newer;
  for (int i = 0; i < 8; ++i) newer.push_back(host->launch_url("main")->substr(origin.size()));
  EXPECT_EQ(get(oldest)->status, 403);
  for (const auto& path : newer) EXPECT_EQ(get(path)->status, 303) << path;
}

TEST_F(PageHostTest, AddsHashesAndFreshNoncesToThePolicy) {
  auto first = get(overlay_prefix + "overlay.html");
  auto second = get(overlay_prefix + "overlay.html");
  std::string csp = first->get_header_value("Content-Security-Policy");
  std::smatch style, script;
  ASSERT_TRUE(std::regex_search(first->body, style, std::regex("<style nonce=\"([A-Za-z0-9+/=]{24})\">")));
  ASSERT_TRUE(std::regex_search(first->body, script, std::regex("<script nonce=\"([A-Za-z0-9+/=]{24})\">")));
  // Compares the whole header, so order counts: configured sources first, then the hash, then the
  // nonce. Each nonce must equal the one in the matching tag of the same response, or the browser
  // would block that tag.
  EXPECT_EQ(csp, fmt::format("default-src 'self'; script-src 'self' 'sha256-AAAA' 'nonce-{}'; style-src 'self' "
                             "'unsafe-inline' 'nonce-{}'; connect-src ipc: {} https://ipc.localhost",
                             script[1].str(), style[1].str(), origin));
  // The same page asked twice must carry different policies, because a nonce is made for each
  // response.
  EXPECT_NE(csp, second->get_header_value("Content-Security-Policy"));
  EXPECT_EQ(first->body.find("__MURMIA_STYLE_NONCE__"), std::string::npos);
  // A page without placeholders gets only the hashes.
  EXPECT_EQ(get(main_prefix)->get_header_value("Content-Security-Policy").find("nonce-"), std::string::npos);
}

TEST_F(PageHostTest, RefusesForeignCallersAndOutOfScopeFiles) {
  httplib::Headers own{{"Origin", origin}};
  std::string wrong = "/w/" + std::string(64, '0') + "/";
  std::string audio = (dir.path() / "Murmia/audio").string();
  // Escapes every byte except letters, digits and dots, slashes included: "/a.b" becomes "%2Fa.b".
  // The whole file path is thus one URL segment, and ".." reaches the host instead of being
  // resolved as part of the URL. The unsigned char matters because isalnum is undefined for
  // negative values.
  auto asset = [&](const std::string& p) {
    std::string encoded;
    for (unsigned char ch : p)
      encoded += std::isalnum(ch) || ch == '.' ? std::string(1, char(ch)) : fmt::format("%{:02X}", ch);
    return main_prefix + "asset/" + encoded;
  };
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  // A page may be fetched without an Origin, but a command needs the host's own. For files, scope
  // is judged before existence: a missing file outside gets 403, the same as an existing one, and
  // only a missing file or a folder inside gets 404.
  const std::vector<Case> cases = {
      {"no secret", "GET", "/index.html", {}, "", 403},
      {"wrong secret", "GET", wrong + "index.html", {}, "", 403},
      {"short secret", "GET", main_prefix.substr(0, 20) + "/", {}, "", 403},
      {"foreign host", "GET", main_prefix, {{"Host", "evil.example"}}, "", 403},
      {"foreign origin on a page", "GET", main_prefix, {{"Origin", "http://evil.example"}}, "", 403},
      {"command without origin", "POST", main_prefix + "ipc/plugin:app|version", {}, "{}", 403},
      {"command from a foreign origin",
       "POST",
       main_prefix + "ipc/plugin:app|version",
       {{"Origin", "http://localhost:1"}},
       "{}",
       403},
      {"command with a wrong secret", "POST", wrong + "ipc/plugin:app|version", own, "{}", 403},
      {"oversized body", "POST", main_prefix + "ipc/echo", own, std::string(2048, ' '), 413},
      {"body that is not JSON", "POST", main_prefix + "ipc/plugin:app|version", own, "{", 400},
      {"own call", "POST", main_prefix + "ipc/plugin:app|version", own, "{}", 200},
      {"file in scope", "GET", asset(audio + "/take.wav"), {}, "", 200},
      {"traversal out of scope", "GET", asset(audio + "/../../secret.txt"), {}, "", 403},
      {"symbolic link out of scope", "GET", asset(audio + "/link.wav"), {}, "", 403},
      {"missing file out of scope", "GET", asset(dir.path().string() + "/nothing"), {}, "", 403},
      {"missing file in scope", "GET", asset(audio + "/gone.wav"), {}, "", 404},
      {"folder in scope", "GET", asset(audio + "/sub"), {}, "", 404},
      {"relative path", "GET", asset("Murmia/audio/take.wav"), {}, "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? get(c.path, c.headers) : post(c.path, c.body, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // Both ends of a byte range are included, so 4-7 is four bytes.
  auto range = get(asset(audio + "/take.wav"), {{"Range", "bytes=4-7"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "0123");
  EXPECT_EQ(range->get_header_value("Cache-Control"), "no-store");
}

TEST_F(PageHostTest, AnswersEachCallOnceFromTheMainLoop) {
  // The loop needs its own thread, because post blocks this one until the command has been
  // answered.
  std::thread loop([] { MainLoop::instance().run(); });
  httplib::Headers own{{"Origin", origin}};
  struct Case {
    std::string name, prefix, command, body;
    int status;
    std::string answer;
  };
  // In the first case the body claims the window "main", yet the answer says "overlay": the label
  // comes from the secret in the path, and the body is passed on only as args. A refused or
  // unknown command gives 400, a resolver dropped without an answer gives 503.
  const std::vector<Case> cases = {
      {"the window comes from the secret", overlay_prefix, "echo", R"({"window":"main"})", 200,
       R"({"window":"overlay","args":{"window":"main"}})"},
      {"refused by the access check", overlay_prefix, "main_only", "{}", 400,
       R"("Command main_only not allowed by ACL")"},
      {"admitted without a handler", main_prefix, "main_only", "{}", 400, R"("Command main_only not found")"},
      {"dropped unanswered", main_prefix, "drop", "{}", 503, R"("command dropped")"},
      {"framework command without a handler", main_prefix, "plugin:app|version", "{}", 200, R"("0.5.2")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.prefix + "ipc/" + c.command, c.body, own);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
  }
  // Events: only well-formed names and JSON payloads; a label without a window delivers nothing.
  EXPECT_TRUE(host->emit_to("main", "settings://changed", "{\n \"a\": 1\n}"));
  // An unknown label counts as success, so a sender need not know whether the window exists.
  EXPECT_TRUE(host->emit_to("nobody", "settings://changed", "{}"));
  EXPECT_EQ(host->emit("bad name", "{}").error(), "invalid event name \"bad name\"");
  // The event name is valid here, so the error can only come from the payload.
  EXPECT_EQ(host->emit_to("main", "x://y", "{not json").error(), "event payload is not JSON");
  (void)MainLoop::instance().post([] { MainLoop::instance().quit(0); });
  // Returns only because the task posted just before makes run end; without that quit the join
  // would wait forever.
  loop.join();
}

}  // namespace
}  // namespace murmia::platform
