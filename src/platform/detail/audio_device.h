// What a host's endpoint answers for a Device (platform/audio_host.h): the Windows host's endpoints and the
// simulated ones are kinds of it, and a Device hands each call to its endpoint.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/audio_host.h"

namespace murmia::platform::detail {

class DeviceState {
 public:
  virtual ~DeviceState() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<std::string, std::string> id() const = 0;
  virtual DataFlow data_flow() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      std::shared_ptr<DeviceState> self, const StreamConfig& config, InputCallback data, ErrorCallback error) const = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      std::shared_ptr<DeviceState> self, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) const = 0;
};

}  // namespace murmia::platform::detail
