/*
 * Answers settings-page commands from a JSON script on disk, so a page can be driven through
 * success, refusal and changing state without devices or providers. One process-wide state holds
 * the parsed script and what earlier calls changed: meter starts, stored keys, the sample
 * recording and the shortcut. A command re-reads the script, then either settles the call and
 * returns true or returns false to leave it to the caller. The save functions consult the same
 * script to refuse a save or announce it to the windows. A root must be set before commands are
 * taken, and events go nowhere until a host is set.
 */
#include "settings_pages_script.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace murmia::page_test {
namespace {

using nlohmann::json;

struct State {
  std::mutex mutex;
  std::string root;
  platform::PageHost* host = nullptr;
  std::string script_text;  // the script these counters belong to
  json script = json::object();
  std::size_t meter_starts = 0;
  bool shortcut_suspended = false;
  bool keys[2] = {false, false};
  bool sample_recording = false;
  bool sample_recorded = false;
  std::int64_t nonce = 0;
};

State& state() {
  static State s;
  return s;
}

// Reads the script; a changed script starts its counters afresh.
void reload(State& s) {
  // A missing file reads as empty text, which ends up as an empty script rather than an error.
  std::ifstream in(s.root + "/page-script.json");
  std::stringstream text;
  if (in) text << in.rdbuf();
  // State is tied to the exact text: rewriting the same bytes keeps counters and stored keys,
  // while even a whitespace change resets them.
  if (text.str() == s.script_text) return;
  s.script_text = text.str();
  // With exceptions off, malformed JSON gives a discarded value, which the next check turns into
  // an empty object.
  s.script = json::parse(s.script_text, nullptr, false);
  if (!s.script.is_object()) s.script = json::object();
  // The nonce and the shortcut's suspension are left out of this reset, so they outlive a script
  // change.
  s.meter_starts = 0;
  s.sample_recording = false;
  s.sample_recorded = false;
  s.keys[0] = s.script.value("openRouterKey", false);
  s.keys[1] = s.script.value("openAiKey", false);
}

void reject_code(platform::Invoke& call, const json& code) {
  call.resolver.reject(json{{"code", code.is_string() ? code.get<std::string>() : "Unknown"}, {"detail", "scripted"}});
}

// Six clips at 8 kHz: rising tones of different lengths, or a bank with one byte too many.
std::string cue_bank(bool broken) {
  // Layout: a 4-byte little-endian rate, then for each clip a 16-bit sample count and its 16-bit
  // samples. The counts add up to 5600, so a good bank is 4 + 12 + 11200 = 11216 bytes and a
  // broken one 11217.
  std::string out;
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  const std::uint32_t rate = 8000;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((rate >> (8 * i)) & 0xff));
  const int counts[6] = {960, 720, 1200, 880, 1040, 800};
  for (int c = 0; c < 6; ++c) {
    put16(static_cast<std::uint16_t>(counts[c]));
    for (int i = 0; i < counts[c]; ++i) {
      double fade = 1.0 - static_cast<double>(i) / counts[c];
      // Clip 0 sounds at 500 Hz and clip 5 at 1250 Hz. The linear fade starts from amplitude 0.3,
      // so samples stay within about 9830 and fit 16 bits.
      double v = 0.3 * fade * std::sin(2 * M_PI * (500 + 150 * c) * i / rate);
      put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
    }
  }
  if (broken) out.push_back('\0');
  return out;
}

json preview(State& s) {
  // Rises with each preview, so two previews with equal figures still differ.
  ++s.nonce;
  return json{{"originalPath", s.root + "/Murmia/audio/sample-original.wav"},
              {"processedPath", s.root + "/Murmia/audio/sample-processed.wav"},
              {"peak", s.script.value("previewPeak", 0.5)},
              {"rms", 0.125},
              {"clipCount", s.script.value("previewClips", 0)},
              {"nonce", s.nonce}};
}

void emit_all(State& s, const std::string& event, const std::string& payload) {
  if (s.host == nullptr) return;
  (void)s.host->emit_to("main", event, payload);
  (void)s.host->emit_to("overlay", event, payload);
}

}  // namespace

void set_script_root(std::string data_root) { state().root = std::move(data_root); }
void set_script_host(platform::PageHost* host) { state().host = host; }

std::string shortcut_registration() {
  std::lock_guard lock(state().mutex);
  return state().shortcut_suspended ? "suspended" : "registered";
}

bool refuses_save(const json& settings) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  reload(s);
  if (!s.script.value("refuseControlCharacters", false)) return false;
  bool found = false;
  // The lambda takes itself as an argument because it has no name to recurse by. It reaches
  // strings at any depth, but checks only values, not object keys.
  auto visit = [&](auto&& self, const json& v) -> void {
    if (v.is_string()) {
      // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
      // count as control characters.
      for (unsigned char c : v.get<std::string>()) found = found || c < 0x20 || c == 0x7f;
    } else if (v.is_structured()) {
      for (const auto& item : v) self(self, item);
    }
  };
  if (settings.contains("textReplacements")) visit(visit, settings["textReplacements"]);
  return found;
}

void after_settings_saved(const std::string& settings_json) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  reload(s);
  if (s.script.value("announceSaves", false)) emit_all(s, "settings://changed", settings_json);
}

bool handle_settings_pages(platform::Invoke& call) {
  State& s = state();
  // Held until return, through the resolver and host calls too, so neither may re-enter a function
  // here that takes this lock on the same thread.
  std::lock_guard lock(s.mutex);
  if (s.root.empty()) return false;
  reload(s);
  const json& script = s.script;
  const std::string& cmd = call.command;

  // The shortcut is always scripted: a capture suspends it until the page ends the capture.
  if (cmd == "set_hotkey_capture") {
    s.shortcut_suspended = call.args_json().value("capturing", false);
    call.resolver.resolve("null");
    return true;
  }
  // Past this point, commands without a script entry of their own, such as the key commands, are
  // taken as soon as the script has any entry.
  if (script.empty()) return false;

  if (cmd == "list_microphones" && script.contains("microphones")) {
    const json& mics = script["microphones"];
    if (mics.is_object() && mics.contains("fail")) {
      reject_code(call, mics["fail"]);
    } else {
      call.resolver.resolve(mics.dump());
    }
    return true;
  }
  if (cmd == "start_input_meter" && script.contains("meterStarts")) {
    const json& starts = script["meterStarts"];
    // The last entry repeats. With ["AudioCaptureFailed", true], the first start uses index 0 and
    // is refused; the second and later ones use index 1 and succeed. An empty list answers true.
    json answer = starts.empty() ? json(true) : starts[std::min(s.meter_starts, starts.size() - 1)];
    ++s.meter_starts;
    if (answer.is_string()) {
      reject_code(call, answer);
    } else {
      call.resolver.resolve(answer.dump());
    }
    return true;
  }
  if (cmd == "stop_input_meter" && script.contains("meterStarts")) {
    call.resolver.resolve("null");
    return true;
  }
  if (cmd == "get_meter" && script.contains("peak")) {
    double peak = s.sample_recording ? script.value("samplePeak", 0.25) : script.value("peak", 0.0);
    call.resolver.resolve(json{{"rms", peak / 2}, {"peak", peak}, {"levels", json::array()}}.dump());
    return true;
  }
  if (cmd == "get_cue_previews" && script.contains("cueBank")) {
    std::string kind = script.value("cueBank", "good");
    if (kind == "fail") {
      reject_code(call, "AudioProcessingFailed");
    } else {
      call.resolver.resolve_bytes(cue_bank(kind == "broken"));
    }
    return true;
  }
  if (cmd == "discover_models" && script.contains("models")) {
    if (script["models"].is_string()) {
      reject_code(call, script["models"]);
    } else {
      call.resolver.resolve(script["models"].dump());
    }
    return true;
  }
  if (cmd == "api_key_configured") {
    bool openai = call.args_json().value("provider", "") == "openai";
    call.resolver.resolve(s.keys[openai ? 1 : 0] ? "true" : "false");
    return true;
  }
  if (cmd == "store_api_key") {
    auto args = call.args_json();
    bool openai = args.value("provider", "") == "openai";
    std::string key = args.value("key", "");
    // Refused before the flag is touched, so a key stored earlier still counts as configured. The
    // key's text is never kept.
    if (key.size() < 8) {
      reject_code(call, "InvalidApiKey");
      return true;
    }
    s.keys[openai ? 1 : 0] = true;
    call.resolver.resolve("null");
    return true;
  }
  if (cmd == "test_openrouter" || cmd == "test_openai") {
    bool openai = cmd == "test_openai";
    if (!s.keys[openai ? 1 : 0]) {
      reject_code(call, "InvalidApiKey");
    } else {
      call.resolver.resolve(json(openai ? "gpt-transcribe" : "openai/gpt-transcribe").dump());
    }
    return true;
  }
  if (cmd == "open_openrouter_models") {
    call.resolver.resolve("null");
    return true;
  }
  if (cmd == "preview_dsp") {
    // Null until a sample has been stopped; after that, each call gives a fresh nonce.
    call.resolver.resolve(s.sample_recorded ? preview(s).dump() : "null");
    return true;
  }
  if (cmd == "start_filter_sample") {
    // A refused start changes no state, so a following stop is refused too unless a recording was
    // already running.
    if (script.contains("sampleRefusal")) {
      reject_code(call, script["sampleRefusal"]);
      return true;
    }
    s.sample_recording = true;
    call.resolver.resolve("null");
    emit_all(s, "filter://sample", "true");
    return true;
  }
  if (cmd == "stop_filter_sample") {
    if (!s.sample_recording) {
      reject_code(call, "AudioCaptureFailed");
      return true;
    }
    s.sample_recording = false;
    // Stays set until the script's text changes, even while another sample is recorded.
    s.sample_recorded = true;
    call.resolver.resolve(preview(s).dump());
    emit_all(s, "filter://sample", "false");
    return true;
  }
  return false;
}

}  // namespace murmia::page_test
