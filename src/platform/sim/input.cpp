#include "platform/input.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop.h"
#include "platform/os.h"
#include "platform/sim/desktop_probe.h"
#include "platform/sim/input_probe.h"
#include "platform/text.h"

namespace murmia::platform {
namespace {

struct Hold {
  Vk key;
  Instant from;
  Instant until;
};

struct SimKeyboard {
  std::mutex mutex;
  std::map<Hwnd, std::u16string> texts;
  sim::Keyboard::Layout layout = sim::Keyboard::Layout::us;
  std::vector<Hold> holds;
  std::function<std::uint32_t(std::size_t, std::uint32_t)> acceptance;
  std::function<Duration(std::size_t)> cost;
  std::function<void(std::size_t)> hook;
  std::vector<std::vector<KeyInput>> calls;  // the first calls' records, up to kept_call_records in all
  std::size_t kept_records = 0;
  std::size_t call_count = 0;
  std::set<std::uint32_t> down;
};

SimKeyboard& keyboard() {
  static auto* k = new SimKeyboard;  // outlives detached delivery threads at process end
  return *k;
}

bool is_edit_class(std::u16string_view name) {
  const std::string text = lower_ascii(utf16_to_utf8(name));
  return text == "edit" || text.starts_with("richedit");
}

// What a virtual key other than Enter and Tab types under the layout; empty for keys that type nothing.
std::u16string layout_text(sim::Keyboard::Layout layout, Vk key) {
  const bool russian = layout == sim::Keyboard::Layout::russian;
  if (key == vk_space) return u" ";
  if (key == vk_oem_comma) return russian ? u"\u0431" : u",";
  if (key == vk_oem_period) return russian ? u"\u044e" : u".";
  if (key >= 'A' && key <= 'Z' && !russian) return std::u16string(1, static_cast<char16_t>(key - 'A' + 'a'));
  if (key >= '0' && key <= '9') return std::u16string(1, static_cast<char16_t>(key));
  return {};
}

// Under the keyboard's lock: one accepted record reaching the focused control.
void apply(SimKeyboard& k, const KeyInput& input) {
  const std::uint32_t id = input.vk != 0 ? input.vk : 0x10000u + input.unicode;
  if (input.key_up) {
    k.down.erase(id);
    return;
  }
  k.down.insert(id);
  const Hwnd control = sim::Desktop::focus_window();
  if (control == 0) return;
  const bool edit = is_edit_class(sim::Desktop::class_name(control));
  auto& text = k.texts[control];
  if (input.vk == vk_return) {
    text += edit ? u"\r\n" : u"\n";
  } else if (input.vk == vk_tab) {
    text += u'\t';
  } else if (input.vk != 0) {
    text += layout_text(k.layout, input.vk);
  } else if (input.unicode == u'\b' && edit) {
    if (!text.empty()) text.pop_back();  // an Edit control takes a typed backspace as the key
  } else {
    text += input.unicode;
  }
}

// User Interface Privilege Isolation: the keyboard input goes to the foreground window's thread, and Windows drops
// input meant for a process running at a higher integrity level than the sender's (an elevated window, for a
// program that is not): SendInput then accepts nothing. Windows goes by the levels the processes run at, whether
// or not the sender could read them.
bool blocked_by_privilege_isolation() {
  const Hwnd front = get_foreground_window();
  if (front == 0) return false;
  const auto receiver = get_window_thread_and_process_id(front).process_id;
  const auto own = static_cast<std::uint32_t>(process_id());
  return sim::Desktop::actual_integrity(receiver) > sim::Desktop::actual_integrity(own);
}

}  // namespace

std::uint32_t send_input(std::span<const KeyInput> inputs) {
  auto& k = keyboard();
  std::size_t call = 0;
  std::function<Duration(std::size_t)> cost;
  {
    std::lock_guard lock(k.mutex);
    call = k.call_count++;
    // A long transcript typed into the simulated desktop must not cost its records for the rest of the run.
    if (k.kept_records + inputs.size() <= sim::Keyboard::kept_call_records) {
      k.calls.emplace_back(inputs.begin(), inputs.end());
      k.kept_records += inputs.size();
    }
    cost = k.cost;
  }
  if (cost) sys_clock().sleep_for(cost(call));
  std::function<void(std::size_t)> hook;
  std::uint32_t accepted = 0;
  const bool isolated = blocked_by_privilege_isolation();
  {
    std::lock_guard lock(k.mutex);
    const auto sent = static_cast<std::uint32_t>(inputs.size());
    accepted = isolated ? 0 : k.acceptance ? std::min(k.acceptance(call, sent), sent) : sent;
    for (std::uint32_t i = 0; i < accepted; ++i) apply(k, inputs[i]);
    hook = k.hook;
  }
  if (hook) hook(call);
  return accepted;
}

std::int16_t get_async_key_state(Vk key) {
  const Instant now = sys_clock().now();
  std::lock_guard lock(keyboard().mutex);
  for (const auto& h : keyboard().holds) {
    if (h.key == key && h.from <= now && now < h.until) return static_cast<std::int16_t>(0x8000);
  }
  return 0;
}

namespace sim {

void Keyboard::focus(Hwnd window) { Desktop::set_focus(window); }

std::u16string Keyboard::text(Hwnd window) {
  std::lock_guard lock(keyboard().mutex);
  auto found = keyboard().texts.find(window);
  return found == keyboard().texts.end() ? std::u16string{} : found->second;
}

void Keyboard::set_text(Hwnd window, std::u16string text) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().texts[window] = std::move(text);
}

void Keyboard::set_layout(Layout layout) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().layout = layout;
}

Keyboard::Layout Keyboard::layout() {
  std::lock_guard lock(keyboard().mutex);
  return keyboard().layout;
}

void Keyboard::hold(Vk key, Instant from, Instant until) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().holds.push_back({key, from, until});
}

void Keyboard::set_acceptance(std::function<std::uint32_t(std::size_t, std::uint32_t)> acceptance) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().acceptance = std::move(acceptance);
}

void Keyboard::set_call_cost(std::function<Duration(std::size_t)> cost) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().cost = std::move(cost);
}

void Keyboard::on_call(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(keyboard().mutex);
  keyboard().hook = std::move(hook);
}

std::vector<std::vector<KeyInput>> Keyboard::calls() {
  std::lock_guard lock(keyboard().mutex);
  return keyboard().calls;
}

std::set<std::uint32_t> Keyboard::keys_down() {
  std::lock_guard lock(keyboard().mutex);
  return keyboard().down;
}

void Keyboard::reset() {
  auto& k = keyboard();
  std::lock_guard lock(k.mutex);
  k.texts.clear();
  k.layout = Layout::us;
  k.holds.clear();
  k.acceptance = nullptr;
  k.cost = nullptr;
  k.hook = nullptr;
  k.calls.clear();
  k.kept_records = 0;
  k.call_count = 0;
  k.down.clear();
}

}  // namespace sim
}  // namespace murmia::platform
