/*
 * Turns a device's WAVEFORMATEX into a MixFormat and converts single samples between the device's
 * bytes and float. read_mix_format comes first: it admits only the kinds and widths that the two
 * sample functions have a branch for, and these choose by kind and container_bits without checking
 * again. Both work on the one sample at p, so stepping through a frame is up to the caller.
 */
#include "platform/win32/wasapi_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace murmia::platform::win {
namespace {

// The sub-formats of WAVE_FORMAT_EXTENSIBLE: the old format tag in the first field of the media-subtype GUID.
constexpr GUID wave_subformat(std::uint16_t tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}

}  // namespace

std::expected<MixFormat, std::string> read_mix_format(const WAVEFORMATEX& wf) {
  MixFormat m;
  m.channels = wf.nChannels;
  m.rate = wf.nSamplesPerSec;
  m.container_bits = wf.wBitsPerSample;
  m.block_align = wf.nBlockAlign;
  std::uint16_t tag = wf.wFormatTag;
  // cbSize counts the bytes behind the WAVEFORMATEX; the cast below reads them, so a shorter
  // extension keeps its tag and is refused further down.
  if (tag == WAVE_FORMAT_EXTENSIBLE && wf.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wf);
    if (ext.SubFormat == wave_subformat(WAVE_FORMAT_PCM))
      tag = WAVE_FORMAT_PCM;
    else if (ext.SubFormat == wave_subformat(WAVE_FORMAT_IEEE_FLOAT))
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else
      tag = 0;
  }
  const std::uint16_t bits = m.container_bits;
  if (tag == WAVE_FORMAT_PCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    m.kind = MixFormat::Kind::integer;
    m.face = bits == 16 ? SampleFormat::I16 : SampleFormat::F32;
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT && (bits == 32 || bits == 64)) {
    m.kind = MixFormat::Kind::floating;
    m.face = SampleFormat::F32;
  } else {
    // Reports the tag from the header, so an unknown sub-format shows as 65534, not as the 0 set
    // above.
    return std::unexpected(fmt::format("the device's mix format is not supported (format tag {}, {} bits)",
                                       wf.wFormatTag, bits));
  }
  // Samples must be packed: two channels of 24 bits need 6 bytes a frame, and 8 are refused.
  if (m.channels == 0 || m.block_align != m.channels * (bits / 8))
    return std::unexpected(fmt::format("the device's mix format is not supported ({} channels, {} bytes a frame)",
                                       m.channels, m.block_align));
  return m;
}

// One device sample as a float in -1..1.
float device_sample(const MixFormat& m, const BYTE* p) {
  if (m.kind == MixFormat::Kind::floating) {
    if (m.container_bits == 32) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return static_cast<float>(d);
  }
  switch (m.container_bits) {
    case 8:
      // Eight-bit samples are unsigned around 128: 0 gives -1, 128 gives 0.
      return (static_cast<float>(p[0]) - 128.0f) * (1.0f / 128.0f);
    case 16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case 24: {
      // The three bytes fill the top of the word so that the shift back extends the sign: FF FF FF
      // becomes -1.
      const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                       static_cast<std::uint32_t>(p[1]) << 16 |
                                                       static_cast<std::uint32_t>(p[2]) << 24) >>
                             8;
      return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    default: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
  }
}

void put_device_sample(const MixFormat& m, BYTE* p, float x) {
  // NaN would pass through the clamp below and has no defined rounding, so it becomes silence.
  if (std::isnan(x)) x = 0.0f;
  // Floating formats keep values beyond -1..1; only integer ones are clamped.
  if (m.kind == MixFormat::Kind::floating) {
    if (m.container_bits == 32) {
      std::memcpy(p, &x, 4);
    } else {
      const double d = x;
      std::memcpy(p, &d, 8);
    }
    return;
  }
  const double c = std::clamp(static_cast<double>(x), -1.0, 1.0);
  switch (m.container_bits) {
    case 8:
      p[0] = static_cast<BYTE>(std::clamp(std::lround(c * 128.0) + 128, 0L, 255L));
      return;
    case 16: {
      // 1.0 rounds to 32768, one too many for 16 bits; the clamp makes it 32767 instead of letting
      // it wrap to -32768.
      const auto v = static_cast<std::int16_t>(std::clamp(std::lround(c * 32768.0), -32768L, 32767L));
      std::memcpy(p, &v, 2);
      return;
    }
    case 24: {
      const auto v = static_cast<std::int32_t>(std::clamp(std::lround(c * 8388608.0), -8388608L, 8388607L));
      p[0] = static_cast<BYTE>(v & 0xFF);
      p[1] = static_cast<BYTE>((v >> 8) & 0xFF);
      p[2] = static_cast<BYTE>((v >> 16) & 0xFF);
      return;
    }
    default: {
      // long has 32 bits on Windows and cannot hold 2147483648, hence llround.
      const auto v = static_cast<std::int32_t>(
          std::clamp(std::llround(c * 2147483648.0), -2147483648LL, 2147483647LL));
      std::memcpy(p, &v, 4);
      return;
    }
  }
}

}  // namespace murmia::platform::win
