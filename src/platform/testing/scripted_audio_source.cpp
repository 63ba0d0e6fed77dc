// The sources of the simulated microphones: WAV files, tones, noise, raw values and generators, read frame by
// frame, and a manual run's microphone looping a WAV.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/detail/scripted_audio_host.h"
#include "platform/testing/scripted_audio.h"

namespace murmia::platform {
namespace detail {

// Walks the chunks in file order, keeping the last format seen, and returns at the first data
// chunk. An empty data chunk succeeds with no samples, so a caller that needs sound must check for
// that.
std::expected<LoadedWav, std::string> load_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Neither reader checks bounds: each use below first makes sure that the bytes it needs lie
  // within the file.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | (std::uint32_t{u16(at + 2)} << 16); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::unexpected("not a WAV file: " + path.string());
  std::size_t at = 12;
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    // A data size larger than what the file holds is cut to the bytes present, so a truncated
    // recording still loads.
    const std::size_t end = std::min<std::size_t>(bytes.size(), body + size);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      format = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
      // Format 0xFFFE defers to the code at offset 24 of the chunk, which the sample format tests
      // below then use.
      if (format == 0xFFFE && size >= 26 && body + 26 <= bytes.size()) format = u16(body + 24);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // Zero also covers a format chunk that was too short to be read or that declares no
      // channels.
      if (channels == 0) return std::unexpected("WAV data before its format: " + path.string());
      LoadedWav wav;
      wav.channels = channels;
      wav.sample_rate = rate;
      if (format == 1 && bits == 16) {
        for (std::size_t p = body; p + 2 <= end; p += 2)
          wav.samples.push_back(static_cast<std::int16_t>(u16(p)) / 32768.0);
      } else if (format == 3 && bits == 32) {
        for (std::size_t p = body; p + 4 <= end; p += 4) {
          const std::uint32_t b = u32(p);
          float f;
          std::memcpy(&f, &b, 4);
          wav.samples.push_back(f);
        }
      } else {
        return std::unexpected("unsupported WAV sample format: " + path.string());
      }
      return wav;
    }
    // Chunks start on even offsets: a body of 5 bytes is followed by one pad byte, so the walk
    // moves on by 6.
    at = body + size + (size & 1);
  }
  return std::unexpected("WAV without data: " + path.string());
}

// The fixed seed makes every reader produce the same noise sequence.
SourceReader::SourceReader(sim::AudioSource source, StreamConfig config, LoadedWav wav)
    : source_(std::move(source)), config_(config), wav_(std::move(wav)), rng_(0x5eed) {}

std::optional<std::uint64_t> SourceReader::frames_left() const {
  std::optional<std::uint64_t> left;
  // Capping frame_ keeps the unsigned subtraction from wrapping: with 100 frames asked for and 120
  // read, 0 are left.
  if (source_.frames) left = *source_.frames - std::min(*source_.frames, frame_);
  if (!source_.loop) {
    std::optional<std::uint64_t> data;
    const std::uint16_t ch = std::max<std::uint16_t>(config_.channels, 1);
    if (source_.kind == sim::AudioSource::Kind::wav)
      data = wav_.samples.size() / std::max<std::uint16_t>(wav_.channels, 1);
    // Rounds up, so a partial last frame is still delivered: 5 values on 2 channels make 3 frames,
    // and next() fills the missing sample with the first value.
    if (source_.kind == sim::AudioSource::Kind::raw) data = (source_.raw.size() + ch - 1) / ch;
    if (data) {
      const std::uint64_t rest = *data - std::min(*data, frame_);
      left = left ? std::min(*left, rest) : rest;
    }
  }
  return left;
}

// Does not advance the frame: call it for each channel, then end_frame(). Noise draws a new number
// on every call, so its channels differ.
double SourceReader::next(std::uint16_t channel) {
  using K = sim::AudioSource::Kind;
  const std::uint16_t ch = std::max<std::uint16_t>(config_.channels, 1);
  // Raw values are already in the device's scale and skip native(); an empty list gives the
  // format's silence, which is 32768 for U16.
  if (source_.kind == K::raw) {
    if (source_.raw.empty()) return native(0.0);
    const std::size_t index = static_cast<std::size_t>((frame_ * ch + channel) % source_.raw.size());
    return source_.raw[index];
  }
  double x = 0.0;
  switch (source_.kind) {
    case K::silence:
    case K::raw:
      break;
    case K::noise:
      x = std::uniform_real_distribution<double>(-0.003, 0.003)(rng_);
      break;
    case K::tone: {
      const double rate = std::max<std::uint32_t>(config_.sample_rate, 1);
      x = source_.amplitude *
          std::sin(2.0 * 3.14159265358979323846 * source_.tone_hz * static_cast<double>(frame_) / rate);
      break;
    }
    case K::wav: {
      const std::uint16_t wch = std::max<std::uint16_t>(wav_.channels, 1);
      const std::size_t frames = wav_.samples.size() / wch;
      if (frames == 0) break;
      // Wraps around by itself; a source that does not loop ends only because the caller heeds
      // frames_left().
      const std::size_t f = static_cast<std::size_t>(frame_ % frames);
      // A mono WAV is repeated on every device channel, while a mono device hears only the first
      // channel of a stereo WAV.
      x = wav_.samples[f * wch + (channel % wch)];
      break;
    }
    case K::generator:
      x = source_.generator ? source_.generator(frame_, channel) : 0.0;
      break;
  }
  return native(x);
}

double SourceReader::native(double x) const {
  switch (config_.format) {
    case SampleFormat::I16:
      // The clamp matters at full scale: 1.0 would become 32768, one more than I16 holds.
      return std::clamp(std::round(x * 32768.0), -32768.0, 32767.0);
    case SampleFormat::U16:
      return std::clamp(std::round(x * 32768.0), -32768.0, 32767.0) + 32768.0;
    default:
      return x;
  }
}

std::expected<void, std::string> loop_scripted_microphone_wav(const std::filesystem::path& wav) {
  // The file is read before the table's mutex is taken, so device queries do not wait on the disk.
  // The samples serve only for the checks here; the source keeps just the path.
  auto loaded = load_wav(wav);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->samples.empty()) return std::unexpected("WAV without samples: " + wav.string());
  // Looks for the manual run's own microphone, not the table's current default, so this fails once
  // devices without that id are installed.
  const std::string microphone_id = *manual_run_audio_script().default_input;
  AudioTable& t = audio_table();
  std::lock_guard lock(t.mutex);
  auto device = find_audio_device(t, microphone_id);
  if (!device) return std::unexpected(std::string("the simulated microphone is not there"));
  if (device->script.config && loaded->sample_rate != device->script.config->sample_rate) {
    // Played at the wrong rate the speech would come out at the wrong pitch and speed.
    return std::unexpected(fmt::format("the WAV is at {} Hz, the microphone at {} Hz: {}", loaded->sample_rate,
                                       device->script.config->sample_rate, wav.string()));
  }
  device->script.stream.source = sim::AudioSource{.kind = sim::AudioSource::Kind::wav, .wav = wav, .loop = true};
  return {};
}

}  // namespace detail
}  // namespace murmia::platform
