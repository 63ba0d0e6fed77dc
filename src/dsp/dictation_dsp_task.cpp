/*
 * Filters a dictation recording, either batch by batch while it runs or as one buffer afterwards.
 * In the streaming form each batch goes through the filter chain into a reused buffer, from there
 * into the processed WAV file, and on through the upload stage into a second WAV file. After
 * create() come the push() calls, then one finish(), which drains both stages and closes both
 * files. The first error ends a call at that point, so the later steps do not see that batch. The
 * whole-buffer form writes only the processed file and returns the samples.
 */
#include "dsp/dictation_dsp_task.h"

#include <chrono>

#include "audio/wav_file.h"
#include "dsp/stage_support.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::dsp {

namespace {

constexpr std::uint32_t processed_sample_rate = 48000;

}  // namespace

std::expected<DictationStream, AppError> DictationStream::create(const settings::DspPreset& preset,
                                                                 std::uint32_t max_pause_ms, bool silence_enabled,
                                                                 const std::filesystem::path& processed_path,
                                                                 DenoiserFactory denoiser_factory) {
  auto chain = ChainStream::create(preset, std::move(denoiser_factory));
  if (!chain) return std::unexpected(chain.error());
  auto upload = UploadStream::create(max_pause_ms, silence_enabled);
  if (!upload) return std::unexpected(upload.error());
  DictationStream s(std::move(*chain), std::move(*upload));
  // Has to be set before the writers are created, because both temporary names are derived from
  // it.
  s.processed_path_ = processed_path;
  auto processed = audio::WavStreamWriter::create(s.processed_temporary(), processed_sample_rate);
  if (!processed) return std::unexpected(processed.error());
  s.processed_.emplace(std::move(*processed));
  auto upload_file = audio::WavStreamWriter::create(s.upload_temporary(), upload_sample_rate);
  if (!upload_file) return std::unexpected(upload_file.error());
  s.upload_file_.emplace(std::move(*upload_file));
  return s;
}

std::filesystem::path DictationStream::processed_temporary() const {
  return audio::wav_temporary_path(processed_path_);
}
std::filesystem::path DictationStream::upload_path() const { return upload_wav_path(processed_path_); }
std::filesystem::path DictationStream::upload_temporary() const { return audio::wav_temporary_path(upload_path()); }

std::expected<void, AppError> DictationStream::pass_on() {
  if (auto w = processed_->append(filtered_); !w) return w;
  compressed_.clear();
  if (auto u = upload_.push(filtered_, compressed_); !u) return u;
  return upload_file_->append(compressed_);
}

std::expected<void, AppError> DictationStream::push(std::span<const float> raw) {
  raw_samples_ += raw.size();
  // chain_.push() appends, so without the clear the previous batch would be written a second time.
  filtered_.clear();
  if (auto c = chain_.push(raw, filtered_); !c) return c;
  if (auto p = pass_on(); !p) return p;
  // The processed file goes to the disk as the recording runs, so the flush of finish() has only the last
  // seconds to write at every length.
  if (raw_samples_ - synced_samples_ >= audio::recording_sync_samples) {
    if (auto s = processed_->sync(); !s) return s;
    // Moves only after a successful sync, and to the current count rather than by a fixed step, so
    // one very large batch causes one sync, not several.
    synced_samples_ = raw_samples_;
  }
  return {};
}

std::expected<void, AppError> DictationStream::finish() {
  filtered_.clear();
  if (auto c = chain_.finish(filtered_); !c) return c;
  // The chain's tail still has to pass through the upload stage, so it goes in before
  // upload_.finish() drains that stage.
  if (auto p = pass_on(); !p) return p;
  compressed_.clear();
  if (auto u = upload_.finish(compressed_); !u) return u;
  if (auto w = upload_file_->append(compressed_); !w) return w;
  // The processed file is what the row will name once the raw one may go; the upload copy is read back at once
  // and removed, so it is left to the system.
  if (auto f = processed_->finish(audio::WavDurability::synced); !f) return f;
  return upload_file_->finish(audio::WavDurability::cached);
}

std::expected<std::vector<float>, AppError> run_dictation_dsp_task(DictationDspJob job) {
  auto started = platform::sys_clock().now();
  auto filtered = run_dsp_chain(job.preset, std::move(job.samples));
  if (!filtered) return std::unexpected(filtered.error());
  const std::uint64_t dsp_ms = elapsed_ms(started);

  started = platform::sys_clock().now();
  // If the write fails, the caller gets only the error; the filtered samples are dropped with it.
  if (auto w =
          audio::write_wav_file(job.processed_path, processed_sample_rate, *filtered, audio::WavDurability::synced);
      !w) {
    return std::unexpected(w.error());
  }
  const std::uint64_t processed_write_ms = elapsed_ms(started);

  log::info("murmia_lib::app::session", "dictation dsp",
            {{"raw_read_ms", 0}, {"dsp_ms", dsp_ms}, {"metrics_ms", 0}, {"processed_write_ms", processed_write_ms}});
  return filtered;
}

}  // namespace murmia::dsp
