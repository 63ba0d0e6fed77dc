// The microphones: listing the host's capture endpoints under stable ids ("USB Mic", "USB Mic #2"), turning a
// stored id back into a device when a capture opens (falling back to the system default), and the microphone
// list of the settings page. Every call enumerates afresh; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "platform/audio_host.h"
#include "platform/ranked_mutex.h"
#include "settings_model/app_settings.h"

namespace murmia::audio {

// The stored `inputDevice` value that asks for the system default.
inline constexpr std::string_view default_input_device_keyword = "default";

struct InputDeviceInfo {
  std::string id;    // the name, or "{name} #{n}" for the n-th device of that name
  std::string name;  // "Unknown" when it cannot be read
  bool is_default = false;
  std::optional<std::uint32_t> sample_rate;  // absent, with channels, when the configuration cannot be read
  std::optional<std::uint16_t> channels;
  bool available = true;  // false only for the placeholder of a stored device that is not listed
  friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

enum class DeviceChoice : std::uint8_t { Specific, Default, FallbackDefault, Unavailable };

struct SelectedDevice {
  platform::Device device;
  bool fell_back = false;  // another device than the requested one, because the requested one is missing
};

std::expected<std::vector<InputDeviceInfo>, std::string> enumerate_input_devices(platform::AudioHost& host);
DeviceChoice choose_input_device(const std::optional<std::string>& requested, std::span<const std::string> listed_ids,
                                 bool has_default);
std::optional<platform::Device> open_default_input_device(platform::AudioHost& host);
// Fails with MicrophoneUnavailable.
Result<SelectedDevice> select_input_device(platform::AudioHost& host, const std::optional<std::string>& requested);

// The microphone menu: the listed devices, after a placeholder for a stored device that is not listed. `settings`
// is the context's settings copy, locked only while `inputDevice` is read. Fails with MicrophoneUnavailable.
Result<std::vector<InputDeviceInfo>> list_microphones(platform::AudioHost& host,
                                                      platform::Guarded<settings::AppSettings>& settings);
// The compact JSON array the command answers, keys "id", "name", "isDefault", "sampleRate", "channels", "available".
std::string microphones_json(std::span<const InputDeviceInfo> devices);

}  // namespace murmia::audio
