#include "dsp/dictation_dsp_task.h"

#include <chrono>

#include "audio/wav_file.h"
#include "dsp/filter_chain.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace murmia::dsp {

namespace {

constexpr std::uint32_t processed_sample_rate = 48000;

std::uint64_t elapsed_ms(platform::Instant since) {
  const auto d = platform::sys_clock().now() - since;
  return d.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
                       : 0;
}

}  // namespace

std::expected<std::vector<float>, AppError> run_dictation_dsp_task(DictationDspJob job) {
  auto started = platform::sys_clock().now();
  auto filtered = run_dsp_chain(job.preset, std::move(job.samples));
  if (!filtered) return std::unexpected(filtered.error());
  const std::uint64_t dsp_ms = elapsed_ms(started);

  started = platform::sys_clock().now();
  if (auto w = audio::write_wav_file(job.processed_path, processed_sample_rate, *filtered); !w) {
    return std::unexpected(w.error());
  }
  const std::uint64_t processed_write_ms = elapsed_ms(started);

  log::info("murmia_lib::app::session", "dictation dsp",
            {{"raw_read_ms", 0}, {"dsp_ms", dsp_ms}, {"metrics_ms", 0}, {"processed_write_ms", processed_write_ms}});
  return filtered;
}

}  // namespace murmia::dsp
