// Test controls of the simulated audio host, which both backends answer: which endpoints exist, what each stream
// opened on them does, and what the output streams were given. The Linux backend's host is the simulated one; the
// Windows backend's host takes the simulated endpoints in place of the system's from an install (or reset) until
// the test uninstalls them. The program never includes this.
//
// Every stream opened on a device takes the next entry of that device's `streams` queue, or a copy of its
// `stream` when the queue is empty. An input stream delivers its source in 10 ms buffers (at least one frame),
// paced by the installed clock (so on the manual clock it moves only when the test advances time) or, when
// accelerated, in bursts of up to 5 s of audio every `burst_interval`. An output stream asks for 10 ms buffers in
// real time on the installed clock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "platform/clock.h"
#include "platform/testing/hang_guard.h"

namespace murmia::platform::sim {

// Holds a simulated step until the test opens it.
class Latch {
 public:
  void open();
  void wait();
  bool is_open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What an input stream delivers. Values reach the callback in the device's own format: for I16 a normalised value x
// becomes round(x × 32768) held to the 16-bit range (so a 16-bit WAV passes unchanged), for U16 that plus 32768;
// `raw` samples are handed over as they stand.
struct AudioSource {
  enum class Kind : std::uint8_t {
    silence,
    noise,      // quiet noise, as a manual run's microphone
    tone,       // a sine of `tone_hz` with peak `amplitude`, the same on every channel
    wav,        // a 16-bit PCM or 32-bit float WAV file; a mono file goes to every channel
    raw,        // interleaved values in the device's own sample format (I16, U16 or F32 scale)
    generator,  // `generator(frame, channel)`, normalised; it may throw
  };
  Kind kind = Kind::silence;
  double tone_hz = 440.0;
  double amplitude = 0.5;
  std::filesystem::path wav;
  std::vector<double> raw;
  std::function<double(std::uint64_t frame, std::uint16_t channel)> generator;
  // Frames to deliver; a wav or raw source ends with its data unless it loops. None for an endless source.
  std::optional<std::uint64_t> frames;
  bool loop = false;
};

enum class Pacing : std::uint8_t { real_time, accelerated };

// A fault of a running input stream, raised before the first buffer that starts at or after `at_frame`.
struct StreamFault {
  enum class Kind : std::uint8_t {
    xrun,            // the error callback gets a buffer overrun
    error,           // a backend-specific error with `message` (none: the standard text)
    device_removed,  // device_not_available, and delivery stops
  };
  Kind kind = Kind::error;
  std::uint64_t at_frame = 0;
  std::optional<std::string> message;
};

struct StreamScript {
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  Duration start_delay{};              // play() waits this long on the installed clock
  std::shared_ptr<Latch> start_latch;  // play() waits until the latch opens
  std::shared_ptr<Latch> drop_latch;   // dropping the stream waits until the latch opens
  AudioSource source;
  Pacing pacing = Pacing::real_time;
  std::shared_ptr<Clock> clock;  // paces the delivery in place of the installed clock when set
  Duration burst = std::chrono::seconds(5);  // accelerated: audio per burst (at most 5 s)
  Duration burst_interval = std::chrono::milliseconds(16);
  std::vector<StreamFault> faults;
};

struct SimDevice {
  std::optional<std::string> id;    // none: the identifier cannot be read
  std::optional<std::string> name;  // none: the name cannot be read
  DataFlow flow = DataFlow::capture;
  std::optional<StreamConfig> config;  // none: the default configuration cannot be read
  std::string config_error = "The requested device is no longer available";
  StreamScript stream;
  std::vector<StreamScript> streams;
};

struct AudioScript {
  std::vector<SimDevice> devices;             // in the host's order
  std::optional<std::string> default_input;   // a device id
  std::optional<std::string> default_output;  // a device id
  std::optional<std::string> enumeration_error;
};

// What one output stream was asked for.
struct OutputRecord {
  std::string device_id;
  StreamConfig config;
  std::vector<float> samples;  // interleaved; I16 values as they were written
  std::optional<Instant> started;
  std::optional<Instant> released;
};

class Audio {
 public:
  // Replaces every device; streams already open keep running on the old ones.
  static void install(AudioScript script);
  // Back to the two devices of a manual run.
  static void reset();
  // Back to the devices a process has when no test installed any: the two of a manual run on Linux (as reset), the
  // system's own endpoints on Windows. Streams already open keep running.
  static void uninstall();

  // Hot plug: a device arrives, or goes (live streams on it report device_not_available and stop delivering).
  static void add_device(SimDevice device);
  static void remove_device(const std::string& id);
  static void set_config(const std::string& id, std::optional<StreamConfig> config);
  static void set_default_input(std::optional<std::string> id);
  static void set_default_output(std::optional<std::string> id);
  static void set_enumeration_error(std::optional<std::string> text);
  // Queues one more stream script for the device.
  static void push_stream(const std::string& id, StreamScript script);

  // Streams built on the device so far.
  static std::size_t opens(const std::string& id);
  static std::size_t live_streams();
  // Blocks (real time, bounded by the hang guard unless the test asks for less) until no stream is live; answers
  // whether that happened.
  static bool wait_no_live_streams(int limit_ms = static_cast<int>(probes::hang_guard.count()));
  // Blocks until every live input stream of the device has delivered its whole (finite) source.
  static bool wait_source_done(const std::string& id, int limit_ms = static_cast<int>(probes::hang_guard.count()));
  // Frames delivered so far by input streams of the device.
  static std::uint64_t frames_delivered(const std::string& id);
  static std::vector<OutputRecord> outputs();
  static bool wait_outputs_released(std::size_t n, int limit_ms = static_cast<int>(probes::hang_guard.count()));
};

}  // namespace murmia::platform::sim
