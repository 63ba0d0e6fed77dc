/*
 * Answers page commands from replies that a test sets up through text lines, falling back to a few
 * built-in answers. A call is first checked against the held commands, then the scripted replies,
 * then the built-ins; if none applies, the caller is told to handle it. The lines arrive on the
 * host's input thread while calls come from the page side, so one mutex guards all the state here.
 */
#include "scripted_answers.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmia::test_host {
namespace {

struct Script {
  std::string json;
  // When true, json is parsed and sent as the rejection value instead of the result.
  bool refuse = false;
};

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::map<std::string, Script> g_scripts;
// Calls waiting for a release, per command in order of arrival.
std::map<std::string, std::vector<platform::Resolver>> g_held;
std::map<std::string, bool> g_holding;
std::optional<std::pair<double, double>> g_cursor;
std::optional<Clock::time_point> g_press;
std::optional<Clock::time_point> g_mounted;
std::optional<Clock::time_point> g_first_frame;

void answer(const platform::Resolver& resolver, const Script& script) {
  if (script.refuse) {
    // Parsing without exceptions: malformed text gives a discarded value rather than a throw.
    resolver.reject(nlohmann::json::parse(script.json, nullptr, false));
  } else {
    resolver.resolve(script.json);
  }
}

// Requires g_press to be set; a mark not yet reached becomes null.
nlohmann::json since_press(const std::optional<Clock::time_point>& mark) {
  if (!mark) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*mark - *g_press).count();
}

// The built-in answers of the commands kept here, used while a test has scripted nothing for them.
std::optional<std::string> builtin(const platform::Invoke& call) {
  if (call.command == "overlay_pointer_matches") {
    auto args = call.args_json();
    // Indexing a missing member yields null, which is not a number, so incomplete arguments answer
    // false.
    if (!g_cursor || !args["clientX"].is_number() || !args["clientY"].is_number()) return "false";
    // The tolerance is inclusive on both axes: with the cursor at 100, a clientX of 108 matches
    // and 108.5 does not.
    bool near = std::abs(args["clientX"].get<double>() - g_cursor->first) <= 8.0 &&
                std::abs(args["clientY"].get<double>() - g_cursor->second) <= 8.0;
    return near ? "true" : "false";
  }
  if (call.command == "overlay_mark_frame") {
    auto phase = call.args_json().value("phase", std::string());
    auto now = Clock::now();
    // The first mark after a press wins; later frames leave it alone until the next
    // dictation-start.
    if (phase == "react" && !g_mounted) g_mounted = now;
    if (phase == "frame" && !g_first_frame) g_first_frame = now;
    return "null";
  }
  if (call.command == "overlay_timeline") {
    if (!g_press) {
      return nlohmann::json{
          {"hotkeyMs", nullptr}, {"windowCreatedMs", nullptr}, {"reactMountedMs", nullptr}, {"firstFrameMs", nullptr}}
          .dump();
    }
    nlohmann::json out = nlohmann::json::object();
    // Times count from the press, so it is 0 itself; a react mark 120 ms later reads 120.
    out["hotkeyMs"] = 0;
    out["windowCreatedMs"] = 0;
    out["reactMountedMs"] = since_press(g_mounted);
    out["firstFrameMs"] = since_press(g_first_frame);
    return out.dump();
  }
  if (call.command == "get_overlay_snapshot") {
    return R"({"revision":0,"generation":0,"epoch":0,"visible":false,"state":{"kind":"idle"},"limitReached":false})";
  }
  if (call.command == "cancel_overlay_dictation" || call.command == "open_openrouter_models") return "null";
  return std::nullopt;
}

}  // namespace

// Holds the lock throughout, since builtin reads and writes the shared marks without locking.
bool answer_scripted(platform::Invoke& call) {
  std::lock_guard lock(g_mutex);
  // Tested before the scripts, so a held command waits even when a reply is already scripted.
  if (g_holding[call.command]) {
    g_held[call.command].push_back(call.resolver);
    return true;
  }
  if (auto it = g_scripts.find(call.command); it != g_scripts.end()) {
    answer(call.resolver, it->second);
    return true;
  }
  if (auto text = builtin(call)) {
    call.resolver.resolve(*text);
    return true;
  }
  return false;
}

bool scripted_input(const std::string& line) {
  std::istringstream in(line);
  std::string verb, command;
  in >> verb;
  std::lock_guard lock(g_mutex);
  if (verb == "script" || verb == "refuse") {
    in >> command;
    std::string json;
    // Takes the rest of the line, so the JSON may contain spaces.
    std::getline(in >> std::ws, json);
    g_scripts[command] = Script{json, verb == "refuse"};
    return true;
  }
  if (verb == "forget") {
    in >> command;
    g_scripts.erase(command);
    return true;
  }
  if (verb == "hold") {
    in >> command;
    g_holding[command] = true;
    return true;
  }
  if (verb == "release") {
    in >> command;
    // Cleared under the same lock that empties the queue, so a call arriving meanwhile is answered
    // normally instead of being left waiting.
    g_holding[command] = false;
    auto held = std::move(g_held[command]);
    g_held.erase(command);
    // Looked up at release, so a reply scripted during the hold applies to the waiting calls.
    // Without one they get null, not the built-in answer.
    auto it = g_scripts.find(command);
    for (auto& resolver : held) {
      if (it != g_scripts.end()) {
        answer(resolver, it->second);
      } else {
        resolver.resolve("null");
      }
    }
    return true;
  }
  if (verb == "cursor") {
    double x = 0, y = 0;
    in >> x >> y;
    g_cursor = {x, y};
    return true;
  }
  if (verb == "dictation-start") {
    g_press = Clock::now();
    // Clears the previous dictation's marks, which would otherwise precede the new press and give
    // negative times.
    g_mounted.reset();
    g_first_frame.reset();
    return true;
  }
  // An unknown verb is left to the host's own commands.
  return false;
}

}  // namespace murmia::test_host
