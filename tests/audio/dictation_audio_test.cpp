// The dictation's audio path on real files: filter a recording into ".processed.wav", then build the 16 kHz
// upload copy. The end-to-end case uses speech made with espeak-ng and a pause inserted with sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "audio/resample/resampler.h"
#include "audio/wav_file.h"
#include "dsp/dictation_dsp_task.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "platform/log.h"
#include "platform/testing/fault_fs.h"
#include "support/temp_dir.h"

namespace murmia::dsp {
namespace {

using murmia::testing::TempDir;

// Takes over the global log sink for its lifetime and flattens each record into one text line:
// target, message, then " name=value" for each field in order. The sink keeps a pointer to this
// object, so the destructor must put an empty sink in its place before the members go away. The
// mutex lets a record logged on another thread arrive while lines() copies the list.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      std::string line = std::string(r.target) + " " + std::string(r.message);
      for (const auto& f : r.fields) line += " " + std::string(f.name) + "=" + f.value;
      lines_.push_back(std::move(line));
    });
  }
  ~LogCapture() { log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

settings::DspPreset all_off() {
  auto p = builtin_stt_optimized_preset();
  // Clearing the flags leaves the slots in the order list, so the task still gets a full preset,
  // one in which nothing is enabled.
  for (auto& s : p.order) s.enabled = false;
  return p;
}

TEST(DictationDspTask, StoresAndReturnsTheFilteredRecording) {
  TempDir dir;
  LogCapture logs;
  std::vector<float> in(480000);
  // Ten seconds at 48 kHz. The peak of 0.2 is far inside full scale, so storing as 16 bits rounds
  // the values but clips none.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));

  // Every slot off: the samples come back as they went in, and the file holds them as 16-bit values.
  const auto plain = dir / "a.processed.wav";
  auto out = run_dictation_dsp_task({all_off(), in, plain});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, in);
  auto stored = audio::read_capture_wav(plain);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->sample_rate, 48000u);
  ASSERT_EQ(stored->samples.size(), 480000u);
  // The returned samples keep their float precision but the file does not, so the expected value
  // makes the same trip through 16 bits.
  EXPECT_EQ(stored->samples[1234], audio::pcm16_to_float(audio::float_to_pcm16(in[1234])));

  // The built-in preset: ten seconds stay 480,000 samples.
  const auto filtered = dir / "b.processed.wav";
  out = run_dictation_dsp_task({builtin_stt_optimized_preset(), in, filtered});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 480000u);
  EXPECT_NE(*out, in);
  EXPECT_EQ(audio::probe_wav_duration(filtered).value(), 10000u);

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind from position 0 answers 0 just when the line starts with the text. The measured times
  // differ from run to run, so the fixed pieces around them are compared instead of the whole
  // line.
  EXPECT_EQ(lines[0].rfind("murmia_lib::app::session dictation dsp raw_read_ms=0 dsp_ms=", 0), 0u);
  EXPECT_NE(lines[0].find(" metrics_ms=0 processed_write_ms="), std::string::npos);
}

TEST(DictationDspTask, FailuresWriteAndLogNothing) {
  TempDir dir;
  LogCapture logs;
  auto bad = builtin_stt_optimized_preset();
  bad.high_pass.cutoff_hz = 0;
  const auto path = dir / "c.processed.wav";
  auto out = run_dictation_dsp_task({bad, std::vector<float>(4800, 0.1f), path});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), AppError(ErrorKind::AudioProcessingFailed, "high-pass cutoff out of range"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "c.processed.wav.tmp"));

  auto faults = std::make_shared<platform::FaultFs>();
  // Fails the first open of the temporary file with error 5. The preset is valid this time, so the
  // write is what breaks.
  faults->add_rule({platform::FsOp::open, "*c.processed.wav.tmp", 1, false, 5, std::nullopt});
  platform::install_fs(faults);
  out = run_dictation_dsp_task({all_off(), std::vector<float>(4800, 0.1f), path});
  // The faulty file system is global. It is taken out before the first ASSERT, because a failing
  // ASSERT leaves the test at once and would keep it installed for later tests.
  platform::install_fs(nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), storage_failed("Input/output error (os error 5)"));
  EXPECT_TRUE(logs.lines().empty());
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Frames of 160 samples at 16 kHz that the upload rule counts as silent, as runs: the longest run in samples.
std::size_t longest_silent_run(const std::vector<float>& s) {
  std::size_t best = 0, run_start = 0;
  bool in_run = false;
  for (std::size_t at = 0; at < s.size(); at += 160) {
    // The last frame may be shorter than 160, so the mean is taken over its real length.
    const std::size_t len = std::min<std::size_t>(160, s.size() - at);
    double sum = 0;
    float peak = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      sum += static_cast<double>(s[i]) * s[i];
      peak = std::max(peak, std::fabs(s[i]));
    }
    // Both limits must hold: a short click can leave the mean low while its peak still marks the
    // frame as sound.
    const bool silent = sum / static_cast<double>(len) <= silent_mean_square && peak <= silent_peak;
    if (silent && !in_run) run_start = at;
    in_run = silent;
    // A run reaches to the end of its latest silent frame: silent frames at 320 and 480 give 480 +
    // 160 - 320 = 320 samples.
    if (silent) best = std::max(best, at + len - run_start);
  }
  return best;
}

TEST(DictationAudioPath, SpeechWithAFiveSecondPause) {
  if (run("command -v espeak-ng") != 0 || run("command -v sox") != 0) GTEST_SKIP() << "espeak-ng or sox missing";
  TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(run("espeak-ng -w " + d + "/one.wav 'the quick brown fox jumps over the lazy dog'"), 0);
  ASSERT_EQ(run("espeak-ng -w " + d + "/two.wav 'and then it went home to sleep'"), 0);
  // Both utterances are brought to 48 kHz mono 16-bit because the capture reader refuses other
  // formats, and because sox can then join them with the pause without converting anything.
  ASSERT_EQ(run("sox " + d + "/one.wav -r 48000 -c 1 -b 16 " + d + "/one48.wav"), 0);
  ASSERT_EQ(run("sox " + d + "/two.wav -r 48000 -c 1 -b 16 " + d + "/two48.wav"), 0);
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 " + d + "/pause.wav trim 0 5"), 0);
  ASSERT_EQ(run("sox " + d + "/one48.wav " + d + "/pause.wav " + d + "/two48.wav " + d + "/rec.wav"), 0);

  auto raw = audio::read_capture_wav(dir / "rec.wav");
  ASSERT_TRUE(raw.has_value()) << raw.error().detail();
  ASSERT_EQ(raw->sample_rate, 48000u);
  const std::size_t n = raw->samples.size();

  const auto processed_path = dir / "rec.processed.wav";
  auto processed = run_dictation_dsp_task({builtin_stt_optimized_preset(), raw->samples, processed_path});
  ASSERT_TRUE(processed.has_value()) << processed.error().detail();
  auto stored = audio::read_capture_wav(processed_path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->sample_rate, 48000u);
  EXPECT_EQ(stored->samples.size(), n);

  auto upload = prepare_stt_wav(*processed, 48000, processed_path, 2000, true);
  ASSERT_TRUE(upload.has_value()) << upload.error().detail();
  EXPECT_EQ(*upload, dir / "rec.processed.stt.wav");
  auto sent = audio::read_capture_wav(*upload);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->sample_rate, 16000u);

  // The cut: the pause (5 s plus the quiet edges of the two utterances) less the 2 s kept.
  const auto plain = audio::resample_audio(*processed, 48000, 16000);
  const std::size_t pause = longest_silent_run(plain);
  ASSERT_GE(pause, 5u * 16000);
  // At 16 kHz the 2 s kept are 32000 samples, so a pause of 88000 samples would shorten the file
  // by 56000. The comparison below allows one 160-sample frame of difference.
  const std::size_t expected = plain.size() - (pause - 32000);
  EXPECT_NEAR(static_cast<double>(sent->samples.size()), static_cast<double>(expected), 160.0);
  // A bound that needs no measured pause: five seconds of silence with two kept means at least
  // three must be gone.
  EXPECT_LT(sent->samples.size(), plain.size() - 3 * 16000);
  RecordProperty("pause_samples", std::to_string(pause));
  RecordProperty("upload_samples", std::to_string(sent->samples.size()));
  RecordProperty("plain_samples", std::to_string(plain.size()));

  // sox reads both files the same way.
  const std::string info = "sox --i ";
  // The shell compares sox's answer with the number, and the exit status 0 means they are equal.
  EXPECT_EQ(run("test \"$(" + info + "-r " + processed_path.string() + ")\" = 48000"), 0);
  EXPECT_EQ(run("test \"$(" + info + "-s " + processed_path.string() + ")\" = " + std::to_string(n)), 0);
  EXPECT_EQ(run("test \"$(" + info + "-r " + upload->string() + ")\" = 16000"), 0);
  EXPECT_EQ(run("test \"$(" + info + "-s " + upload->string() + ")\" = " + std::to_string(sent->samples.size())), 0);
}

}  // namespace
}  // namespace murmia::dsp
