// The program's audio files: mono signed 16-bit PCM WAV at 48000 Hz (recordings, processed copies, samples,
// previews) or 16000 Hz (upload copies), with the plain 44-byte header. Every room that writes, reads, times or
// checks an audio file goes through here; the texts of the errors reach users as StorageFailed details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "platform/fs.h"
#include "platform/io_error.h"

namespace murmia::audio {

// One recording is at most 781.248625 s, expressed at both rates.
inline constexpr std::uint64_t capture_frame_limit = 37'499'934;      // samples at 48000 Hz
inline constexpr std::uint64_t upload_sample_limit = 12'499'978;      // samples at 16000 Hz
inline constexpr std::uint64_t capture_file_byte_limit = 74'999'912;  // 44 + 2 x capture_frame_limit
inline constexpr std::size_t wav_header_bytes = 44;
// A file written while a recording runs is flushed to the disk every this many samples of 48000 Hz audio (5 s), so
// the flush at its end, which the user waits for, has only the last few seconds to write at every length.
inline constexpr std::uint64_t recording_sync_samples = 5 * 48000;
inline constexpr std::size_t wav_buffer_bytes = 8 * 1024;

// Whether a finished file reaches the disk before it is reported done: its data is flushed before the file is
// closed and, once it is renamed into place, its folder too. Every file a history row will name, or whose arrival
// lets another copy of the recording go, is written `synced`, so a power cut after the row's commit never leaves
// the row naming a file whose bytes were still in memory; a file that is read back soon and removed (an upload
// copy, a preview) is left to the system (`cached`).
enum class WavDurability : std::uint8_t { cached, synced };

// A failure of the byte-level WAV work; `text` is the display text users see inside StorageFailed.
struct WavError {
  enum class Kind : std::uint8_t { io, format, too_wide, unfinished_frames, unsupported, invalid_sample_format };
  Kind kind = Kind::io;
  std::string text;
  friend bool operator==(const WavError&, const WavError&) = default;
};

// What a parsed "fmt " chunk says.
struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;
};

// A validated file, standing at its first sample. Closing is dropping it.
class WavReader {
 public:
  WavReader(WavReader&&) noexcept = default;
  WavReader& operator=(WavReader&&) noexcept = default;

  const WavSpec& wav_spec() const { return wav_spec_; }
  // Samples the data chunk declares (all channels).
  std::uint64_t declared_samples() const { return declared_samples_; }
  // Reads the next 16-bit sample; "Failed to read enough bytes." past the end of the file.
  std::expected<std::int16_t, WavError> read_i16();
  // Reads the next `count` samples as read_i16 would, appending each as pcm16_to_float to `out`.
  std::expected<void, WavError> append_pcm16_as_float(std::uint64_t count, std::vector<float>& out);

 private:
  friend class WavParser;
  friend std::expected<WavReader, AppError> validate_capture_wav(const std::filesystem::path& path);

  // Reads the header of an open file through a reader of wav_buffer_bytes and leaves it at the first sample. Unlike
  // validate_capture_wav it checks neither the format nor the length against the file: the caller decides.
  std::expected<WavReader, WavError> read_wav_header(platform::File file);

  // The whole file in memory: the 44-byte header with both sizes, then the samples as write_wav_file stores them.
  std::expected<std::vector<std::byte>, AppError> encode_wav_bytes(std::uint32_t sample_rate,
                                                                   std::span<const float> samples);
  friend std::expected<WavReader, WavError> read_wav_header(platform::File file);
  WavReader() = default;

  platform::File file_;
  std::vector<std::byte> buffer_;  // wav_buffer_bytes of read-ahead
  std::size_t buffered_begin_ = 0;
  std::size_t buffered_end_ = 0;
  WavSpec wav_spec_;
  std::uint64_t declared_samples_ = 0;
};

// The open recording the capture writer appends to; its header sizes are patched by finalize_capture_wav.
class CaptureWavWriter {
 public:
  // Creates (truncating) `temporary_path` at 48000 Hz and writes the header with both sizes 0.
  static std::expected<CaptureWavWriter, WavError> create(const std::filesystem::path& temporary_path);

  CaptureWavWriter(CaptureWavWriter&&) noexcept = default;
  CaptureWavWriter& operator=(CaptureWavWriter&&) noexcept = default;

  std::uint64_t data_bytes() const { return data_bytes_; }
  bool is_finalized() const { return finalized_; }

  // Handed every batch that reached the file, as the file holds it (each sample as pcm16_to_float of its stored
  // value), so that a reader downstream sees exactly what reading the finished file back would give.
  std::function<void(std::span<const float>)> observer;

 private:
  friend std::expected<void, AppError> append_capture_samples(CaptureWavWriter&, std::span<const float>,
                                                              std::uint64_t&);
  friend std::expected<void, WavError> finalize_capture_wav(CaptureWavWriter&, WavDurability);
  friend std::expected<void, WavError> sync_capture_wav(CaptureWavWriter&);
  CaptureWavWriter() = default;

  platform::File file_;
  std::vector<std::byte> buffer_;  // pending bytes, flushed at wav_buffer_bytes
  std::uint64_t data_bytes_ = 0;
  bool finalized_ = false;
};

// A whole file written batch by batch: the same bytes write_wav_file stores for the concatenated samples, written
// to the path it is created with; the sizes are patched by finish(). Moving the file into place is the caller's.
class WavStreamWriter {
 public:
  static std::expected<WavStreamWriter, AppError> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  WavStreamWriter(WavStreamWriter&&) noexcept = default;
  WavStreamWriter& operator=(WavStreamWriter&&) noexcept = default;

  std::expected<void, AppError> append(std::span<const float> samples);
  // Writes what is buffered and flushes the file's data to the disk, while it is still being written.
  std::expected<void, AppError> sync();
  // `synced` flushes the data before the file is closed (the folder is the caller's, after its rename).
  std::expected<void, AppError> finish(WavDurability durability = WavDurability::cached);
  std::uint64_t samples_written() const { return samples_; }

 private:
  WavStreamWriter() = default;
  platform::File file_;
  std::vector<std::byte> buffer_;
  std::uint64_t samples_ = 0;
};

// Float to stored sample: clamp to [-1, 1], x 32767, round halves away from zero. NaN is stored as 0.
std::int16_t float_to_pcm16(float value);
// Stored sample to float: value x 2^-15.
inline float pcm16_to_float(std::int16_t value) { return static_cast<float>(value) * (1.0f / 32768.0f); }

// `path` with its last extension replaced by "wav.tmp" (a.wav -> a.wav.tmp).
std::filesystem::path wav_temporary_path(const std::filesystem::path& path);

// Writes a finished file under the temporary name and renames it onto `path`; `synced` flushes the data before the
// rename and the folder after it, and a failed flush fails the write. The temporary file is left behind when a
// step before the rename fails.
std::expected<void, AppError> write_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate,
                                             std::span<const float> samples,
                                             WavDurability durability = WavDurability::cached);

std::expected<WavReader, AppError> validate_capture_wav(const std::filesystem::path& path);

// Reads the header of an open file through a reader of wav_buffer_bytes and leaves it at the first sample. Unlike
// validate_capture_wav it checks neither the format nor the length against the file: the caller decides.
std::expected<WavReader, WavError> read_wav_header(platform::File file);

// The whole file in memory: the 44-byte header with both sizes, then the samples as write_wav_file stores them.
std::expected<std::vector<std::byte>, AppError> encode_wav_bytes(std::uint32_t sample_rate,
                                                                 std::span<const float> samples);
std::expected<std::uint64_t, AppError> probe_wav_duration(const std::filesystem::path& path);

struct WavSamples {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
std::expected<WavSamples, AppError> read_capture_wav(const std::filesystem::path& path);

// Appends `batch`, advancing `frames_written`; samples past capture_frame_limit are dropped without an error.
std::expected<void, AppError> append_capture_samples(CaptureWavWriter& writer, std::span<const float> batch,
                                                     std::uint64_t& frames_written);
// Flushes, patches the two sizes and closes the file; `synced` also flushes its data to the disk before the close.
// Moving it into place (and flushing its folder) is the caller's step.
std::expected<void, WavError> finalize_capture_wav(CaptureWavWriter& writer,
                                                   WavDurability durability = WavDurability::cached);

// Writes what is buffered and flushes the file's data to the disk while the recording goes on. A failure is a
// failed write: the data written so far may be lost.
std::expected<void, WavError> sync_capture_wav(CaptureWavWriter& writer);

// Flushes the folder that holds `path`, so that a rename into it survives a crash.
std::expected<void, platform::IoError> sync_parent_folder(const std::filesystem::path& path);

AppError storage_error_from_io(const platform::IoError& error);
AppError storage_error_from_wav(const WavError& error);

}  // namespace murmia::audio
