// The keyboard's test controls on Windows: an input seam, installed on the first call of a control here, that
// keeps the calls' records, sleeps each call's cost on the installed clock, hands the accepted records on to the
// system's SendInput, lets the desk thread take what they typed before the call answers, and answers the held keys
// before the system's key state.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/testing/keyboard_probe.h"
#include "platform/win32/desk_internal.h"
#include "platform/win32/input_seam.h"

namespace murmia::platform::probes {
namespace {

constexpr std::size_t kept_call_records = 1 << 16;

struct HeldKey {
  Vk key;
  Instant from;
  Instant until;
};

class ScriptedKeyboard final : public win32::InputSeam {
 public:
  std::uint32_t send(std::span<const KeyInput> inputs,
                     const std::function<std::uint32_t(std::span<const KeyInput>)>& system) override {
    std::size_t call = 0;
    std::function<Duration(std::size_t)> call_cost;
    std::function<std::uint32_t(std::size_t, std::uint32_t)> call_acceptance;
    {
      std::lock_guard lock(mutex);
      call = call_count++;
      if (kept_records + inputs.size() <= kept_call_records) {
        kept.emplace_back(inputs.begin(), inputs.end());
        kept_records += inputs.size();
      }
      call_cost = cost;
      call_acceptance = acceptance;
    }
    if (call_cost) sys_clock().sleep_for(call_cost(call));
    const auto sent = static_cast<std::uint32_t>(inputs.size());
    const std::uint32_t offered = call_acceptance ? std::min(call_acceptance(call, sent), sent) : sent;
    const std::uint32_t accepted = offered == 0 ? 0 : std::min(system(inputs.first(offered)), offered);
    // What the records typed reaches the desk's windows before the call answers, as the simulated desktop's does.
    if (accepted != 0) win32::settle_desk_input();
    std::function<void(std::size_t)> call_hook;
    {
      std::lock_guard lock(mutex);
      for (std::uint32_t i = 0; i < accepted; ++i) {
        const std::uint32_t id = inputs[i].vk != 0 ? inputs[i].vk : 0x10000u + inputs[i].unicode;
        if (inputs[i].key_up) {
          down.erase(id);
        } else {
          down.insert(id);
        }
      }
      call_hook = hook;
    }
    if (call_hook) call_hook(call);
    return accepted;
  }

  std::optional<std::int16_t> key_state(Vk key) override {
    const Instant now = sys_clock().now();
    std::lock_guard lock(mutex);
    for (const auto& h : holds) {
      if (h.key == key && h.from <= now && now < h.until) return static_cast<std::int16_t>(0x8000);
    }
    return std::nullopt;
  }

  std::mutex mutex;
  std::function<std::uint32_t(std::size_t, std::uint32_t)> acceptance;
  std::function<Duration(std::size_t)> cost;
  std::function<void(std::size_t)> hook;
  std::vector<std::vector<KeyInput>> kept;
  std::size_t kept_records = 0;
  std::size_t call_count = 0;
  std::set<std::uint32_t> down;
  std::vector<HeldKey> holds;
};

ScriptedKeyboard& scripted_keyboard() {
  static ScriptedKeyboard* k = [] {
    auto* made = new ScriptedKeyboard();  // delivery threads may outlive statics
    win32::install_input_seam(made);
    return made;
  }();
  return *k;
}

}  // namespace

void KeyboardScript::set_acceptance(std::function<std::uint32_t(std::size_t, std::uint32_t)> acceptance) {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  k.acceptance = std::move(acceptance);
}

void KeyboardScript::set_call_cost(std::function<Duration(std::size_t)> cost) {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  k.cost = std::move(cost);
}

void KeyboardScript::on_call(std::function<void(std::size_t)> hook) {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  k.hook = std::move(hook);
}

std::vector<std::vector<KeyInput>> KeyboardScript::calls() {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  return k.kept;
}

std::set<std::uint32_t> KeyboardScript::keys_down() {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  return k.down;
}

void KeyboardScript::hold(Vk key, Instant from, Instant until) {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  k.holds.push_back({key, from, until});
}

void KeyboardScript::reset() {
  auto& k = scripted_keyboard();
  std::lock_guard lock(k.mutex);
  k.acceptance = nullptr;
  k.cost = nullptr;
  k.hook = nullptr;
  k.kept.clear();
  k.kept_records = 0;
  k.call_count = 0;
  k.down.clear();
  k.holds.clear();
}

}  // namespace murmia::platform::probes
