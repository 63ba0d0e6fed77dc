// The world of the update-run tests: a real history file and the shared context managed by an application whose
// main loop the test pumps, a scripted updater service the application manages, the run journal read back as
// compact event texts, and a clock that records every wait it is asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/session/app_context.h"
#include "app/session/session_journal.h"
#include "history/history_store.h"
#include "journal/runtime_journal.h"
#include "platform/app.h"
#include "platform/main_loop.h"
#include "platform/ranked_mutex.h"
#include "platform/testing/hang_guard.h"
#include "platform/testing/manual_clock.h"
#include "settings_model/app_settings.h"
#include "support/temp_dir.h"
#include "updates/run/updater_service.h"

namespace murmia::updates::testing {

using namespace std::chrono_literals;

// A manual clock that keeps, per thread, how long each sleep or timed wait was asked to last. With `auto_advance`
// a sleep moves time to its deadline at once, so retries run without a test stepping the clock.
class RecordingClock final : public platform::Clock {
 public:
  explicit RecordingClock(bool auto_advance = false) : auto_advance_(auto_advance) {}

  platform::Instant now() override { return inner_.now(); }
  platform::SystemTime system_now() override { return inner_.system_now(); }
  void sleep_until(platform::Instant deadline) override {
    record(deadline);
    if (auto_advance_) {
      if (deadline > inner_.now()) inner_.advance(deadline - inner_.now());
      return;
    }
    inner_.sleep_until(deadline);
  }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, platform::Instant deadline,
                  const std::function<bool()>& ready) override {
    record(deadline);
    return inner_.wait_until(cv, lock, deadline, ready);
  }

  void advance(platform::Duration d) { inner_.advance(d); }
  // The waits the thread `id` asked for, oldest first.
  std::vector<platform::Duration> waits_of(std::thread::id id) {
    std::lock_guard lock(mutex_);
    std::vector<platform::Duration> out;
    for (const auto& [thread, d] : waits_) {
      if (thread == id) out.push_back(d);
    }
    return out;
  }
  // Blocks (in real time) until `id` has asked for `n` waits and is in its last one, or the hang guard ran out.
  bool await_waits(std::thread::id id, std::size_t n) {
    for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
         std::chrono::steady_clock::now() < give_up;) {
      if (waits_of(id).size() >= n && inner_.sleepers() > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  void record(platform::Instant deadline) {
    std::lock_guard lock(mutex_);
    waits_.emplace_back(std::this_thread::get_id(), deadline - inner_.now());
  }

  bool auto_advance_;
  platform::ManualClock inner_;
  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, platform::Duration>> waits_;
};

// A point a scripted call stops at until the test lets it go.
class Pause {
 public:
  void stop_here() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  bool await_reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, platform::probes::hang_guard, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

// A check or download that fails with `text`.
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The journal records that open and close an update check.
inline const std::string started = "update_check_started";
inline std::string finished(std::string_view outcome) {
  return fmt::format("update_check_finished{{outcome={}}}", outcome);
}

inline Release release_of(std::string version) {
  Release r;
  r.version = std::move(version);
  r.current_version = "0.5.2";
  r.download_url = "https://127.0.0.1/murmia-setup.exe";
  r.signature = "c2lnbmF0dXJl";
  return r;
}

// An updater service that answers from queues: each check, download and install takes the next scripted answer
// (no release, a package, success when its queue is empty). Hooks run inside the calls, on the run's thread.
class ScriptedService final : public UpdaterService {
 public:
  using Check = std::expected<std::optional<Release>, std::string>;
  using Download = std::expected<std::string, std::string>;
  using Install = std::expected<void, std::string>;

  std::deque<Check> checks;
  std::deque<Download> downloads;
  std::deque<Install> installs;
  std::function<void()> during_check;
  std::function<void()> during_download;
  std::function<void()> during_install;

  struct Calls {
    int made = 0;
    int checks = 0;
    int downloads = 0;
    int installs = 0;
    std::size_t installed_bytes = 0;
  };
  Calls calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<UpdaterOptions> options() {
    std::lock_guard lock(mutex_);
    return options_;
  }

  std::expected<std::unique_ptr<UpdateClient>, std::string> make_updater(const UpdaterOptions& options) override {
    std::lock_guard lock(mutex_);
    ++calls_.made;
    options_.push_back(options);
    return std::make_unique<Client>(*this, options);
  }

 private:
  class Client final : public UpdateClient {
   public:
    Client(ScriptedService& s, UpdaterOptions o) : s_(s), options_(std::move(o)) {}
    Check check() override {
      if (s_.during_check) s_.during_check();
      return s_.next(
          s_.checks, [](ScriptedService::Calls& c) { ++c.checks; }, Check(std::nullopt));
    }
    Download download(const Release&) override {
      if (s_.during_download) s_.during_download();
      return s_.next(
          s_.downloads, [](ScriptedService::Calls& c) { ++c.downloads; },
          Download(std::string("MZ scripted setup program")));
    }
    Install install(const Release&, std::string_view package) override {
      {
        std::lock_guard lock(s_.mutex_);
        s_.calls_.installed_bytes = package.size();
      }
      if (s_.during_install) s_.during_install();
      Install answer = s_.next(
          s_.installs, [](ScriptedService::Calls& c) { ++c.installs; }, Install());
      // As the real service does: the hook runs right before the setup program starts.
      if (answer && options_.before_exit) options_.before_exit();
      return answer;
    }

   private:
    ScriptedService& s_;
    UpdaterOptions options_;
  };

  template <class T, class Count>
  T next(std::deque<T>& queue, Count count, T fallback) {
    std::lock_guard lock(mutex_);
    count(calls_);
    if (queue.empty()) return fallback;
    T answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  std::mutex mutex_;
  Calls calls_;
  std::vector<UpdaterOptions> options_;
};

// Reads the journal the session tests share, from a mark on.
class JournalTail {
 public:
  JournalTail() {
    (void)session::testing::session_journal_folder();
    mark();
  }
  void mark() { start_ = text().size(); }
  // Each record since the mark: "name", or "name{key=value,...}" for an event with fields.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t at = start_;
    while (at < all.size()) {
      const std::size_t end = all.find('\n', at);
      const auto line = nlohmann::json::parse(all.substr(at, end - at));
      const auto& event = line.at("event");
      std::string shown = event.at("name").get<std::string>();
      std::string fields;
      for (const auto& [key, value] : event.items()) {
        if (key == "name") continue;
        if (!fields.empty()) fields += ',';
        fields += key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
      }
      if (!fields.empty()) shown += "{" + fields + "}";
      out.push_back(std::move(shown));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

 private:
  static std::string text() {
    return murmia::testing::read_file(journal::journal_segment_path(session::testing::session_journal_folder(), 0));
  }
  std::size_t start_ = 0;
};

// One application with its shared context and the updater service it manages (the scripted one unless given).
struct UpdateWorld {
  explicit UpdateWorld(std::shared_ptr<UpdaterService> managed = nullptr) {
    platform::set_lock_order_checks(true);
    std::filesystem::create_directories(dir.path() / "audio");
    auto store = history::open_history_database(dir.path() / "history.sqlite");
    if (!store) throw std::runtime_error(error_kind_message(store.error()));
    ctx = std::make_shared<session::AppContext>(
        session::AppContextInit{dir.path(), settings::default_app_settings(), false, std::move(*store), 0});
    app.manage(ctx);
    app.manage<UpdaterService>(managed ? std::move(managed) : service);
  }
  ~UpdateWorld() { platform::set_lock_order_checks(false); }

  void set_auto_update(bool on) { ctx->settings().lock()->auto_update_enabled = on; }
  // A dictation that has asked to start: the session is active, so the activity probe answers busy.
  void start_dictation() { ASSERT_TRUE(session::apply_session_event(*ctx, session::event::StartRequested{})); }
  bool flags_clear() { return !ctx->updates().update_running() && !ctx->updates().update_installing(); }

  murmia::testing::TempDir dir{"murmia-update-run"};
  platform::MainLoop loop;
  platform::AppHandle app = platform::AppHandle::create(loop);
  std::shared_ptr<session::AppContext> ctx;
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
};

}  // namespace murmia::updates::testing
