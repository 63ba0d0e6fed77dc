// Page host figures: commands answered per second over one keep-alive connection (a trivial command that goes
// through the access check, the main-thread loop and back), and the time from starting the program to the main
// page's first paint in headless Chromium (measured by page_host_first_paint.mjs against the test host).
// bench_main's last line then reads {"commands_per_second": ..., "first_paint_ms": ...}.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/main_loop.h"
#include "platform/os.h"
#include "platform/page_host.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"

namespace {

using namespace murmia;

double commands_per_second = 0;
double first_paint_ms = -1;

// One host and one running main-thread loop for every run of the benchmark; torn down at exit, before the loop
// itself is destroyed.
struct HostFixture {
  std::shared_ptr<const ui_config::StartupContext> context;
  std::unique_ptr<platform::PageHost> host;
  std::thread loop;
  std::string path;
  std::string error;

  static HostFixture& get() {
    static HostFixture* fixture = [] {
      auto* f = new HostFixture;
      f->context = std::make_shared<const ui_config::StartupContext>(
          ui_config::build_startup_context(ui_config::embedded_assets()));
      ui_config::PageServingOptions serving;
      serving.invoke_handler = [](platform::Invoke& call) {
        if (call.command != "get_session_state") return false;
        call.resolver.resolve(R"({"kind":"idle"})");
        return true;
      };
      auto host = platform::PageHost::start(ui_config::page_host_options(f->context, std::move(serving)));
      if (!host) {
        f->error = host.error();
        return f;
      }
      f->host = std::move(*host);
      std::string url = f->host->add_window("main", "");
      f->path = url.substr(url.find("/w/")) + "ipc/get_session_state";
      platform::MainLoop::instance();
      f->loop = std::thread([] { platform::MainLoop::instance().run(); });
      std::atexit([] {
        HostFixture& me = get();
        (void)platform::MainLoop::instance().post([] { platform::MainLoop::instance().quit(0); });
        me.loop.join();
        me.host->stop();
      });
      return f;
    }();
    return *fixture;
  }
};

void BM_TrivialCommandOverKeepAlive(benchmark::State& state) {
  HostFixture& f = HostFixture::get();
  if (!f.host) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  httplib::Client client("127.0.0.1", f.host->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers{{"Origin", fmt::format("http://127.0.0.1:{}", f.host->port())}};
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto res = client.Post(f.path.c_str(), headers, "{}", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("command failed");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (seconds > 0) commands_per_second = double(state.iterations()) / seconds;
  state.counters["commands_per_second"] = commands_per_second;
}

void BM_FirstPaint(benchmark::State& state) {
  // build/bench/page_host_bench: the build folder is two up, the sources one further.
  const std::filesystem::path build_dir = platform::current_exe().parent_path().parent_path();
  const std::filesystem::path source_dir = build_dir.parent_path();
  std::string command = fmt::format("node {}/bench/page_host_first_paint.mjs {}/tests/murmia_page_test_host 5",
                                    source_dir.string(), build_dir.string());
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[64] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe.get())) {
      state.SkipWithError("first-paint measurement failed (node, chromium or the test host missing)");
      break;
    }
    first_paint_ms = std::strtod(line, nullptr);
    state.SetIterationTime(first_paint_ms / 1000.0);
  }
  state.counters["first_paint_ms"] = first_paint_ms;
}

}  // namespace

BENCHMARK(BM_TrivialCommandOverKeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FirstPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
