// The parts of the audio host that are the same for every backend: the names of the sample formats and the texts of
// stream errors.
#include "platform/audio_host.h"

namespace murmia::platform {

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64", "U8",    "U16",
                                               "U24", "U32", "U64", "F32", "F64", "DsdU8", "DsdU16"};
  const auto i = static_cast<std::size_t>(format);
  return i < std::size(names) ? names[i] : std::string_view("unknown");
}

std::string_view stream_error_standard_text(StreamError::Kind kind) {
  switch (kind) {
    case StreamError::Kind::buffer_xrun:
      return "A buffer overrun or underrun occurred";
    case StreamError::Kind::device_not_available:
      return "The requested device is no longer available. For example, it has been unplugged";
    case StreamError::Kind::backend_specific:
      break;
  }
  return "A backend-specific error has occurred";
}

std::string stream_error_text(const StreamError& error) {
  if (error.message) return *error.message;
  return std::string(stream_error_standard_text(error.kind));
}

}  // namespace murmia::platform
