/*
 * Gives capture endpoints ids built from their names and their order in the host's list, and turns
 * such an id back into a device by counting same-named endpoints in a second listing.
 * choose_input_device decides on plain data; select_input_device carries the decision out and may
 * end at the default device or fail. Listing and selecting must count names alike, or a stored id
 * would open another microphone.
 */
#include "audio/capture/microphones.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "json/json_writer.h"

namespace murmia::audio {

namespace {
AppError microphone_unavailable() { return AppError(ErrorKind::MicrophoneUnavailable); }
}  // namespace

// A missing default device or an unreadable default name is no error; no entry is then marked as
// default.
std::expected<std::vector<InputDeviceInfo>, std::string> enumerate_input_devices(platform::AudioHost& host) {
  std::optional<std::string> default_name;
  if (auto d = host.default_input_device()) {
    if (auto n = d->name()) default_name = std::move(*n);
  }
  auto endpoints = host.devices(platform::DataFlow::capture);
  if (!endpoints) return std::unexpected(endpoints.error());

  std::map<std::string, std::uint32_t> count;
  std::vector<InputDeviceInfo> out;
  for (const auto& endpoint : *endpoints) {
    InputDeviceInfo info;
    auto n = endpoint.name();
    info.name = n ? std::move(*n) : std::string("Unknown");
    const std::uint32_t seen = ++count[info.name];
    info.id = seen == 1 ? info.name : fmt::format("{} #{}", info.name, seen);
    // The default is matched by name, so without the `seen` test two devices of that name would
    // both be marked.
    info.is_default = default_name && *default_name == info.name && seen == 1;
    if (auto config = endpoint.default_input_config()) {
      info.sample_rate = config->sample_rate;
      info.channels = config->channels;
    }
    info.available = true;
    out.push_back(std::move(info));
  }
  return out;
}

// With "USB Mic #2" requested and only "USB Mic" listed, the answer is FallbackDefault if a
// default exists, otherwise Unavailable.
DeviceChoice choose_input_device(const std::optional<std::string>& requested, std::span<const std::string> listed_ids,
                                 bool has_default) {
  if (!requested || *requested == default_input_device_keyword)
    return has_default ? DeviceChoice::Default : DeviceChoice::Unavailable;
  if (std::find(listed_ids.begin(), listed_ids.end(), *requested) != listed_ids.end()) return DeviceChoice::Specific;
  return has_default ? DeviceChoice::FallbackDefault : DeviceChoice::Unavailable;
}

// Finds the default's endpoint id in the capture listing and returns that listed device; none when
// a step fails or the id is not listed.
std::optional<platform::Device> open_default_input_device(platform::AudioHost& host) {
  auto d = host.default_input_device();
  if (!d) return std::nullopt;
  auto id = d->id();
  if (!id) return std::nullopt;
  auto endpoints = host.devices(platform::DataFlow::capture);
  if (!endpoints) return std::nullopt;
  for (auto& e : *endpoints) {
    if (auto other = e.id(); other && *other == *id) return e;
  }
  return std::nullopt;
}

Result<SelectedDevice> select_input_device(platform::AudioHost& host, const std::optional<std::string>& requested) {
  auto listed = enumerate_input_devices(host);
  // A failed listing counts as an empty one, so a specific request goes on to the default device.
  const std::vector<InputDeviceInfo> devices = listed ? std::move(*listed) : std::vector<InputDeviceInfo>{};
  const bool has_default = host.default_input_device().has_value();
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.id);

  auto use_default = [&](bool fell_back) -> Result<SelectedDevice> {
    if (auto d = open_default_input_device(host)) return SelectedDevice{std::move(*d), fell_back};
    return std::unexpected(microphone_unavailable());
  };

  switch (choose_input_device(requested, ids, has_default)) {
    case DeviceChoice::Specific: {
      // Specific means the id is in `ids`, which was filled from `devices`, so the search always
      // finds an entry.
      const auto entry =
          std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *requested; });
      const std::string& wanted = entry->name;
      // Counts the same-named devices before the chosen one. For "USB Mic #2" k is 1, so the loop
      // skips the first "USB Mic" and returns the second. Parsing the id instead would misread a
      // device whose own name ends in " #2".
      const auto k = static_cast<std::size_t>(
          std::count_if(devices.begin(), entry, [&](const auto& d) { return d.name == wanted; }));
      if (auto endpoints = host.devices(platform::DataFlow::capture)) {
        std::size_t matched = 0;
        for (auto& e : *endpoints) {
          auto n = e.name();
          if (!n || *n != wanted) continue;
          if (matched++ == k) return SelectedDevice{std::move(e), false};
        }
      }
      // The device may have gone between the two listings; the default then takes its place.
      return use_default(true);
    }
    case DeviceChoice::Default:
      return use_default(false);
    case DeviceChoice::FallbackDefault:
      return use_default(true);
    case DeviceChoice::Unavailable:
      break;
  }
  return std::unexpected(microphone_unavailable());
}

Result<std::vector<InputDeviceInfo>> list_microphones(platform::AudioHost& host,
                                                      platform::Guarded<settings::AppSettings>& settings) {
  auto listed = enumerate_input_devices(host);
  if (!listed) return std::unexpected(microphone_unavailable());
  std::string stored;
  {
    // The lock covers only this copy; the search below runs without it.
    auto guard = settings.lock();
    stored = guard->input_device;
  }
  std::vector<InputDeviceInfo> out = std::move(*listed);
  if (!stored.empty() && stored != default_input_device_keyword &&
      std::none_of(out.begin(), out.end(), [&](const auto& d) { return d.id == stored; })) {
    InputDeviceInfo placeholder;
    placeholder.id = stored;
    placeholder.name = stored;
    // Rate and channels stay unset here and come out as null in the JSON.
    placeholder.available = false;
    out.insert(out.begin(), std::move(placeholder));
  }
  return out;
}

std::string microphones_json(std::span<const InputDeviceInfo> devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    json::append_json_string(out, d.id);
    out += ",\"name\":";
    json::append_json_string(out, d.name);
    out += ",\"isDefault\":";
    out += d.is_default ? "true" : "false";
    out += ",\"sampleRate\":";
    out += d.sample_rate ? std::to_string(*d.sample_rate) : "null";
    out += ",\"channels\":";
    out += d.channels ? std::to_string(*d.channels) : "null";
    out += ",\"available\":";
    out += d.available ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace murmia::audio
