// A dictation whose stream did the audio work while it recorded sends the provider the upload file the work after
// the stop would have made, and ends with the files and the row that work leaves.
#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/session/dictation_settings.h"
#include "app/session/dictation_stream.h"
#include "audio/wav_file.h"
#include "dsp/filter_chain.h"
#include "dsp/silence_compression.h"
#include "pipeline_fixture.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::dictation::testing {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

using murmia::testing::read_file;

class PipelineStreamTest : public PipelineTest {
 protected:
  // Writes the raw recording as the capture does, each batch also going to `tap`: voice, a pause long enough to
  // be cut, voice again.
  audio::CaptureOutcome record(const std::shared_ptr<audio::CaptureTap>& tap,
                               std::string_view id = session::testing::recording_id) {
    const auto path = audio(".raw.wav", id);
    auto writer = audio::CaptureWavWriter::create(audio::wav_temporary_path(path));
    EXPECT_TRUE(writer.has_value());
    if (tap) writer->observer = [tap](std::span<const float> batch) { tap->samples(batch); };
    std::vector<float> batch(768);
    std::uint64_t written = 0;
    const std::size_t total = 8 * 48000;
    for (std::size_t at = 0; at < total; at += batch.size()) {
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const double t = static_cast<double>(at + k) / 48000.0;
        const bool voiced = t < 2.0 || t > 6.5;
        batch[k] = voiced ? static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * 200.0 * t)) : 0.0f;
      }
      EXPECT_TRUE(append_capture_samples(*writer, std::span<const float>(batch).first(std::min(batch.size(), total - at)),
                                         written));
    }
    EXPECT_TRUE(finalize_capture_wav(*writer).has_value());
    std::filesystem::rename(audio::wav_temporary_path(path), path);
    if (tap) tap->finished(true);
    audio::CaptureOutcome o;
    o.path = path;
    o.duration_ms = written * 1000 / 48000;
    return o;
  }

  // The upload file the work after the stop makes from this raw file.
  std::string offline_upload(const std::filesystem::path& raw) {
    const auto snapshot = ctx->settings().get();
    auto samples = audio::read_capture_wav(raw);
    EXPECT_TRUE(samples.has_value());
    auto filtered = dsp::run_dsp_chain(session::resolve_active_preset(snapshot), samples->samples);
    EXPECT_TRUE(filtered.has_value());
    murmia::testing::TempDir other;
    auto upload = dsp::prepare_stt_wav(*filtered, 48000, other / "x.processed.wav",
                                       snapshot.silence_compression.max_pause_ms, snapshot.silence_compression.enabled);
    EXPECT_TRUE(upload.has_value());
    return read_file(*upload);
  }

  std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(audio_dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(PipelineStreamTest, TheProviderGetsTheSameUploadFileAndTheRunEndsAsWithoutAStream) {
  std::vector<std::string> bodies;
  std::mutex bodies_mutex;
  on_request = [&](const RecordedRequest& request, StandInConnection&) {
    std::lock_guard lock(bodies_mutex);
    bodies.push_back(request.body);
  };

  struct Run {
    std::string upload;
    std::set<std::string> files;
    std::optional<history::HistoryRecording> row;
  };
  auto run = [&](bool streamed) {
    LogCapture logs;
    const std::uint64_t generation = start_dictation();
    std::shared_ptr<session::StreamedDictation> stream;
    if (streamed) {
      const auto settings = ctx->settings().get();
      stream = session::StreamedDictation::start(RecordingId(session::testing::recording_id),
                                                 session::resolve_active_preset(settings), settings.silence_compression,
                                                 audio_dir());
      EXPECT_TRUE(stream != nullptr);
    }
    auto outcome = record(stream ? stream->tap() : nullptr);
    Run r;
    r.upload = offline_upload(outcome.path);
    if (stream) session::install_dictation_stream(*ctx, std::move(stream));
    stop_with(std::move(outcome), generation);
    EXPECT_EQ(logs.contains("dictation stt wav streamed=true"), streamed);
    r.files = files();
    r.row = row();
    std::lock_guard lock(bodies_mutex);
    EXPECT_EQ(bodies.size(), 1u);
    // The multipart body carries the upload file as it was written.
    EXPECT_NE(bodies.empty() ? std::string::npos : bodies.back().find(r.upload), std::string::npos);
    bodies.clear();
    return r;
  };

  const Run without = run(false);
  (void)history::delete_recording_rows(*ctx->history().lock(), session::testing::recording_id);
  std::filesystem::remove(audio(".processed.wav"));
  const Run with = run(true);

  EXPECT_EQ(with.files, without.files);
  EXPECT_EQ(with.files, (std::set<std::string>{file(".processed.wav")}));
  ASSERT_TRUE(with.row && without.row);
  EXPECT_EQ(with.row->status, history::RecordingStatus::completed);
  EXPECT_EQ(with.row->transcript, without.row->transcript);
  EXPECT_EQ(with.row->processed_audio_path, without.row->processed_audio_path);
  EXPECT_EQ(with.row->raw_audio_path, without.row->raw_audio_path);
  EXPECT_EQ(with.row->duration_ms, without.row->duration_ms);
  EXPECT_EQ(with.row->attempt_count, without.row->attempt_count);
  EXPECT_TRUE(ctx->dictation().dictation_stream() == nullptr);
}

// A stream that did not see the whole recording (the capture ended incomplete) is not used; the run computes
// everything after the stop and its temporary files are gone.
TEST_F(PipelineStreamTest, AnIncompleteStreamFallsBackToTheWorkAfterTheStop) {
  LogCapture logs;
  const std::uint64_t generation = start_dictation();
  const auto settings = ctx->settings().get();
  auto stream = session::StreamedDictation::start(RecordingId(session::testing::recording_id),
                                                  session::resolve_active_preset(settings),
                                                  settings.silence_compression, audio_dir());
  ASSERT_TRUE(stream != nullptr);
  auto tap = stream->tap();
  auto outcome = record(nullptr);
  tap->samples(std::vector<float>(48000, 0.1f));  // it saw only part of it
  tap->finished(true);
  session::install_dictation_stream(*ctx, std::move(stream));
  stop_with(std::move(outcome), generation);
  EXPECT_FALSE(logs.contains("streamed=true"));
  EXPECT_EQ(files(), (std::set<std::string>{file(".processed.wav")}));
  EXPECT_EQ(row()->status, history::RecordingStatus::completed);
}

// The processed file stands for the recording once its row is committed (and the raw one is then let go), so the
// file is on the disk first: its data flushed before its rename, its folder after it, all before the raw file is
// moved aside for removal. A flush that fails, of the streamed file and then of the one made after the stop,
// fails the step: the row keeps naming the raw recording, which stays where it was.
TEST_F(PipelineStreamTest, TheProcessedFileIsOnTheDiskBeforeTheRowLetsTheRawOneGo) {
  const std::string processed_temporary = audio::wav_temporary_path(audio(".processed.wav")).string();
  struct Case {
    const char* name;
    std::optional<platform::FaultRule> rule;
  };
  const Case cases[] = {
      {"every flush succeeds", std::nullopt},
      {"the processed file's data flush fails",
       platform::FaultRule{platform::FsOp::sync, "*.processed.wav.tmp", 0, false, 5, std::nullopt}},
      {"the folder flush fails", platform::FaultRule{platform::FsOp::sync_dir, "*", 0, false, 5, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)history::delete_recording_rows(*ctx->history().lock(), session::testing::recording_id);
    for (const auto& name : files()) std::filesystem::remove(audio_dir() / name);
    const std::size_t requests_before = server.requests().size();
    murmia::testing::FaultFsScope fs;
    if (c.rule) fs->add_rule(*c.rule);
    const std::uint64_t generation = start_dictation();
    const auto settings = ctx->settings().get();
    auto stream = session::StreamedDictation::start(RecordingId(recording_id), session::resolve_active_preset(settings),
                                                    settings.silence_compression, audio_dir());
    ASSERT_TRUE(stream != nullptr);
    auto outcome = record(stream->tap());
    session::install_dictation_stream(*ctx, std::move(stream));
    stop_with(std::move(outcome), generation);

    const auto calls = fs->log();
    const auto at = [&](const std::string& call) {
      return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    };
    const auto r = row();
    ASSERT_TRUE(r.has_value());
    if (!c.rule) {
      const std::size_t data = at("sync " + processed_temporary);
      const std::size_t rename = at("rename " + processed_temporary);
      const std::size_t folder = at("sync_dir " + audio_dir().string());
      const std::size_t raw_aside = at("rename " + audio(".raw.wav").string());
      EXPECT_LT(data, rename);
      EXPECT_LT(rename, folder);
      EXPECT_LT(folder, raw_aside);
      EXPECT_LT(raw_aside, calls.size());
      EXPECT_EQ(r->status, history::RecordingStatus::completed);
      EXPECT_EQ(r->processed_audio_path, file(".processed.wav"));
      EXPECT_EQ(files(), (std::set<std::string>{file(".processed.wav")}));
      continue;
    }
    EXPECT_EQ(r->status, history::RecordingStatus::failed);
    EXPECT_EQ(r->last_error_code, "StorageFailed");
    EXPECT_EQ(r->processed_audio_path, std::nullopt);
    EXPECT_EQ(r->raw_audio_path, file(".raw.wav"));
    EXPECT_TRUE(files().contains(file(".raw.wav")));
    EXPECT_EQ(at("rename " + audio(".raw.wav").string()), calls.size()) << "the raw file was never moved aside";
    EXPECT_EQ(server.requests().size(), requests_before) << "nothing is sent for a recording whose files are not safe";
  }
}

}  // namespace
}  // namespace murmia::dictation::testing
