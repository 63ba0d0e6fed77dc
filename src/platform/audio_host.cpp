// The parts of the audio host that are the same for every backend: the names of the sample formats, the texts of
// stream errors, and a Device handing its calls to its host's endpoint.
#include "platform/audio_host.h"

#include "platform/detail/audio_device.h"

namespace murmia::platform {

std::string_view sample_format_name(SampleFormat format) {
  // The position in this table is the enumerator's value, so both lists must keep the same order:
  // F32 is the eleventh enumerator, value 10, and names[10] is "F32". A format inserted in the
  // enum alone would shift every later name.
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64", "U8",    "U16",
                                               "U24", "U32", "U64", "F32", "F64", "DsdU8", "DsdU16"};
  const auto i = static_cast<std::size_t>(format);
  // A value cast from outside the enumerators gets "unknown" instead of a read past the table.
  return i < std::size(names) ? names[i] : std::string_view("unknown");
}

std::string_view stream_error_standard_text(StreamError::Kind kind) {
  switch (kind) {
    case StreamError::Kind::buffer_xrun:
      return "A buffer overrun or underrun occurred";
    case StreamError::Kind::device_not_available:
      return "The requested device is no longer available. For example, it has been unplugged";
    case StreamError::Kind::backend_specific:
      // Leaves the switch for the shared ending, which also answers a value that matches no
      // enumerator.
      break;
  }
  return "A backend-specific error has occurred";
}

std::string stream_error_text(const StreamError& error) {
  // Presence decides, not content: a message that is present but empty is returned as the empty
  // text, without falling back to the standard one.
  if (error.message) return *error.message;
  return std::string(stream_error_standard_text(error.kind));
}

// Every call goes straight through state_, so a Device must be built around a non-null state.
std::expected<std::string, std::string> Device::name() const { return state_->name(); }
std::expected<std::string, std::string> Device::id() const { return state_->id(); }
DataFlow Device::data_flow() const { return state_->data_flow(); }
std::expected<StreamConfig, std::string> Device::default_input_config() const {
  return state_->default_input_config();
}
std::expected<StreamConfig, std::string> Device::default_output_config() const {
  return state_->default_output_config();
}

std::expected<std::unique_ptr<Stream>, std::string> Device::build_input_stream(const StreamConfig& config,
                                                                               InputCallback data,
                                                                               ErrorCallback error) const {
  // The owning pointer goes along as an argument because the endpoint, called through it, would
  // otherwise see only a plain this.
  return state_->build_input_stream(state_, config, std::move(data), std::move(error));
}

std::expected<std::unique_ptr<Stream>, std::string> Device::build_output_stream(const StreamConfig& config,
                                                                                OutputCallback data,
                                                                                ErrorCallback error) const {
  return state_->build_output_stream(state_, config, std::move(data), std::move(error));
}

}  // namespace murmia::platform
