// A desktop for text delivery: a foreign editor in front with the keyboard focus, a clock stepped by a helper
// thread from one sleeper's deadline to the next (each step only once every thread the last one woke sleeps again
// or is done, so measured times are exact), and a delivery run on the test thread with its outcome published on
// the main loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/delivery/delivery.h"
#include "app/delivery/insertion_target.h"
#include "app/session/publication.h"
#include "app/session/session_fixture.h"
#include "platform/clipboard.h"
#include "platform/test_desk.h"
#include "platform/testing/hang_guard.h"
#include "platform/testing/keyboard_probe.h"
#include "platform/testing/notification_probe.h"
#include "platform/testing/thread_probe.h"
#include "platform/text.h"
#include "stepped_clock.h"

namespace murmia::delivery::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;

using namespace std::chrono_literals;
namespace test_desk = platform::test_desk;
using platform::probes::KeyboardScript;
using platform::probes::Notifications;

inline constexpr std::uint32_t editor_pid = 4242;
inline constexpr std::uint32_t editor_tid = 777;

// The first notification's text, once every thread the outcomes started has ended.
inline std::string toast_body() {
  EXPECT_TRUE(platform::probes::wait_for_spawned_threads(platform::probes::hang_guard));
  const auto shown = platform::probes::Notifications::shown();
  return shown.empty() ? "<none>" : shown.front().body;
}

class DeliveryTest : public SessionTest {
 protected:
  DeliveryTest() {
    test_desk::reset_desktop();
    Notifications::reset();
    platform::install_clock(clock);
    t0 = clock->now();
    stepper = std::thread([this] {
      while (clock->step()) {
      }
    });
    editor = test_desk::create_foreign_window("Notes", "Edit", editor_pid, editor_tid);
    test_desk::set_focus(editor);
  }
  ~DeliveryTest() override {
    // A notification's thread started by the test ends within it.
    EXPECT_TRUE(platform::probes::wait_for_spawned_threads(platform::probes::hang_guard));
    clock->close();
    stepper.join();
    platform::install_clock(nullptr);
    test_desk::reset_desktop();
  }

  // While the result lives, the helper thread steps the clock for whatever sleeps on it; its end tells the clock
  // that the code under test has returned on this thread.
  struct Armed {
    DeliveryTest& t;
    ~Armed() { t.clock->set_stepping(false); }
  };
  Armed arm() {
    clock->set_stepping(true);
    return Armed{*this};
  }

  // Runs `action` on the helper thread once the clock reaches t0 + at, while the code under test sleeps.
  void at(std::chrono::milliseconds when, std::function<void()> action) { clock->at(t0 + when, std::move(action)); }

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0).count());
  }

  // A delivery of `text` into the target captured now (own windows: `own`), with the context's settings.
  InsertionOutcome deliver(std::string text, OwnWindows own = {}) {
    const std::uint64_t generation = ctx->dictation().session_generation();
    captured = capture_insertion_target({}, generation);
    return deliver_captured(std::move(text), own, generation);
  }
  // The same, with the desktop changed by `between` after the capture.
  InsertionOutcome deliver_after(std::string text, const std::function<void()>& between) {
    const std::uint64_t generation = ctx->dictation().session_generation();
    captured = capture_insertion_target({}, generation);
    between();
    return deliver_captured(std::move(text), {}, generation);
  }
  void switch_away() { test_desk::set_focus(test_desk::create_foreign_window("Browser", "Other", 99, 98)); }
  InsertionOutcome deliver_captured(std::string text, OwnWindows own, std::uint64_t generation) {
    DeliveryJob job{app};
    job.captured = captured;
    job.target = captured;
    job.own = own;
    auto settings = ctx->settings().get();
    job.insertion_mode = settings.insertion_mode;
    job.hotkey = settings.hotkey;
    job.transcript = std::move(text);
    job.recording_id = RecordingId(session::testing::recording_id);
    job.generation = generation;
    InsertionOutcome outcome;
    {
      auto armed_now = arm();
      outcome = deliver_transcript(job);
    }
    loop.drain();
    return outcome;
  }

  std::string typed(platform::Hwnd window = 0) {
    return platform::utf16_to_utf8(test_desk::window_text(window ? window : editor));
  }
  std::string clipboard() {
    auto t = test_desk::clipboard_text();
    return t ? platform::utf16_to_utf8(*t) : "<none>";
  }
  std::vector<std::string> insert_events() {
    std::vector<std::string> out;
    for (const auto& e : events->named("session://insert")) out.push_back(e.payload);
    for (const auto& e : events->named("session://insert-cancelled")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::size_t> call_sizes() {
    std::vector<std::size_t> out;
    for (const auto& c : KeyboardScript::calls()) out.push_back(c.size());
    return out;
  }
  // Whether a notification was tried, once every thread the outcome started has ended (so a late one counts).
  bool toast_attempted() {
    EXPECT_TRUE(platform::probes::wait_for_spawned_threads(platform::probes::hang_guard));
    return Notifications::wait_for(1, 0);
  }
  // Whether the window carries the program's insertion mark (a system's window may hold properties of its own).
  bool marked(platform::Hwnd window) {
    const auto names = test_desk::window_property_names(window);
    return std::find(names.begin(), names.end(), session::insert_target_property_name()) != names.end();
  }

  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  platform::Instant t0;
  platform::Hwnd editor = 0;
  std::optional<session::InsertionTarget> captured;

 private:
  std::thread stepper;
};

}  // namespace murmia::delivery::testing
