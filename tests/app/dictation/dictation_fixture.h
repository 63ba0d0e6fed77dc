// Dictations driven as a page drives them: commands through the dispatcher on the real context, the simulated
// microphone, a real history file and audio folder, and the main loop pumped by the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dictation/dictation_control.h"
#include "app/session/publication.h"
#include "app/session/session_fixture.h"
#include "commands/dispatcher.h"
#include "platform/runtime.h"
#include "platform/testing/audio_probe.h"
#include "platform/testing/invoke_probe.h"
#include "platform/testing/thread_probe.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;

using namespace std::chrono_literals;
namespace sim = platform::sim;

class DictationTest : public SessionTest {
 protected:
  DictationTest() {
    sim::Audio::reset();
    {
      auto s = ctx->settings().lock();
      s->first_run_complete = true;
      s->notifications = false;
      // No warm-up request: nothing leaves this machine.
      s->transcription_provider = settings::TranscriptionProvider::openai;
      s->input_device = "default";
    }
    handler = commands::make_invoke_handler({app, &runtime, nullptr});
  }
  ~DictationTest() override {
    end_threads([] {});
    sim::Audio::reset();
  }

  // Nothing the test started outlives it: the session's watchers see their generation end, every capture still
  // held is stopped, and every thread has to reach its end before the context and the installed clock go.
  // `tick` moves a manual clock on for the threads that sleep on it. Runs once; a later call does nothing.
  void end_threads(const std::function<void()>& tick) {
    if (threads_ended) return;
    threads_ended = true;
    ctx->dictation().advance_session_generation();
    for (auto* slot : {&ctx->dictation().dictation_capture(), &ctx->aux().meter_capture(),
                       &ctx->aux().filter_sample_capture(), &ctx->comparison().compare_capture()}) {
      std::shared_ptr<capture::CaptureHandle> held = slot->take();
      held.reset();  // told to stop; a joiner removes what it leaves
    }
    // A task may still sleep on the manual clock, or be about to (a failure's dismissal behind a late result
    // whose pipeline ends only now): the clock keeps moving while the runtimes and the threads are waited for,
    // and all of them have to be done in one pass, as the main loop drained between passes may start more.
    bool ended = false;
    for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
         !ended && std::chrono::steady_clock::now() < give_up;) {
      ended = runtime.drain_for(10ms) && platform::Runtime::global().drain_for(10ms) &&
              platform::probes::wait_for_spawned_threads(10ms);
      if (!ended) {
        tick();
        loop.drain();
      }
    }
    EXPECT_TRUE(ended) << "a task or thread the test started still runs after it";
  }

  platform::IpcAnswer call(std::string command, std::string args = "{}", std::string label = "main") {
    auto pending = platform::probes::invoke(handler, {}, {std::move(label), std::move(command), std::move(args)});
    // A task answers later; the main loop keeps running meanwhile.
    for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
         !pending.ready() && std::chrono::steady_clock::now() < give_up;) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    return pending.wait(0ms).value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  // Runs the main loop until `done` holds; false only when `limit_ms` of real time (the hang guard) runs out.
  bool pump(const std::function<bool()>& done, int limit_ms = static_cast<int>(platform::probes::hang_guard.count())) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < give_up) {
      loop.drain();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  template <class Kind>
  bool in_state() {
    return std::holds_alternative<Kind>(read_session_state(*ctx));
  }
  std::vector<std::string> session_event_names() {
    std::vector<std::string> names;
    for (const auto& e : events->entries()) {
      if (e.name == "session://state" || e.name == "overlay://snapshot" || e.name == "history://changed" ||
          e.name == "filter://sample" || e.name == "settings://changed") {
        names.push_back(e.name);
      }
    }
    return names;
  }
  std::string active_id() {
    auto id = ctx->dictation().active_recording_id();
    return id ? id->text() : std::string();
  }

  platform::Runtime runtime;
  platform::InvokeHandler handler;
  bool threads_ended = false;
};

}  // namespace murmia::dictation::testing
