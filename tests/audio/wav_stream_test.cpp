// The two pieces the dictation's stream stands on: a file written batch by batch is the file written whole, and
// the capture file's observer sees exactly what the file holds, the frame limit included.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/wav_file.h"
#include "support/temp_dir.h"

namespace murmia::audio {
namespace {

using murmia::testing::read_file;
using murmia::testing::TempDir;

std::vector<float> ramp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 1.3f * std::sin(static_cast<float>(i) * 0.01f);  // clipped at the top
  return s;
}

TEST(WavStreamWriter, BatchesGiveTheBytesOfTheWholeBufferWriter) {
  TempDir dir;
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{50001}}) {
    SCOPED_TRACE(n);
    const auto samples = ramp(n);
    ASSERT_TRUE(write_wav_file(dir / "whole.wav", 16000, samples).has_value());
    auto writer = WavStreamWriter::create(dir / "batches.wav", 16000);
    ASSERT_TRUE(writer.has_value());
    for (std::size_t at = 0; at < n; at += 777) {
      ASSERT_TRUE(writer->append(std::span<const float>(samples).subspan(at, std::min<std::size_t>(777, n - at))));
    }
    ASSERT_TRUE(writer->finish().has_value());
    EXPECT_EQ(writer->samples_written(), n);
    EXPECT_TRUE(read_file(dir / "batches.wav") == read_file(dir / "whole.wav"));
  }
}

TEST(CaptureWavWriter, TheObserverSeesWhatTheFileHoldsUpToTheFrameLimit) {
  TempDir dir;
  auto writer = CaptureWavWriter::create(dir / "rec.wav.tmp");
  ASSERT_TRUE(writer.has_value());
  std::vector<float> seen;
  writer->observer = [&](std::span<const float> batch) { seen.insert(seen.end(), batch.begin(), batch.end()); };
  const auto samples = ramp(3000);
  std::uint64_t frames = 0;
  ASSERT_TRUE(append_capture_samples(*writer, std::span<const float>(samples).first(1000), frames));
  ASSERT_TRUE(append_capture_samples(*writer, std::span<const float>(samples).subspan(1000), frames));
  ASSERT_TRUE(finalize_capture_wav(*writer).has_value());
  auto back = read_capture_wav(dir / "rec.wav.tmp");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(seen, back->samples);

  // Near the limit only what still fits reaches the file, and the observer.
  auto last = CaptureWavWriter::create(dir / "last.wav.tmp");
  ASSERT_TRUE(last.has_value());
  std::size_t observed = 0;
  last->observer = [&](std::span<const float> batch) { observed += batch.size(); };
  std::uint64_t near_limit = capture_frame_limit - 10;
  ASSERT_TRUE(append_capture_samples(*last, samples, near_limit));
  EXPECT_EQ(observed, 10u);
  EXPECT_EQ(near_limit, capture_frame_limit);
  ASSERT_TRUE(append_capture_samples(*last, samples, near_limit));
  EXPECT_EQ(observed, 10u);
}

}  // namespace
}  // namespace murmia::audio
