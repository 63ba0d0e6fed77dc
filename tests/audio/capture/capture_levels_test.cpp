// The capture level meter's update rule.
#include "audio/capture/capture_levels.h"

#include <gtest/gtest.h>

#include <limits>

namespace murmia::audio {
namespace {

// Drives the level meter from a single thread: buffers of given size, rms and peak go in through
// update_capture_levels and the state comes back through snapshot_capture_levels. A buffer's level
// is the larger of its peak and 1.6 times its rms, capped at 1. The largest level waits as pending
// until a chunk's worth of samples has come in, then joins a history of fixed length that starts
// as zeros. No test shares a meter with another.
struct Buffer {
  std::uint32_t samples;
  float rms;
  float peak;
};

TEST(CaptureLevels, UpdateTable) {
  struct Case {
    const char* name;
    std::vector<Buffer> buffers;
    std::uint32_t chunk;
    std::vector<float> newest;  // the last entries of the history, oldest first
    std::uint32_t pending_samples;
    float pending_level;
  };
  // Seven buffers of 480 make 3360 samples: one chunk of 3000 is appended and 360 stay pending,
  // with the pending level back at 0. A buffer of 10,000 fills three chunks, and its level goes
  // only into the first.
  const Case cases[] = {
      {"silence", {{3000, 0.0f, 0.0f}}, 3000, {0.0f}, 0, 0.0f},
      {"a full-scale sine is clamped to 1", {{3000, 0.7071f, 1.0f}}, 3000, {0.0f, 1.0f}, 0, 0.0f},
      {"1.6 x rms wins over the peak", {{3000, 0.1f, 0.15f}}, 3000, {0.0f, 1.6f * 0.1f}, 0, 0.0f},
      {"six 480-sample buffers append nothing", std::vector<Buffer>(6, {480, 0.1f, 0.2f}), 3000, {0.0f}, 2880, 0.2f},
      {"the seventh appends the largest and carries 360",
       {{480, 0.1f, 0.2f},
        {480, 0.0f, 0.5f},
        {480, 0.1f, 0.2f},
        {480, 0.1f, 0.2f},
        {480, 0.1f, 0.2f},
        {480, 0.1f, 0.2f},
        {480, 0.1f, 0.3f}},
       3000,
       {0.0f, 0.5f},
       360,
       0.0f},
      {"10,000 samples append (level, 0, 0) and carry 1000",
       {{10000, 0.2f, 0.4f}},
       3000,
       {0.0f, 0.4f, 0.0f, 0.0f},
       1000,
       0.0f},
      {"an empty buffer does not move the history", {{3000, 0.0f, 0.5f}, {0, 0.3f, 0.3f}}, 3000, {0.0f, 0.5f}, 0, 0.0f},
      {"a NaN rms falls back to the peak",
       {{3000, std::numeric_limits<float>::quiet_NaN(), 0.25f}},
       3000,
       {0.0f, 0.25f},
       0,
       0.0f},
      {"chunk 0 counts as 1", {{2, 0.0f, 0.5f}}, 0, {0.0f, 0.5f, 0.0f}, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLevels meter;
    for (const Buffer& b : c.buffers) update_capture_levels(meter, b.samples, b.rms, b.peak, c.chunk);
    const CaptureLevelsData d = snapshot_capture_levels(meter);
    ASSERT_EQ(d.levels.size(), capture_level_entries);
    // The length assertion above must come first, because this steps back from the end by the size
    // of the expected tail.
    const std::vector<float> newest(d.levels.end() - static_cast<std::ptrdiff_t>(c.newest.size()), d.levels.end());
    EXPECT_EQ(newest, c.newest);
    EXPECT_EQ(d.pending_samples, c.pending_samples);
    EXPECT_EQ(d.pending_level, c.pending_level);
    // An empty buffer reports rms and peak as 0 even though the case passes 0.3 for both.
    if (c.buffers.back().samples == 0) {
      EXPECT_EQ(d.rms, 0.0f);
      EXPECT_EQ(d.peak, 0.0f);
    }
  }
}

TEST(CaptureLevels, ABufferArrivingWhileAReaderHoldsTheLockIsSkipped) {
  CaptureLevels meter;
  update_capture_levels(meter, 100, 0.1f, 0.2f, 3000);
  {
    // The guard lives until the block ends. The update inside runs on this same thread, so waiting
    // for the lock would hang the test.
    auto held = meter.data.lock();
    update_capture_levels(meter, 3000, 0.5f, 0.9f, 3000);  // never waits
  }
  const CaptureLevelsData d = snapshot_capture_levels(meter);
  EXPECT_EQ(d.rms, 0.1f);
  EXPECT_EQ(d.peak, 0.2f);
  EXPECT_EQ(d.pending_samples, 100u);
  EXPECT_EQ(d.levels.back(), 0.0f);
}

TEST(CaptureLevels, AHistoryOfTheWrongLengthIsRepaired) {
  CaptureLevels meter;
  meter.data.lock()->levels = {1.0f, 1.0f};
  update_capture_levels(meter, 1, 0.0f, 0.5f, 1);
  const CaptureLevelsData d = snapshot_capture_levels(meter);
  ASSERT_EQ(d.levels.size(), capture_level_entries);
  EXPECT_EQ(d.levels.front(), 0.0f);
  EXPECT_EQ(d.levels.back(), 0.5f);
}

// The division drops the fraction, 44100 / 16 = 2756.25 giving 2756, and the result is raised to
// at least 1, so rates 8 and 0 both give 1.
TEST(CaptureLevels, ChunkIsASixteenthOfTheRate) {
  EXPECT_EQ(capture_meter_chunk(48000), 3000u);
  EXPECT_EQ(capture_meter_chunk(44100), 2756u);
  EXPECT_EQ(capture_meter_chunk(8), 1u);
  EXPECT_EQ(capture_meter_chunk(0), 1u);
}

}  // namespace
}  // namespace murmia::audio
