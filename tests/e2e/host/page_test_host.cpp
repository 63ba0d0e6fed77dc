// The page host with the real start-up context and a handful of test commands, for the browser tests and the
// page-host bench. It prints the windows' addresses, then reads commands on standard input:
//   emit <label> <event> <json>   send an event to a window's page listeners
//   shortcut                      print whether the global shortcut is "registered" or "suspended"
//   quit                          end (so does the end of input)
// and the scripted answers' lines (scripted_answers.h), each answered "ok".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/main_loop.h"
#include "platform/page_host.h"
#include "platform/panic.h"
#include "platform/webview_window.h"
#include "scripted_answers.h"
#include "settings_pages_script.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"

namespace {

using namespace murmia;

// Test scaffolding, not the program's settings store: a whole-record file with the store's write order (a stale
// writeSeq is dropped and answered with the stored copy; 0 is numbered stored + 1). A settings record whose
// "refuseSave" is true is refused, so the pages' roll-back can be seen.
std::string g_data_root;

nlohmann::json stored_settings() {
  std::ifstream in(g_data_root + "/settings.json");
  if (!in) return nlohmann::json{{"writeSeq", 1}, {"theme", "system"}};
  return nlohmann::json::parse(in, nullptr, false);
}

bool handle(platform::Invoke& call) {
  if (test_host::answer_scripted(call)) return true;
  if (page_test::handle_settings_pages(call)) return true;
  if (call.command == "get_settings") {
    call.resolver.resolve(stored_settings().dump());
    return true;
  }
  if (call.command == "save_settings" && !g_data_root.empty()) {
    auto args = call.args_json();
    auto incoming = args.value("settings", nlohmann::json::object());
    auto stored = stored_settings();
    auto own = stored.value("writeSeq", std::uint64_t{0});
    auto seq = incoming.value("writeSeq", std::uint64_t{0});
    if (page_test::refuses_save(incoming)) {
      call.resolver.reject(nlohmann::json{{"code", "RequestValidationFailed"}, {"detail", "control character"}});
      return true;
    }
    if (incoming.value("refuseSave", false)) {
      call.resolver.reject(nlohmann::json{{"code", "StorageFailed"}, {"detail", "refused by the test host"}});
      return true;
    }
    if (seq != 0 && seq <= own) {
      call.resolver.resolve(stored.dump());
      return true;
    }
    incoming["writeSeq"] = seq == 0 ? own + 1 : seq;
    // Written beside and renamed over, so the tests (and this host) never read half a file.
    const std::string path = g_data_root + "/settings.json";
    { std::ofstream(path + ".tmp") << incoming.dump(); }
    std::filesystem::rename(path + ".tmp", path);
    call.resolver.resolve(incoming.dump());
    page_test::after_settings_saved(incoming.dump());
    return true;
  }
  if (call.command == "api_key_configured") {
    call.resolver.resolve("false");
    return true;
  }
  if (call.command == "cancel_dictation" || call.command == "show_system_notification") {
    call.resolver.resolve("null");
    return true;
  }
  if (call.command == "read_settings_file") {
    call.resolver.resolve(R"("{\"theme\":\"dark\"}")");
    return true;
  }
  if (call.command == "import_settings") {
    call.resolver.reject(nlohmann::json{{"code", "RequestValidationFailed"}});
    return true;
  }
  if (call.command == "open_logs") {
    call.resolver.reject(nlohmann::json{{"code", "StorageFailed"}, {"detail", "<b>no</b>"}});
    return true;
  }
  if (call.command == "get_runtime_info") {
    // Tells the test which window the host took the call for.
    call.resolver.resolve(nlohmann::json{{"window", call.window_label}}.dump());
    return true;
  }
  if (call.command == "list_history_summaries") {
    // An empty history: the main window's history supply asks for its first page at start-up.
    call.resolver.resolve(R"({"items":[],"nextCursor":null,"total":0,"hasMore":false})");
    return true;
  }
  if (call.command == "get_session_state" || call.command == "get_meter") {
    call.resolver.resolve(R"({"kind":"idle"})");
    return true;
  }
  if (call.command == "copy_transcript") {
    // Echoes the arguments back, so a test sees what arrived.
    call.resolver.resolve(call.args_json().dump());
    return true;
  }
  if (call.command == "delete_all_history") {
    call.resolver.reject(nlohmann::json{{"code", "StorageFailed"}, {"detail", "disk full"}});
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  return platform::run_main([&] {
    ui_config::PageServingOptions serving;
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string(argv[i]) == "--data-root") {
        serving.folders = ui_config::ScopeFolders{argv[i + 1], argv[i + 1]};
        g_data_root = argv[i + 1];
        page_test::set_script_root(g_data_root);
      }
    }
    serving.invoke_handler = handle;
    auto context = std::make_shared<const ui_config::StartupContext>(
        ui_config::build_startup_context(ui_config::embedded_assets()));
    // The pages' title bars act on the framework's windows, created here on the main thread.
    auto app = platform::AppHandle::create();
    platform::create_webview_window(app, "main", "Murmia");
    platform::create_webview_window(app, "overlay", "Murmia Overlay");
    auto host_options = ui_config::page_host_options(context, std::move(serving));
    host_options.window_of = [app](std::string_view label) { return app.window(label); };
    auto host = platform::PageHost::start(std::move(host_options));
    if (!host) {
      std::fprintf(stderr, "page host failed: %s\n", host.error().c_str());
      return 1;
    }
    std::string main_url = (*host)->add_window("main", "index.html");
    std::string overlay_url = (*host)->add_window("overlay", "overlay.html");
    std::printf("Murmia main window: %s\nMurmia overlay window: %s\n", main_url.c_str(), overlay_url.c_str());
    std::fflush(stdout);

    platform::PageHost* page_host = host->get();
    page_test::set_script_host(page_host);
    std::thread input([page_host] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (test_host::scripted_input(line)) {
          std::printf("ok\n");
          std::fflush(stdout);
          continue;
        }
        if (line == "shortcut") {
          std::printf("%s\n", page_test::shortcut_registration().c_str());
          std::fflush(stdout);
          continue;
        }
        if (line.starts_with("emit ")) {
          auto a = line.find(' ', 5);
          auto b = a == std::string::npos ? a : line.find(' ', a + 1);
          if (b == std::string::npos) continue;
          auto sent = page_host->emit_to(line.substr(5, a - 5), line.substr(a + 1, b - a - 1), line.substr(b + 1));
          std::printf("%s\n", sent ? "emitted" : sent.error().c_str());
          std::fflush(stdout);
        }
      }
      (void)platform::MainLoop::instance().post([] { platform::MainLoop::instance().quit(0); });
    });
    int code = platform::MainLoop::instance().run();
    input.join();
    (*host)->stop();
    return code;
  });
}
