// A microphone whose sound comes from the test, on the host the build records through: the sound (mono, 48000 Hz),
// then silence for as long as the stream runs, in real time, with a silent default output beside it. The Linux
// build scripts the simulated host with it. The Windows build gives Wine's audio (ALSA underneath) a capture
// device that reads the sound from a file and an output that discards what it is given; that needs an ALSA
// configuration in the HOME the test runs under, which must therefore be a folder of its own
// (MURMIA_AUDIO_TEST_HOME names it, and HOME must be the same), and it has to be in place before the process first
// touches the system's audio.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace murmia::testing {

class TestMicrophone {
 public:
  // Makes the microphone the host's default one; fails with a text when the system does not allow it.
  static std::expected<TestMicrophone, std::string> install(std::span<const float> sound);
  TestMicrophone(TestMicrophone&&) noexcept;
  TestMicrophone& operator=(TestMicrophone&&) = delete;
  ~TestMicrophone();

  // The name the host lists the microphone under.
  const std::string& name() const { return name_; }
  // The device's rate, and how many of its frames make one of its buffers.
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t buffer_frames() const { return buffer_frames_; }

 private:
  TestMicrophone(std::string name, std::uint32_t rate, std::uint32_t buffer_frames)
      : name_(std::move(name)), sample_rate_(rate), buffer_frames_(buffer_frames) {}
  std::string name_;
  std::uint32_t sample_rate_ = 48000;
  std::uint32_t buffer_frames_ = 480;
  bool owner_ = true;
};

}  // namespace murmia::testing
