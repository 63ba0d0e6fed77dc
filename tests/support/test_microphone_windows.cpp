// Wine's test microphone. Wine's audio runs over ALSA, and ALSA reads ~/.asoundrc, so the test writes one into the
// HOME it runs under (a folder of its own that CTest gives it: MURMIA_AUDIO_TEST_HOME, which it also sets as HOME)
// that makes:
//   - the default capture device a `file` plugin over the `null` plugin, reading its samples from `infile`. The
//     file holds raw samples in the format the plugin itself is opened with; a `plug` in front of it fixes that
//     format (32-bit float, two channels, 48000 Hz), so the file is written in it whatever Wine asks for, and the
//     sound is followed by a long silence: past the end of the file the plugin leaves the buffer as the previous
//     reads left it, which would repeat old sound;
//   - the default output the `null` plugin, which discards what it is given.
// Wine lists the two as "In: default" and "Out: default" (its names for ALSA's default devices) and mixes in
// 32-bit float, two channels at 48000 Hz, with a shared-mode buffer of three 10 ms periods (1440 frames).
//
// What this recipe does not do is pace the sound: ALSA's null plugin always has frames ready, and Wine's audio
// thread, which wakes every 10 ms, fills all the room of its buffer each time, so a client that takes every packet
// it is signalled for gets the file's samples, exactly and in order, at up to three times real time. Stock
// alsa-lib offers no software device with a clock of its own (its sharing plugins need a sound card underneath),
// and there is no sound card, PulseAudio or PipeWire here. Wine also reads (and drops) the first buffer before the
// stream's first packet, so a recording starts 1440 frames into the file.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/test_microphone.h"

namespace murmia::testing {

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t wine_buffer_frames = 1440;
constexpr std::uint32_t silence_seconds = 20;

std::optional<std::string> environment(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  if (n == 0 || n >= 4096) return std::nullopt;
  std::string out;
  for (DWORD i = 0; i < n; ++i) {
    if (buffer[i] > 0x7F) return std::nullopt;  // the folders of the build are ASCII
    out.push_back(static_cast<char>(buffer[i]));
  }
  return out;
}

}  // namespace

std::expected<TestMicrophone, std::string> TestMicrophone::install(std::span<const float> sound) {
  const auto home = environment(L"MURMIA_AUDIO_TEST_HOME");
  if (!home || home->empty() || home->front() != '/')
    return std::unexpected(std::string(
        "MURMIA_AUDIO_TEST_HOME does not name the test's own HOME folder (a Unix path); run the test through CTest"));
  if (const auto unix_home = environment(L"HOME"); unix_home && *unix_home != *home)
    return std::unexpected("HOME is " + *unix_home + ", not the test's own folder " + *home);
  // The build's folders are under Wine's drive Z:, the Unix root.
  const std::filesystem::path folder = std::filesystem::path("Z:" + *home);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot make " + *home + ": " + ec.message());

  const std::string raw_unix = *home + "/test-microphone.f32";
  {
    std::ofstream raw(folder / "test-microphone.f32", std::ios::binary | std::ios::trunc);
    std::vector<float> frames;
    frames.reserve(sound.size() * 2);
    for (const float x : sound) {
      frames.push_back(x);
      frames.push_back(x);
    }
    raw.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
    const std::vector<char> silence(std::size_t{rate} * 2 * 4, 0);
    for (std::uint32_t s = 0; s < silence_seconds; ++s) raw.write(silence.data(), static_cast<std::streamsize>(silence.size()));
    if (!raw) return std::unexpected("cannot write " + raw_unix);
  }
  {
    std::ofstream config(folder / ".asoundrc", std::ios::trunc);
    config << "# Written by the Murmia audio tests.\n"
              "pcm.!default { type asym  playback.pcm \"murmia_test_output\"  capture.pcm \"murmia_test_microphone\" }\n"
              "pcm.murmia_test_output { type null }\n"
              "pcm.murmia_test_microphone { type plug\n"
              "  slave { pcm \"murmia_test_file\"  format FLOAT_LE  channels 2  rate 48000 } }\n"
              "pcm.murmia_test_file { type file  slave.pcm \"null\"  file \"/dev/null\"  format \"raw\"\n"
              "  infile \""
           << raw_unix << "\" }\n";
    if (!config) return std::unexpected("cannot write " + *home + "/.asoundrc");
  }
  return TestMicrophone("In: default", rate, wine_buffer_frames);
}

TestMicrophone::TestMicrophone(TestMicrophone&& other) noexcept
    : name_(std::move(other.name_)), sample_rate_(other.sample_rate_), buffer_frames_(other.buffer_frames_) {
  other.owner_ = false;
}

TestMicrophone::~TestMicrophone() = default;

}  // namespace murmia::testing
