/*
 * Converts mono float audio between sample rates by driving a SincResampler in chunks, either in
 * one call or piece by piece. The streaming forms hold input in pending_ until a chunk is full,
 * because a short chunk is padded with zeros and would put a gap in the middle of the sound. A
 * countdown drops the filter's delay from the front of the output. At the end, chunks of zeros
 * push out the tail, which is then cut to a length computed from the input count, so finishing
 * must come after the last input. feed_resampler connects the capture form to the WAV writer.
 */
#include "audio/resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmia::audio {

namespace {

AppError processing_failed(std::string detail) { return AppError(ErrorKind::AudioProcessingFailed, std::move(detail)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the maximum less b, because a + b could already have wrapped before a test on
  // the sum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Needs at least one sample, since n - 1 would wrap. From 44100 to 500 Hz, c is 88.2, so output 1
// is 0.8 of sample 88 plus 0.2 of sample 89.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t input_rate,
                                   std::uint32_t output_rate) {
  const std::size_t n = samples.size();
  const double c = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  const auto m = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(static_cast<double>(n) / c)));
  std::vector<float> out(m);
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < m; ++i) {
    // Rounding the length up, or raising the rate, can put the last positions past the input; they
    // hold the final sample instead.
    const double p = std::min(static_cast<double>(i) * c, last);
    const auto i0 = static_cast<std::size_t>(std::floor(p));
    const std::size_t i1 = std::min(i0 + 1, n - 1);
    const auto f = static_cast<float>(p - static_cast<double>(i0));
    out[i] = (1.0f - f) * samples[i0] + f * samples[i1];
  }
  return out;
}

std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t input_rate, std::uint32_t output_rate) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  if (input_rate == 0 || input_rate == output_rate) return std::vector<float>(samples.begin(), samples.end());
  // No caller asks for a zero output rate; answer the one-sample minimum rather than divide by zero.
  if (output_rate == 0) return std::vector<float>{samples.front()};

  const std::size_t chunk = std::clamp<std::size_t>(n, 8, 1024);
  auto sinc = SincResampler::create(input_rate, output_rate, chunk);
  if (!sinc) return resample_linear(samples, input_rate, output_rate);

  const double r = sinc->ratio();
  const double exact = static_cast<double>(n) * r;
  // The loop below runs to the rounded-up length, so the final resize only cuts and never pads
  // with silence. For 1000 samples from 48000 to 16000 Hz the exact length is 333.33: wanted is
  // 334, the result 333.
  const auto wanted = static_cast<std::size_t>(std::ceil(exact));
  const auto result_len = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(exact)));
  const std::uint64_t delay = sinc->output_delay();

  // One allocation: the expected length and the output of one more chunk. The delay frames are dropped per
  // chunk, so the result never has to be moved down.
  std::vector<float> out;
  out.reserve(wanted + static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * r)) + 2);
  std::vector<float> produced;
  std::uint64_t to_discard = delay;
  const std::vector<float> zeros(chunk, 0.0f);
  std::size_t fed = 0;
  while (out.size() < wanted) {
    produced.clear();
    if (fed < n) {
      const std::size_t take = std::min(chunk, n - fed);
      sinc->process_chunk(samples.subspan(fed, take), produced);
      fed += take;
    } else {
      sinc->process_chunk(zeros, produced);
    }
    // The delay can outlast one chunk's output. With 8-frame chunks at a ratio of 1/3, each yields
    // two or three samples while 21 must go, so the countdown spans several chunks.
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(to_discard, produced.size()));
    to_discard -= drop;
    out.insert(out.end(), produced.begin() + static_cast<std::ptrdiff_t>(drop), produced.end());
  }
  out.resize(result_len);
  return out;
}

std::expected<ResampleStream, AppError> ResampleStream::create(std::uint32_t input_rate,
                                                               std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) return std::unexpected(processing_failed("invalid resampling rates"));
  ResampleStream r;
  // An empty sinc_ marks the copying stream; push and finish both test for it.
  if (input_rate == output_rate) return r;
  // resample_audio picks its chunk from the buffer's length; the output values do not depend on it, since every
  // output sample is the same function of the input followed by zeros.
  auto sinc = SincResampler::create(input_rate, output_rate, chunk_frames);
  if (!sinc) return std::unexpected(processing_failed(sinc.error()));
  r.to_discard_ = sinc->output_delay();
  r.sinc_ = std::make_unique<SincResampler>(std::move(*sinc));
  r.pending_.reserve(chunk_frames);
  return r;
}

// Only the last chunk of a stream may be short. output_ counts what is kept after the delay, which
// is the figure finish compares with its target.
void ResampleStream::run(std::span<const float> chunk, std::vector<float>& out) {
  produced_.clear();
  sinc_->process_chunk(chunk, produced_);
  const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(to_discard_, produced_.size()));
  to_discard_ -= drop;
  out.insert(out.end(), produced_.begin() + static_cast<std::ptrdiff_t>(drop), produced_.end());
  output_ += produced_.size() - drop;
}

void ResampleStream::push(std::span<const float> samples, std::vector<float>& out) {
  if (finished_ || samples.empty()) return;
  input_ += samples.size();
  if (!sinc_) {
    out.insert(out.end(), samples.begin(), samples.end());
    output_ += samples.size();
    return;
  }
  std::size_t at = 0;
  // The held samples are older than the new ones, so they go first. With 1000 pending and 2100
  // pushed, 24 complete the first chunk, two more run straight from the input and 28 stay pending.
  if (!pending_.empty()) {
    const std::size_t take = std::min(chunk_frames - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    if (pending_.size() < chunk_frames) return;
    run(pending_, out);
    pending_.clear();
  }
  while (samples.size() - at >= chunk_frames) {
    run(samples.subspan(at, chunk_frames), out);
    at += chunk_frames;
  }
  pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
}

std::expected<void, AppError> ResampleStream::finish(std::vector<float>& out) {
  if (finished_) return {};
  // Set before any check, so a call that fails ends the stream too.
  finished_ = true;
  if (input_ == 0 || !sinc_) return {};
  const double exact = static_cast<double>(input_) * sinc_->ratio();
  const auto wanted = static_cast<std::uint64_t>(std::ceil(exact));
  const auto result_len = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(exact)));
  // The delay is longer than one output sample, so what was already handed out never reaches the end.
  if (output_ > result_len) return std::unexpected(processing_failed("resampler ran past its length"));
  // The caller's buffer may already hold earlier output, so the final cut is measured from its
  // size on entry and removes only samples added here.
  const std::size_t start = out.size();
  const std::uint64_t before = output_;
  if (!pending_.empty()) {
    run(pending_, out);
    pending_.clear();
  }
  const std::vector<float> zeros(chunk_frames, 0.0f);
  while (output_ < wanted) run(zeros, out);
  out.resize(start + static_cast<std::size_t>(result_len - before));
  output_ = result_len;
  return {};
}

std::expected<CaptureResampler, AppError> CaptureResampler::create(std::uint32_t input_rate) {
  if (input_rate == 0) return std::unexpected(processing_failed("invalid streaming sample rate"));
  CaptureResampler r;
  r.input_rate_ = input_rate;
  if (input_rate == capture_output_rate) return r;
  auto sinc = SincResampler::create(input_rate, capture_output_rate, capture_chunk_frames);
  if (!sinc) return std::unexpected(processing_failed(sinc.error()));
  // Half the 128 taps, expressed in output frames and rounded down: 69 at 44100 Hz, 192 at 16000
  // Hz.
  r.discard_remaining_ = static_cast<std::uint64_t>(
      128.0 * (static_cast<double>(capture_output_rate) / static_cast<double>(input_rate)) / 2.0);
  r.inner_.emplace(std::move(*sinc));
  r.pending_.reserve(capture_chunk_frames);
  return r;
}

void CaptureResampler::run_chunk(std::span<const float> chunk, std::vector<float>& out) {
  scratch_.clear();
  inner_->process_chunk(chunk, scratch_);
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(discard_remaining_, scratch_.size()));
  discard_remaining_ -= drop;
  out.insert(out.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(drop), scratch_.end());
}

std::expected<std::vector<float>, AppError> resampler_process_chunk(CaptureResampler& r, std::span<const float> batch) {
  // Input after the flush is an error here, whereas ResampleStream::push ignores it.
  if (r.finished_) return std::unexpected(processing_failed("resampler already finished"));
  r.input_frames_ = saturating_add(r.input_frames_, batch.size());
  if (r.is_pass_through()) {
    r.output_frames_ += batch.size();
    return std::vector<float>(batch.begin(), batch.end());
  }
  std::vector<float> out;
  std::size_t at = 0;
  // Top up what is pending first, then run whole chunks straight from the batch.
  if (!r.pending_.empty()) {
    const std::size_t take = std::min(capture_chunk_frames - r.pending_.size(), batch.size());
    r.pending_.insert(r.pending_.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    // No chunk has run, so the empty result leaves output_frames_ correct as it stands.
    if (r.pending_.size() < capture_chunk_frames) return out;
    r.run_chunk(r.pending_, out);
    r.pending_.clear();
  }
  while (batch.size() - at >= capture_chunk_frames) {
    r.run_chunk(batch.subspan(at, capture_chunk_frames), out);
    at += capture_chunk_frames;
  }
  r.pending_.assign(batch.begin() + static_cast<std::ptrdiff_t>(at), batch.end());
  r.output_frames_ += out.size();
  return out;
}

std::expected<bool, AppError> feed_resampler(std::vector<float>& pending, CaptureResampler& resampler,
                                             CaptureWavWriter& writer, std::uint64_t& frames_written) {
  if (pending.size() < capture_chunk_frames) return false;
  std::vector<float> batch;
  // The swap takes the samples before anything can fail, so pending is empty afterwards even when
  // an error is returned, and a retry would not feed them twice.
  batch.swap(pending);
  auto out = resampler_process_chunk(resampler, batch);
  if (!out) return std::unexpected(out.error());
  if (auto a = append_capture_samples(writer, *out, frames_written); !a) return std::unexpected(a.error());
  return frames_written > capture_frame_limit - 1;
}

std::expected<std::vector<float>, AppError> flush_resampler(CaptureResampler& r) {
  if (r.finished_) return std::vector<float>{};
  r.finished_ = true;
  if (r.input_frames_ == 0 || r.is_pass_through()) return std::vector<float>{};

  const double exact = static_cast<double>(capture_output_rate) * static_cast<double>(r.input_frames_) /
                       static_cast<double>(r.input_rate_);
  const auto expected_total = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(exact)));
  // With 1000 frames at 44100 Hz the total is 1088. One full chunk has already delivered 489 of
  // them, so 599 are owed; the comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t owed = expected_total > r.output_frames_ ? expected_total - r.output_frames_ : 0;

  std::vector<float> kept;
  if (!r.pending_.empty()) {
    r.run_chunk(r.pending_, kept);
    r.pending_.clear();
  }
  const std::vector<float> zeros(capture_chunk_frames, 0.0f);
  while (kept.size() < owed) {
    r.scratch_.clear();
    r.inner_->process_chunk(zeros, r.scratch_);
    // A chunk that yields nothing would leave this loop running forever. The test looks at
    // scratch_, as kept may also stay unchanged while the delay is still being dropped.
    if (r.scratch_.empty()) return std::unexpected(processing_failed("resampler failed to flush"));
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(r.discard_remaining_, r.scratch_.size()));
    r.discard_remaining_ -= drop;
    kept.insert(kept.end(), r.scratch_.begin() + static_cast<std::ptrdiff_t>(drop), r.scratch_.end());
  }
  // Whole chunks overshoot: the pending samples and one chunk of zeros give 557 each in that case,
  // and 1114 is cut to 599.
  kept.resize(static_cast<std::size_t>(std::min<std::uint64_t>(owed, kept.size())));
  r.output_frames_ = expected_total;
  return kept;
}

}  // namespace murmia::audio
