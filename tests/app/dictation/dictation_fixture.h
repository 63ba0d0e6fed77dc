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
#include "platform/sim/audio_probe.h"
#include "platform/sim/invoke_probe.h"

namespace murmia::session::testing {

using namespace std::chrono_literals;
namespace sim = platform::sim;

class DictationTest : public SessionTest {
 protected:
  DictationTest() {
    sim::Audio::reset();
    {
      auto s = ctx->settings.lock();
      s->first_run_complete = true;
      s->notifications = false;
      // No warm-up request: nothing leaves this machine.
      s->transcription_provider = settings::TranscriptionProvider::openai;
      s->input_device = "default";
    }
    handler = commands::make_invoke_handler({app, &runtime, nullptr});
  }
  ~DictationTest() override {
    sim::Audio::reset();
    runtime.drain();
    platform::Runtime::global().drain();
  }

  platform::IpcAnswer call(std::string command, std::string args = "{}", std::string label = "main") {
    auto pending = sim::invoke(handler, {}, {std::move(label), std::move(command), std::move(args)});
    // A task answers later; the main loop keeps running meanwhile.
    for (const auto give_up = std::chrono::steady_clock::now() + platform::sim::hang_guard;
         !pending.ready() && std::chrono::steady_clock::now() < give_up;) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    return pending.wait(0ms).value_or(platform::IpcAnswer{0, "", "no answer"});
  }
  // Runs the main loop until `done` holds; false only when `limit_ms` of real time (the hang guard) runs out.
  bool pump(const std::function<bool()>& done, int limit_ms = static_cast<int>(platform::sim::hang_guard.count())) {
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
  std::string active_id() { return ctx->active_recording_id.get().value_or(""); }

  platform::Runtime runtime;
  platform::InvokeHandler handler;
};

}  // namespace murmia::session::testing
