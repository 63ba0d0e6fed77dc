// A dictation end to end from the simulated microphone: speech made with espeak-ng played as the microphone's
// sound, the capture thread, the pipeline, HTTPS to the provider stand-in and the text typed into the target.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/capture/capture_control.h"
#include "app/dictation/pipeline.h"
#include "audio/capture/audio_script.h"
#include "history/retention.h"
#include "pipeline_fixture.h"

namespace murmia::dictation {
namespace {

using testing::on_disk;
using testing::PipelineTest;
using testing::staged_files;

settings::ReplacementGroup world_to_welt() {
  settings::ReplacementGroup g;
  g.id = "g1";
  g.name = "mine";
  g.enabled = true;
  g.rules.push_back({"world", {}, "Welt", false});
  return g;
}

TEST_F(PipelineTest, EndToEndFromTheSimulatedMicrophone) {
  const auto speech = dir.path() / "speech.wav";
  const std::string command = "espeak-ng -w '" + speech.string() + "' 'hello world, this is a dictation' 2>/dev/null";
  // Needs espeak-ng on the PATH: a missing or failing command gives a non-zero status and ends the
  // test here. The single quotes keep a temporary path with spaces in it one argument.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto mic = murmia::testing::input_device("mic", "Microphone", 22050, 1, platform::SampleFormat::I16);
  mic.stream.source.kind = platform::sim::AudioSource::Kind::wav;
  mic.stream.source.wav = speech;
  murmia::testing::AudioScope audio_scope(murmia::testing::single_input(mic));
  change_settings([](settings::AppSettings& s) {
    s.text_replacements.enabled = true;
    s.text_replacements.groups.push_back(world_to_welt());
  });

  // The number ties the later stop to this dictation, so it is kept and handed to stop_with
  // together with the capture's result.
  const std::uint64_t generation = start_dictation();
  auto started = capture::start_capture_thread(std::nullopt, audio::CaptureOutput{audio(".raw.wav"), true}, [] {});
  ASSERT_TRUE(started);
  ctx->dictation().set_capture_stop((*started)->guard);
  // Stopping before the source is done would cut the recording at a point set by thread timing,
  // and the check for more than 1000 ms could then fail.
  ASSERT_TRUE(platform::sim::Audio::wait_source_done("mic"));  // the accelerated source delivers the whole file
  auto stopped = capture::stop_capture_with_limit(*started, capture::capture_stop_limit, nullptr);
  // A detached stop leaves the result to a waiter, so that case is ruled out before the result is
  // read.
  ASSERT_FALSE(stopped.detached);
  ASSERT_TRUE(stopped.result) << error_kind_message(stopped.result.error());
  EXPECT_GT(stopped.result->duration_ms, 1000u);
  stop_with(std::move(stopped.result), generation);

  EXPECT_EQ(states(), (std::vector<std::string>{"saving", "processingAudio", "transcribing(1)", "idle"}));
  const auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, history::RecordingStatus::completed);
  EXPECT_EQ(r->transcript, "hello Welt");
  EXPECT_EQ(r->attempt_count, 1);
  EXPECT_EQ(r->cost, 0.002);
  ASSERT_TRUE(r->latency_ms);
  EXPECT_GE(*r->latency_ms, 0);
  EXPECT_EQ(r->model, "openai/gpt-transcribe");
  EXPECT_EQ(r->raw_audio_path, std::nullopt);
  EXPECT_EQ(r->processed_audio_path, file(".processed.wav"));
  EXPECT_EQ(attempt_outcomes(), (std::vector<std::string>{"success/-/200/0.002"}));
  EXPECT_TRUE(on_disk(audio(".processed.wav")));
  // With the row's raw path empty, neither the raw file nor a moved-aside copy of it may remain in
  // the folder.
  EXPECT_FALSE(on_disk(audio(".raw.wav")));
  EXPECT_EQ(staged_files(audio(".raw.wav").parent_path()), 0);
  EXPECT_FALSE(on_disk(audio(".processed.stt.wav")));
  EXPECT_EQ(typed(), u"hello Welt");
  EXPECT_EQ(ctx->dictation().active_recording_id(), std::nullopt);
  EXPECT_TRUE(platform::probes::Notifications::shown().empty());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key");
}

}  // namespace
}  // namespace murmia::dictation
