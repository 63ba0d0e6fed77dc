// One capture: a thread that opens the microphone as an input stream, receives its samples in the stream's data
// callback (on the stream's own thread), mixes them to mono and hands them over a lock-free queue, then resamples
// them to 48000 Hz and streams them into a mono 16-bit WAV file until it is told to stop, the stream fails, or
// the recording reaches its frame limit. Without an output file it only keeps the level meter going.
//
// The owner creates the shared flags and the meter, spawns a thread running run_capture_writer, waits for the
// one start report, sets `stop_requested` when the capture should end and joins the thread for its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture/capture_levels.h"
#include "audio/capture/capture_outcome.h"
#include "core/app_error.h"
#include "platform/audio_host.h"
#include "platform/sync.h"

namespace murmia::audio {

// Devices above this rate are refused when the stream opens: the 10 s capture queue is sized from the rate.
inline constexpr std::uint32_t capture_max_sample_rate = 768'000;
inline constexpr std::uint32_t capture_queue_seconds = 10;

// The start report: "started" (a value) or why the capture could not open.
using CaptureStartReport = std::expected<void, AppError>;

// Sees a file capture's recording as it reaches the file, on the capture thread, which it must not hold up:
// each batch as the file stores it, then once the end, complete when every sample of the file has been handed
// over (the file is then finished and moved into place; should that fail, the capture fails).
class CaptureTap {
 public:
  virtual ~CaptureTap() = default;
  virtual void samples(std::span<const float> batch) = 0;
  virtual void finished(bool complete) = 0;
};

struct CaptureOutput {
  std::filesystem::path path;  // the final path; written as wav_temporary_path(path) and renamed at the end
  bool output_flag = false;    // the caller's own flag, handed back in the outcome
  std::shared_ptr<CaptureTap> tap = nullptr;  // none: the samples only go to the file
};

struct CaptureJob {
  platform::OneshotSender<CaptureStartReport> start_report{nullptr};  // none: nobody waits for the start
  std::optional<std::string> device_id;  // the requested microphone id; none asks for the default
  std::optional<CaptureOutput> output;   // none: meter-only
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureLevels> meter = std::make_shared<CaptureLevels>();
  std::shared_ptr<std::atomic<bool>> fell_back = std::make_shared<std::atomic<bool>>(false);
};

// Ends the poll wait of every running capture thread, so that one whose stop flag is set notices it now rather
// than at its next poll. Call it after setting the flag.
void wake_capture_writers();

// The body of a capture thread. Sends exactly one start report; the host is the process's default unless given.
Result<CaptureOutcome> run_capture_writer(CaptureJob job);
Result<CaptureOutcome> run_capture_writer(CaptureJob job, platform::AudioHost& host);

}  // namespace murmia::audio
