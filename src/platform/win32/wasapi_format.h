// The endpoints' mix formats: what a format holds and how the face sees it, and one sample of such a buffer read
// as a float or written from one.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <expected>
#include <string>

#include "platform/audio_host.h"

namespace murmia::platform::win {

// What the endpoint's mix format holds, and how the face sees it.
struct MixFormat {
  enum class Kind : std::uint8_t { integer, floating };
  Kind kind = Kind::floating;
  std::uint16_t container_bits = 32;  // bits per sample in the buffer
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  SampleFormat face = SampleFormat::F32;
};

std::expected<MixFormat, std::string> read_mix_format(const WAVEFORMATEX& wf);

// One device sample as a float in -1..1.
float device_sample(const MixFormat& m, const BYTE* p);

void put_device_sample(const MixFormat& m, BYTE* p, float x);

}  // namespace murmia::platform::win
