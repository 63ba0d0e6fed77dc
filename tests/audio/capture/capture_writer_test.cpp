// Captures on scripted devices into real WAV files.
#include "audio/capture/capture_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio/capture/detail/capture_finish.h"
#include "audio/wav_file.h"
#include "audio_script.h"
#include "platform/thread.h"
#include "support/eventually.h"
#include "support/fault_fs_scope.h"
#include "support/log_capture.h"
#include "support/signal.h"
#include "support/temp_dir.h"

namespace murmia::audio {
namespace {

using platform::SampleFormat;
using platform::sim::AudioSource;
using platform::sim::StreamFault;
using testing::input_device;

// A running capture on its own thread, as its owner starts it.
struct RunningCapture {
  // Shared with the capture thread in both directions: the test raises it to ask for the end, and
  // the capture raises it itself when it stops at the frame limit.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CaptureLevels> meter;
  // Set by the capture when the requested device was not found and the default input was taken
  // instead. It is settled by the time the start report arrives, so tests read it right after the
  // start.
  std::shared_ptr<std::atomic<bool>> fell_back;
  platform::JoinHandle<Result<CaptureOutcome>> thread;
  CaptureStartReport report;

  // Only raises the flag and does not call wake_capture_writers, so the capture has to notice the
  // stop on its own. The join then waits for the last samples and the closing of the file.
  Result<CaptureOutcome> stop_and_join() {
    stop->store(true);
    return join();
  }
  // Two results are nested here: the outer one says whether the thread could be joined, the inner
  // one is what the capture returned. The inner one is moved out, so call this once per capture.
  Result<CaptureOutcome> join() {
    auto joined = thread.join();
    EXPECT_TRUE(joined.has_value());
    return std::move(*joined);
  }
};

// Starts a capture and blocks until its thread has sent the start report, so a caller can rely on
// the start being decided. Without a path the job gets no output and only runs the meter; the tap
// is part of the output, so it is dropped as well in that case.
RunningCapture start_capture(std::optional<std::filesystem::path> path, std::optional<std::string> device = {},
                             std::shared_ptr<CaptureTap> tap = nullptr) {
  auto [sender, receiver] = platform::oneshot<CaptureStartReport>();
  CaptureJob job;
  job.start_report = std::move(sender);
  job.device_id = std::move(device);
  if (path) job.output = CaptureOutput{*path, false, std::move(tap)};
  // These pointers are copied before the job is moved away below. Afterwards they are the test's
  // only link to the state the capture thread works on.
  auto stop = job.stop_requested;
  auto meter = job.meter;
  auto fell_back = job.fell_back;
  // The thread wrapper copies its body, so the job travels behind a shared pointer.
  auto shared_job = std::make_shared<CaptureJob>(std::move(job));
  // The body moves the job out of the shared pointer, so it can run only once.
  auto thread =
      platform::spawn(platform::ThreadOptions{}, [shared_job] { return run_capture_writer(std::move(*shared_job)); });
  EXPECT_TRUE(thread.has_value());
  // Waits for the capture thread. The result is a variant, and std::get below throws if it holds
  // something other than a report.
  auto report = receiver.recv();
  EXPECT_TRUE(std::holds_alternative<CaptureStartReport>(report));
  return RunningCapture{stop, meter, fell_back, std::move(*thread), std::get<CaptureStartReport>(report)};
}

// A 16-bit PCM WAV with any channel count and rate.
void write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     const std::vector<std::int16_t>& samples) {
  std::string b;
  // Writes the lowest byte first, as RIFF files need, whatever the byte order of the machine.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  // The sample count already covers all channels, so two bytes each give the data size: 3 stereo
  // frames are 6 samples and 12 bytes.
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  b += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36.
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  // Format tag 1 is integer PCM.
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  b += "data";
  u32(data);
  for (auto s : samples) u16(static_cast<std::uint16_t>(s));
  testing::write_file(path, b);
}

// Reads a finished recording back as 16-bit integers, so tests can compare exact values: 0.5 times
// 32768 gives 16384. It also checks that the file is at 48 kHz, whatever rate the device had. An
// unreadable file records a failure and yields an empty vector.
std::vector<std::int16_t> stored_samples(const std::filesystem::path& path) {
  auto wav = read_capture_wav(path);
  EXPECT_TRUE(wav.has_value());
  std::vector<std::int16_t> out;
  if (!wav) return out;
  EXPECT_EQ(wav->sample_rate, 48000u);
  for (float f : wav->samples) out.push_back(static_cast<std::int16_t>(std::lround(f * 32768.0f)));
  return out;
}

TEST(CaptureWriter, StereoDeviceAt44100FedFromAWavBecomesA48kMonoRecording) {
  testing::TempDir dir;
  // Not a whole number of bursts: at 250 ms a burst has 11025 frames, so 56445 frames are five
  // full bursts and a last one of 1320. The end of the recording thus depends on the short
  // remainder being kept.
  const std::uint64_t frames = 44100 + 12345;
  const auto left = testing::sine_wave(1000.0, 44100.0, frames, 0.5);
  std::vector<std::int16_t> interleaved;
  // Both channels carry the same value, so averaging them to mono leaves the amplitude at 0.5.
  for (float x : left) {
    const auto v = static_cast<std::int16_t>(std::lround(x * 32767.0f));
    interleaved.push_back(v);
    interleaved.push_back(v);
  }
  write_pcm16_wav(dir / "source.wav", 44100, 2, interleaved);
  auto device = input_device("{usb}", "USB Mic", 44100, 2, SampleFormat::I16);
  device.stream.source.kind = AudioSource::Kind::wav;
  device.stream.source.wav = dir / "source.wav";
  device.stream.burst = std::chrono::milliseconds(250);
  testing::AudioScope audio(testing::single_input(device));
  testing::LogCapture log;

  const auto path = dir / "audio" / "rec.raw.wav";
  // Asks for the device by its name, not by its id "{usb}", and the fallback flag must stay clear.
  auto capture = start_capture(path, std::string("USB Mic"));
  ASSERT_TRUE(capture.report.has_value());
  EXPECT_FALSE(capture.fell_back->load());
  // The stop may come only after the source has run dry. Stopping earlier would make the length
  // depend on timing, and the exact frame count below could not hold.
  ASSERT_TRUE(platform::sim::Audio::wait_source_done("{usb}"));
  auto outcome = capture.stop_and_join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail();

  // 56445 frames at 44.1 kHz become 61436.7 at 48 kHz, rounded to 61437. The duration then drops
  // its fraction: 61437 * 1000 / 48000 gives 1279 ms.
  const auto expected_frames = static_cast<std::uint64_t>(std::llround(48000.0 * frames / 44100.0));
  EXPECT_EQ(outcome->path, path);
  EXPECT_FALSE(outcome->output_flag);
  EXPECT_EQ(outcome->duration_ms, expected_frames * 1000 / 48000);
  EXPECT_EQ(outcome->sample_rate, 48000u);
  EXPECT_FALSE(outcome->truncated);
  EXPECT_FALSE(outcome->limit_reached);
  EXPECT_FALSE(outcome->stream_error.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "audio" / "rec.raw.wav.tmp"));
  auto wav = read_capture_wav(path);
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->samples.size(), expected_frames);
  // Measuring starts 4800 samples in, which is 100 ms, so the onset of the sound does not count.
  EXPECT_NEAR(testing::amplitude_at(wav->samples, 1000.0, 48000.0, 4800, expected_frames - 4800), 0.5, 0.01);
  EXPECT_TRUE(log.contains("capture finalized"));
  EXPECT_TRUE(log.contains("input_rate=44100"));
  EXPECT_TRUE(log.contains("limit_reached=false"));
}

TEST(CaptureWriter, SampleConversionAndMonoMix) {
  struct Case {
    const char* name;
    SampleFormat format;
    std::uint16_t channels;
    std::vector<double> raw;
    std::vector<std::int16_t> stored;
  };
  // Samples are scaled to -1..1, averaged over the channels, clamped, and stored times 32767. So
  // 0.5 gives 16383.5, rounded to 16384, and -32768 comes back as -32767. For unsigned input 32768
  // is the zero point, and 65535 ends at 32766.
  const Case cases[] = {
      {"unsigned 16-bit: 0, 32768, 65535", SampleFormat::U16, 1, {0, 32768, 65535}, {-32767, 0, 32766}},
      {"signed 16-bit: -32768, 0, 16384", SampleFormat::I16, 1, {-32768, 0, 16384}, {-32767, 0, 16384}},
      {"float 0.5 at 48 kHz", SampleFormat::F32, 1, {0.5}, {16384}},
      {"stereo frames (0.5, -0.5), (1, 1)", SampleFormat::F32, 2, {0.5, -0.5, 1.0, 1.0}, {0, 32767}},
      {"three channels average", SampleFormat::F32, 3, {0.3, 0.3, 0.3}, {9830}},
      {"NaN is stored as silence", SampleFormat::F32, 1, {std::nan(""), 0.25}, {0, 8192}},
      {"beyond full scale is clamped", SampleFormat::F32, 1, {1.5, -3.0}, {32767, -32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The device runs at 48 kHz, the rate of the file, so each input frame gives one stored sample
    // and the values can be compared exactly.
    auto device = input_device("{dev}", "Mic", 48000, c.channels, c.format);
    device.stream.source.kind = AudioSource::Kind::raw;
    device.stream.source.raw = c.raw;
    testing::AudioScope audio(testing::single_input(device));
    auto capture = start_capture(dir / "c.wav");
    ASSERT_TRUE(capture.report.has_value());
    ASSERT_TRUE(platform::sim::Audio::wait_source_done("{dev}"));
    auto outcome = capture.stop_and_join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(stored_samples(dir / "c.wav"), c.stored);
  }
}

TEST(CaptureWriter, AcceleratedDeviceStopsAtTheFrameLimit) {
  testing::TempDir dir;
  auto device = input_device("{fast}", "Fast Mic", 48000, 1, SampleFormat::F32);
  // No frame count is set for the tone, and nobody asks for a stop, so it is the limit that ends
  // this capture.
  device.stream.source.kind = AudioSource::Kind::tone;
  testing::AudioScope audio(testing::single_input(device));
  auto capture = start_capture(dir / "long.raw.wav");
  ASSERT_TRUE(capture.report.has_value());
  auto outcome = capture.join();  // ends by itself
  ASSERT_TRUE(outcome.has_value());
  // The test never raised the flag; the capture did so itself on reaching the limit.
  EXPECT_TRUE(capture.stop->load());
  EXPECT_TRUE(outcome->limit_reached);
  EXPECT_TRUE(outcome->truncated);
  EXPECT_EQ(outcome->duration_ms, 781248u);
  EXPECT_EQ(std::filesystem::file_size(dir / "long.raw.wav"), capture_file_byte_limit);
}

// The steps after the stream is gone, where the rest of the samples alone may reach the limit.
TEST(CaptureWriter, ReachingTheLimitWhileFinishingTruncates) {
  struct Case {
    const char* name;
    std::uint64_t written_before;
    std::size_t pending;
    std::uint32_t rate;
    bool limit;
  };
  // At 48 kHz samples pass one to one: with room for 100, a rest of 300 hits the limit and a rest
  // of 50 ends 50 below it. At 44.1 kHz the output is longer than the input, so 300 become about
  // 327 and 2048 about 2229, both beyond the room left.
  const Case cases[] = {
      {"the rest of the samples reach the limit", capture_frame_limit - 100, 300, 48000, true},
      {"the rest fits below the limit", capture_frame_limit - 100, 50, 48000, false},
      {"the resampler's tail reaches the limit", capture_frame_limit - 100, 300, 44100, true},
      {"the final feed reaches the limit", capture_frame_limit - 100, 2048, 44100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto writer = CaptureWavWriter::create(dir / "x.wav.tmp");
    ASSERT_TRUE(writer.has_value());
    auto resampler = CaptureResampler::create(c.rate);
    ASSERT_TRUE(resampler.has_value());
    // The counter alone is set close to the limit, while the file behind the writer is still
    // empty. This reaches the limit without first writing a full-length recording. The call
    // advances the counter as it writes.
    std::uint64_t written = c.written_before;
    std::vector<float> pending(c.pending, 0.25f);
    auto flags = detail::finish_capture_samples(pending, *resampler, *writer, written, false);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(flags->limit_reached, c.limit);
    EXPECT_EQ(flags->truncated, c.limit);
    // The count stands exactly at the limit when the limit was reached and nowhere near the
    // overshoot the input would have caused: the surplus is cut off.
    EXPECT_EQ(written == capture_frame_limit, c.limit);
    EXPECT_LE(written, capture_frame_limit);
  }
}

TEST(CaptureWriter, OverrunsBeforeTheFirstDataDoNotTruncateAfterwardsTheyDo) {
  struct Case {
    const char* name;
    std::uint64_t at_frame;
    bool truncated;
    const char* flag;
  };
  // An overrun at frame 0 costs nothing that was already being recorded, so it is only logged as a
  // startup event. At frame 4800, 100 ms into the sound, it leaves a gap in the recording, which
  // therefore counts as truncated.
  const Case cases[] = {{"before the first data", 0, false, "startup_discontinuity=true"},
                        {"after data", 4800, true, "device_discontinuity=true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto device = input_device("{dev}", "Mic", 48000, 1, SampleFormat::F32);
    device.stream.source.kind = AudioSource::Kind::tone;
    // One second of sound, so the source ends and the wait below can return.
    device.stream.source.frames = 48000;
    device.stream.faults = {StreamFault{StreamFault::Kind::xrun, c.at_frame, std::nullopt}};
    testing::AudioScope audio(testing::single_input(device));
    testing::LogCapture log;
    auto capture = start_capture(dir / "x.wav");
    ASSERT_TRUE(platform::sim::Audio::wait_source_done("{dev}"));
    auto outcome = capture.stop_and_join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->truncated, c.truncated);
    // An overrun is not a stream failure: the capture goes on until it is stopped.
    EXPECT_FALSE(outcome->stream_error.has_value());
    EXPECT_TRUE(log.contains(c.flag));
  }
}

TEST(CaptureWriter, StreamFailuresEndTheCaptureAndKeepTheFirstText) {
  struct Case {
    const char* name;
    std::vector<StreamFault> faults;
    std::function<double(std::uint64_t, std::uint16_t)> generator;
    const char* kept;
  };
  // Throws inside the device's callback at frame 2400, which is 50 ms at 48 kHz, the same point at
  // which the scripted faults strike. The exception has to reach the capture as a stream error
  // carrying its text.
  auto throwing = [](std::uint64_t frame, std::uint16_t) -> double {
    if (frame == 2400) throw std::runtime_error("boom");
    return 0.1;
  };
  const Case cases[] = {
      {"two errors",
       // Both at one frame, so the stream reports both before the capture can react and end it.
       {{StreamFault::Kind::error, 2400, std::string("first failure")},
        {StreamFault::Kind::error, 2400, std::string("second failure")}},
       nullptr,
       "first failure"},
      {"the device vanishes",
       {{StreamFault::Kind::device_removed, 2400, std::nullopt}},
       nullptr,
       "The requested device is no longer available. For example, it has been unplugged"},
      {"the source throws", {}, throwing, "data callback failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto device = input_device("{dev}", "Mic", 48000, 1, SampleFormat::F32);
    // The cases without a generator hold an empty function, which tests as false and selects the
    // plain tone.
    device.stream.source.kind = c.generator ? AudioSource::Kind::generator : AudioSource::Kind::tone;
    device.stream.source.generator = c.generator;
    device.stream.faults = c.faults;
    testing::AudioScope audio(testing::single_input(device));
    testing::LogCapture log;
    auto capture = start_capture(dir / "x.wav");
    auto outcome = capture.join();  // the stream error ends it
    // A stream failure is still a successful outcome: the file is finished with what arrived, and
    // the error travels as text inside the outcome.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stream_error, std::optional<std::string>(c.kept));
    // What arrived before the capture noticed is kept; a stream that stops at the failure holds its first 50 ms.
    if (c.faults.size() == 2) {
      EXPECT_GE(outcome->duration_ms, 50u);
    } else {
      EXPECT_EQ(outcome->duration_ms, 50u);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "x.wav"));
    EXPECT_TRUE(log.contains("stream_failed=true"));
    // The outcome keeps only the first error, but the log has to show both.
    if (c.faults.size() == 2) {
      EXPECT_TRUE(log.contains("error=first failure"));
      EXPECT_TRUE(log.contains("error=second failure"));
    }
  }
}

TEST(CaptureWriter, AQueueOverflowLogsOnceAndTruncates) {
  testing::TempDir dir;
  auto device = input_device("{dev}", "Mic", 8000, 1, SampleFormat::F32);
  device.stream.source.kind = AudioSource::Kind::tone;
  // 600 seconds of sound, which is below the 781 seconds where a capture reaches its limit.
  // Truncation here can thus come only from the overflow.
  device.stream.source.frames = 8000 * 600;
  device.stream.burst_interval = platform::Duration::zero();  // no pause between bursts: the queue cannot keep up
  testing::AudioScope audio(testing::single_input(device));
  testing::LogCapture log;
  auto capture = start_capture(dir / "x.wav");
  ASSERT_TRUE(platform::sim::Audio::wait_source_done("{dev}"));
  auto outcome = capture.stop_and_join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->truncated);
  EXPECT_FALSE(outcome->limit_reached);
  // Frames that found the queue full are missing, so the recording is shorter than the 600 seconds
  // played.
  EXPECT_LT(outcome->duration_ms, 600'000u);
  const auto messages = log.messages();
  // The count compares the bare message, without its fields. It must be 1 however many buffers
  // were dropped, so a long overflow cannot flood the log.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "capture queue overflow; recording continues"), 1);
  EXPECT_TRUE(log.contains("capture queue overflow; recording continues input_rate=8000"));
}

TEST(CaptureWriter, MeterOnlyCaptureWritesNothingAndKeepsTheMeterGoing) {
  testing::TempDir dir;
  auto device = input_device("{dev}", "Mic", 48000, 1, SampleFormat::F32);
  device.stream.pacing = platform::sim::Pacing::real_time;
  device.stream.source.kind = AudioSource::Kind::tone;
  device.stream.source.amplitude = 0.5;
  testing::AudioScope audio(testing::single_input(device));
  testing::LogCapture log;
  auto capture = start_capture(std::nullopt);
  ASSERT_TRUE(capture.report.has_value());
  // The start report can arrive before the first buffer, so this polls until the meter shows a
  // peak. The deadline turns a silent meter into a failed expectation below instead of a hang.
  for (const auto give_up = std::chrono::steady_clock::now() + platform::probes::hang_guard;
       snapshot_capture_levels(*capture.meter).peak == 0.0f && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NEAR(snapshot_capture_levels(*capture.meter).peak, 0.5f, 0.01f);
  auto outcome = capture.stop_and_join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->path.empty());
  // With no output in the job the flag comes back true, while start_capture puts false into every
  // output it makes.
  EXPECT_TRUE(outcome->output_flag);
  // The duration counts samples written to a file, so it stays 0 although sound was received.
  EXPECT_EQ(outcome->duration_ms, 0u);
  EXPECT_FALSE(outcome->truncated);
  EXPECT_FALSE(outcome->limit_reached);
  EXPECT_FALSE(log.contains("capture finalized"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CaptureWriter, FailuresAfterTheStartEndTheThreadWithTheirError) {
  testing::TempDir dir;
  // A rate of 0 passes the start of the stream and is refused only when the capture sets up its
  // processing. The test therefore sees a good start report followed by an error from the thread.
  auto zero = input_device("{zero}", "Zero", 0, 1, SampleFormat::F32);
  testing::AudioScope audio(testing::single_input(zero));
  auto capture = start_capture(dir / "z.wav");
  EXPECT_TRUE(capture.report.has_value());  // started, then refused
  auto outcome = capture.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), AppError(ErrorKind::AudioProcessingFailed, "invalid streaming sample rate"));
  EXPECT_TRUE(std::filesystem::exists(dir / "z.wav.tmp"));  // removing it is the owner's step
  // The temporary file is made before the rate is refused, so it holds a header and no samples.
  EXPECT_EQ(std::filesystem::file_size(dir / "z.wav.tmp"), wav_header_bytes);
}

TEST(CaptureWriter, AStoppedCaptureRightAfterTheStartKeepsWhatArrived) {
  testing::TempDir dir;
  auto device = input_device("{dev}", "Mic", 48000, 1, SampleFormat::F32);
  device.stream.pacing = platform::sim::Pacing::real_time;
  testing::AudioScope audio(testing::single_input(device));
  // No device is called "Default", so the capture takes the default input and says so in the flag.
  auto capture = start_capture(dir / "s.wav", std::string("Default"));
  ASSERT_TRUE(capture.report.has_value());
  EXPECT_TRUE(capture.fell_back->load());
  auto outcome = capture.stop_and_join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->truncated);
  auto wav = read_capture_wav(dir / "s.wav");
  ASSERT_TRUE(wav.has_value());
  // How much arrived before the stop depends on timing, so the duration is checked against the
  // file itself, with the same division that drops the fraction. This holds for an empty recording
  // too.
  EXPECT_EQ(outcome->duration_ms, wav->samples.size() * 1000 / 48000);
}

// The last drain follows the stream's drop at once, with no pause for late data: the drop returns only after the
// device's last callback has returned, so the file holds exactly what the device delivered up to then. Shown with
// stops at different points of a device delivering in bursts, and with a drop that the device outlasts (it keeps
// delivering for a while after the stop was asked for, as a real one does until its stream has stopped). At 48 kHz
// the file holds the very samples, in order (to the rounding of the 16-bit conversion).
TEST(CaptureWriter, AStopKeepsEveryFrameTheDeviceDelivered) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    int stop_after_ms;
    bool held_drop;  // the device goes on delivering (in real time) until 100 ms of sound came after the stop
  };
  const Case cases[] = {
      {"48 kHz mono, stopped at once", 48000, 1, 0, false},
      {"48 kHz mono, stopped mid-delivery", 48000, 1, 7, false},
      {"48 kHz mono, stopped later", 48000, 1, 20, false},
      {"48 kHz mono, the device outlasting the stop", 48000, 1, 30, true},
      {"44.1 kHz stereo, stopped mid-delivery", 44100, 2, 7, false},
      {"44.1 kHz stereo, the device outlasting the stop", 44100, 2, 30, true},
  };
  // Gives -30000 to 29999, stepping by 7919 and wrapping: frames 0, 1 and 2 are -30000, -22081 and
  // -14162. Since 7919 and 60000 share no factor, a value returns only after 60000 frames, so a
  // shift by a few frames cannot go unnoticed.
  const auto value = [](std::uint64_t frame) {
    return static_cast<std::int16_t>(static_cast<std::int64_t>(frame * 7919 % 60000) - 30000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Two seconds of values far apart from one frame to the next (a frame lost or repeated shows, the converter's
    // rounding does not); the device loops them.
    const std::uint64_t frames = std::uint64_t{c.rate} * 2;
    std::vector<std::int16_t> source;
    // Every channel of a frame gets the same value, so the mono mix equals the source.
    for (std::uint64_t f = 0; f < frames; ++f) source.insert(source.end(), c.channels, value(f));
    write_pcm16_wav(dir / "source.wav", c.rate, c.channels, source);
    auto device = input_device("{dev}", "Mic", c.rate, c.channels, SampleFormat::I16);
    device.stream.source.kind = AudioSource::Kind::wav;
    device.stream.source.wav = dir / "source.wav";
    device.stream.burst = std::chrono::milliseconds(250);
    auto latch = std::make_shared<platform::sim::Latch>();
    // The latch holds back the drop of the stream until it is opened, and real-time pacing lets
    // the device keep delivering meanwhile.
    if (c.held_drop) {
      device.stream.pacing = platform::sim::Pacing::real_time;
      device.stream.drop_latch = latch;
    }
    testing::AudioScope audio(testing::single_input(device));

    auto capture = start_capture(dir / "r.wav");
    ASSERT_TRUE(capture.report.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
    capture.stop->store(true);
    // Wakes the capture thread so that it sees the flag at once. The flag has to be raised first,
    // or the thread could wake, find nothing to do and wait again.
    wake_capture_writers();
    if (c.held_drop) {
      // Counted after the stop was raised, so the frames awaited below are ones that came later: a
      // tenth of the rate is 4800 frames at 48 kHz.
      const std::uint64_t at_stop = platform::sim::Audio::frames_delivered("{dev}");
      ASSERT_TRUE(testing::eventually(
          [&] { return platform::sim::Audio::frames_delivered("{dev}") >= at_stop + c.rate / 10; }))
          << "the device stopped delivering";
      // Must come before the join: the capture is waiting for the drop to finish, and the drop is
      // waiting for this latch.
      latch->open();
    }
    auto outcome = capture.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().detail();
    EXPECT_FALSE(outcome->truncated);
    // Read only after the join, when the stream is gone and the count can no longer grow.
    const std::uint64_t delivered = platform::sim::Audio::frames_delivered("{dev}");
    const auto stored = stored_samples(dir / "r.wav");
    if (c.rate == 48000) {
      ASSERT_EQ(stored.size(), delivered);
      std::size_t mismatched = 0;
      // Writing scales by 32767 and reading by 32768, so a large value comes back one lower in
      // size: 30000 is read as 29999. The index wraps because the device starts the source again
      // after its two seconds.
      for (std::size_t i = 0; i < stored.size(); ++i) mismatched += std::abs(stored[i] - value(i % frames)) > 1;
      EXPECT_EQ(mismatched, 0u);
    } else {
      // Resampling changes the values, so only the length can be compared here: 22050 frames
      // delivered must give 24000 stored.
      EXPECT_EQ(stored.size(),
                static_cast<std::uint64_t>(std::llround(48000.0 * static_cast<double>(delivered) / c.rate)));
    }
  }
}

// The recording's row is committed once the capture returns, so the file's data is on the disk before its rename
// and its name after it; the tap hears of the end first, so its own tail work runs beside the flush. A flush that
// fails fails the capture as a failed write does, and nothing stands under the final name.
TEST(CaptureWriter, TheRecordingIsOnTheDiskBeforeTheCaptureReturns) {
  // A tap that ignores the samples and notes how many file system calls had been logged when it
  // was told of the end. The number can be compared with positions in the same log later.
  struct EndSeen final : CaptureTap {
    platform::FaultFs* fs = nullptr;
    std::optional<bool> complete;
    std::size_t calls_before = 0;  // file system calls before the end was told
    void samples(std::span<const float>) override {}
    void finished(bool c) override {
      complete = c;
      calls_before = fs->log().size();
    }
  };
  struct Case {
    const char* name;
    std::optional<platform::FaultRule> rule;
  };
  // Each rule fails the first matching call with error 5, which comes back in the text of the
  // expected storage error. The short recording is flushed first when it ends, so that is the call
  // that fails.
  const Case cases[] = {
      {"every flush succeeds", std::nullopt},
      {"the data flush fails", platform::FaultRule{platform::FsOp::sync, "*.wav.tmp", 1, false, 5, std::nullopt}},
      {"the folder flush fails", platform::FaultRule{platform::FsOp::sync_dir, "*", 1, false, 5, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FaultFsScope fs;
    if (c.rule) fs->add_rule(*c.rule);
    auto device = input_device("{dev}", "Mic", 48000, 1, SampleFormat::F32);
    device.stream.pacing = platform::sim::Pacing::real_time;
    testing::AudioScope audio(testing::single_input(device));
    auto tap = std::make_shared<EndSeen>();
    // A plain pointer into the scope. It stays valid while the tap is used, because the capture is
    // joined before the scope ends.
    tap->fs = &*fs;
    const auto path = dir / "r.wav";
    auto capture = start_capture(path, std::nullopt, tap);
    ASSERT_TRUE(capture.report.has_value());
    auto outcome = capture.stop_and_join();

    const auto calls = fs->log();
    // Gives the position of a call in the log, or the size of the log if it was never made. So
    // "less than the size" means that the call happened, and "equal to the size" that it did not.
    const auto at = [&](const std::string& call) {
      return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    };
    const std::size_t data = at("sync " + wav_temporary_path(path).string());
    const std::size_t rename = at("rename " + wav_temporary_path(path).string());
    const std::size_t folder = at("sync_dir " + dir.path().string());
    // True in the failing cases as well, because the tap is told before any flush has been tried.
    EXPECT_EQ(tap->complete, std::optional<bool>(true));
    // With n calls logged before the tap was told, the next call has position n, so a flush at n
    // or later came after it.
    EXPECT_LE(tap->calls_before, data) << "the tap hears of the end before the flush";
    ASSERT_LT(data, calls.size());
    if (!c.rule) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_LT(data, rename);
      EXPECT_LT(rename, folder);
      EXPECT_LT(folder, calls.size());
      EXPECT_TRUE(read_capture_wav(path).has_value());
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), storage_failed("Input/output error (os error 5)"));
    // The folder is flushed after the rename, so a missing rename is expected only when the data
    // flush is the one that fails.
    if (c.rule->op == platform::FsOp::sync) {
      EXPECT_EQ(rename, calls.size()) << "a file whose data may be lost is never moved into place";
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// A long recording reaches the disk as it is made, every few seconds of audio, so the flush at its end has only
// the last seconds to write; a flush that fails on the way ends the capture with its error, as a failed write.
TEST(CaptureWriter, ALongRecordingIsFlushedAsItIsMade) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a flush on the way fails" : "every flush succeeds");
    testing::TempDir dir;
    testing::FaultFsScope fs;
    // The third flush of the temporary file fails, so two succeed first and the error strikes
    // while the recording is still being made.
    if (failing) fs->add_rule({platform::FsOp::sync, "*.wav.tmp", 3, false, 5, std::nullopt});
    auto device = input_device("{fast}", "Fast Mic", 48000, 1, SampleFormat::F32);
    device.stream.source.kind = AudioSource::Kind::tone;
    testing::AudioScope audio(testing::single_input(device));
    const auto path = dir / "long.raw.wav";
    auto capture = start_capture(path);
    ASSERT_TRUE(capture.report.has_value());
    auto outcome = capture.join();  // ends by itself at the limit, or at the failed flush
    const auto calls = fs->log();
    const auto syncs = std::count(calls.begin(), calls.end(), "sync " + wav_temporary_path(path).string());
    if (failing) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), storage_failed("Input/output error (os error 5)"));
      // A failed flush is logged too, so 3 means that the capture neither tried again nor flushed
      // once more while ending.
      EXPECT_EQ(syncs, 3);
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_TRUE(outcome.has_value());
    // Flushes on the way (at most one per stretch: a poll may bring more than one) and the last one after the stop.
    EXPECT_GT(syncs, 1);
    // One flush for each full stretch of recording_sync_samples up to the limit, plus the one at
    // the end, is the most that can occur.
    EXPECT_LE(syncs, static_cast<long>(capture_frame_limit / recording_sync_samples) + 1);
  }
}

}  // namespace
}  // namespace murmia::audio
