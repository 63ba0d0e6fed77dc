// Start-up over prepared data folders: a real history file and audio folder left by an earlier run go through
// build_app_context, and the test reads back what is on disk and in the rows.
#include "context_build_fixture.h"
#include "support/links.h"

namespace murmia::startup {

// The session's test fixtures and helpers.
using namespace murmia::session::testing;
namespace {

// The fixture has made an empty audio folder and nothing else. Missing settings count as a first
// run here because there is no history they could have belonged to; the tests on missing settings
// below show the other side.
TEST_F(ContextBuildTest, FreshFolderGivesDefaultsAndAQuietContext) {
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->settings().get(), settings::default_app_settings());
  EXPECT_FALSE(ctx->settings_recovered().get());
  {
    // The block gives the history lock back before the state calls that follow, as lock order
    // checks are on in this fixture.
    auto h = ctx->history().lock();
    // A failed count turns into -1, so it cannot pass for an empty history.
    EXPECT_EQ(history::count_recordings(*h, std::nullopt).value_or(-1), 0);
  }
  EXPECT_TRUE(std::holds_alternative<session::state::Idle>(session::read_session_state(*ctx)));
  EXPECT_FALSE(session::probe_session_activity(*ctx));
  EXPECT_EQ(ctx->exit().exit_request().kind, session::ExitRequest::none);
  EXPECT_FALSE(ctx->exit().exit_in_progress() || ctx->dictation().capture_stopping() ||
               ctx->dictation().capture_starting() || ctx->exit().exit_dispatched() || ctx->exit().exit_forced() ||
               ctx->dictation().start_cancelled() || ctx->aux().filter_sample_running());
  EXPECT_EQ(ctx->comparison().compare_record().nonce, 0u);
  EXPECT_TRUE(fs::is_directory(audio()));
  EXPECT_TRUE(fs::is_regular_file(data() / "history.sqlite"));
  EXPECT_EQ(ctx->data_dir, data());
}

// A plain TEST, because the fixture's constructor would already create a data folder. A file in
// the place of the parent makes creating the folder fail whatever rights the test runs with.
TEST(ContextBuild, DataFolderBelowAPlainFileFailsWithStorageFailed) {
  TempDir dir{"murmia-context"};
  touch(dir.path() / "plain");
  auto built = build_app_context(dir.path() / "plain" / "data");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::StorageFailed);
}

TEST_F(ContextBuildTest, ConnectTimeoutComesFromTheSettingsInSecondsAndNanoseconds) {
  // Whole seconds and the rest must both survive: 2500 ms stays 2.5 s, and 999 ms does not drop to
  // 0.
  EXPECT_EQ(connect_timeout_of(8000), std::chrono::seconds(8));
  EXPECT_EQ(connect_timeout_of(2500), std::chrono::milliseconds(2500));
  EXPECT_EQ(connect_timeout_of(999), std::chrono::milliseconds(999));
  auto s = settings::default_app_settings();
  s.retry.connect_timeout_ms = 8000;
  write_settings(s);
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->settings().get().retry.connect_timeout_ms, 8000u);
  auto client = ctx->http_client().get(connect_timeout_of(8000));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->connect_timeout(), std::chrono::seconds(8));
}

// The largest values a settings file can hold for each duration: the start-up client is the one every later
// request asks for, with a time-out that is never negative, and each attempt's plan and waits stay positive.
TEST_F(ContextBuildTest, TheLargestDurationsInTheSettingsFileNeverTurnNegative) {
  using Retry = settings::RetrySettings;
  // The pointer to member lets one loop write a field, read it back after the build and compare
  // it.
  struct Field {
    const char* name;
    std::uint64_t Retry::*member;
  };
  const Field fields[] = {
      {"connectTimeoutMs", &Retry::connect_timeout_ms},
      {"requestTimeoutMs", &Retry::request_timeout_ms},
      {"initialRetryDelayMs", &Retry::initial_retry_delay_ms},
      {"maxRetryDelayMs", &Retry::max_retry_delay_ms},
      {"totalOperationTimeoutMs", &Retry::total_operation_timeout_ms},
  };
  // The last value a nanosecond duration holds, the first it does not, and the largest a file can hold.
  const std::uint64_t values[] = {9'223'372'036'854, 9'223'372'036'855, std::numeric_limits<std::uint64_t>::max()};
  int n = 0;
  for (const Field& field : fields) {
    for (const std::uint64_t value : values) {
      SCOPED_TRACE(fmt::format("{} = {}", field.name, value));
      // A folder of its own for each of the 15 pairs, so no settings or history carry over from
      // the pair before.
      case_name = "durations" + std::to_string(n++);
      auto s = settings::default_app_settings();
      s.retry.*field.member = value;
      // Raises the total along with the single request, so this row tests the size of the values
      // and not a total shorter than one request.
      if (field.member == &Retry::request_timeout_ms) s.retry.total_operation_timeout_ms = value;
      write_settings(s);
      auto ctx = build();
      ASSERT_TRUE(ctx);
      const auto retry = ctx->settings().get().retry;
      // The file has to give back even 2^64 - 1 unchanged; the value is limited only when it
      // becomes a duration.
      EXPECT_EQ(retry.*field.member, value);

      // A signed 64-bit count of nanoseconds ends at 9'223'372'036'854'775'807. So
      // 9'223'372'036'854 ms still fits, while one millisecond more would pass the end by 224'193
      // ns and has to be held at the maximum instead of wrapping.
      const auto connect = transcription::saturating_ms(retry.connect_timeout_ms);
      EXPECT_GT(connect_timeout_of(retry.connect_timeout_ms), platform::Duration::zero());
      EXPECT_EQ(connect_timeout_of(retry.connect_timeout_ms), connect);
      // Taken after start-up has built its client: if the same time-out led to a second client,
      // the count would rise.
      const auto builds = ctx->http_client().builds();
      auto client = ctx->http_client().get(connect);
      ASSERT_TRUE(client.has_value());
      EXPECT_EQ(client->connect_timeout(), connect);
      EXPECT_EQ(ctx->http_client().builds(), builds) << "the start-up client was not the one later requests use";

      // An hour above zero on purpose. Adding the largest total to it goes past the end of the
      // range, and a sum that wrapped would land before `now`, which the deadline check below
      // would catch.
      const auto now = platform::Instant{} + std::chrono::hours(1);
      auto policy = transcription::RetryPolicy::start(retry, now);
      for (const auto d : {policy.connect_timeout, policy.request_timeout, policy.initial_delay, policy.max_delay,
                           policy.total_timeout}) {
        EXPECT_GE(d, platform::Duration::zero());
      }
      EXPECT_GE(policy.deadline, now);
      auto plan = transcription::begin_transcription_attempt(policy, now, std::chrono::seconds(3));
      ASSERT_TRUE(plan.has_value());
      EXPECT_GT(plan->timeout, platform::Duration::zero());
      transcription::TranscriptionError failure;
      failure.error = AppError(ErrorKind::ProviderUnavailable);
      failure.retryable = true;
      auto next = transcription::next_retry_delay(policy, failure, now);
      // No answer means no further attempt, which is acceptable for these values; only a negative
      // wait is ruled out.
      if (next) EXPECT_GE(next->delay, platform::Duration::zero());
    }
  }
}

// A row without a settings file means that settings were lost, not that this is a first run.
// Start-up then works with unconfirmed retention, marks the settings as recovered and leaves the
// file absent, so the defaults do not decide which old recordings go.
TEST_F(ContextBuildTest, MissingSettingsBesideAHistoryHoldsRetentionBack) {
  seed(row_of(id_a, RecordingStatus::completed));
  touch(audio() / (std::string(id_a) + ".raw.wav"));
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->settings().get().retention_policy_confirmed);
  EXPECT_TRUE(ctx->settings_recovered().get());
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

// The store is a temporary and closes at the end of the statement, leaving a database file without
// rows. The file alone does not count as an earlier run; it takes a recording.
TEST_F(ContextBuildTest, MissingSettingsBesideAnEmptyHistoryGivesTheDefaults) {
  { ASSERT_TRUE(history::open_history_database(data() / "history.sqlite").has_value()); }
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->settings().get(), settings::default_app_settings());
  EXPECT_FALSE(ctx->settings_recovered().get());
}

// The head and the number of sample bytes describe the partial file, the rest what start-up makes
// of it. Where `repaired` is false the last three fields are not read.
struct SalvageCase {
  const char* name;
  std::string head;
  std::uint64_t sample_bytes;
  // Expected: whether the partial file became the final file, its size, and the row (none: deleted).
  bool repaired;
  std::uint64_t final_data;
  const char* code;
  std::int64_t duration_ms;
};

TEST_F(ContextBuildTest, PartialCapturesOfProcessingRowsAreRepairedOrLeft) {
  const std::string ru = error_kind_message_ru(ErrorKind::Interrupted);
  // At 48 kHz, mono, 16 bits, one millisecond is 96 bytes, so 96'000 bytes are 1000 ms. At the
  // limit the data is cut to 74'999'868 bytes, which is 781'248.6 ms and is rounded down. An odd
  // length loses its last byte, half a sample. A head of 43 bytes is no whole header, and stereo
  // or 16 kHz is not what the capture writer produces.
  const std::vector<SalvageCase> cases = {
      {"valid", capture_header(), 96'000, true, 96'000, "Interrupted", 1000},
      {"at_limit", capture_header(), 75'000'000, true, 74'999'868, "RecordingTruncated", 781'248},
      {"odd", capture_header(), 96'001, true, 96'000, "Interrupted", 1000},
      {"short", capture_header().substr(0, 43), 0, false, 0, nullptr, 0},
      {"stereo", capture_header(2), 96'000, false, 0, nullptr, 0},
      {"16k", capture_header(1, 16000), 96'000, false, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    case_name = c.name;
    // The constructor made only the folder of the case "base". After case_name changes, data() and
    // audio() point to a new place that seed and write_partial need on disk.
    fs::create_directories(audio());
    // No settings file is written, so retention is held back and the orphan clean-up does not run.
    // That is why a rejected partial is still there after its row has gone.
    seed(row_of(id_a, RecordingStatus::processing));
    const fs::path final_path = audio() / (std::string(id_a) + ".raw.wav");
    const fs::path partial = audio() / (std::string(id_a) + ".raw.wav.tmp");
    write_partial(partial, c.head, c.sample_bytes);
    const auto before = fs::file_size(partial);
    auto ctx = build();
    ASSERT_TRUE(ctx);
    auto row = stored(*ctx, id_a);
    if (c.repaired) {
      EXPECT_FALSE(fs::exists(partial));
      ASSERT_TRUE(fs::exists(final_path));
      EXPECT_EQ(fs::file_size(final_path), 44 + c.final_data);
      // The RIFF size at offset 4 counts the file without its first 8 bytes, so it is the data
      // plus 36; offset 40 holds the data size alone. For 96'000 bytes of data that gives 96'036
      // in a file of 96'044. Both were 0 before the repair.
      EXPECT_EQ(read_le32(final_path, 4), c.final_data + 36);
      EXPECT_EQ(read_le32(final_path, 40), c.final_data);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, RecordingStatus::interrupted);
      EXPECT_EQ(row->last_error_code, std::optional<std::string>(c.code));
      // An interrupted recording gets the Russian message of its error kind, a truncated one a set
      // English text.
      EXPECT_EQ(row->last_error_message, std::string(c.code) == "Interrupted"
                                             ? ru
                                             : std::string("Recovered capture reached the maximum recording size"));
      EXPECT_EQ(row->duration_ms, c.duration_ms);
    } else {
      EXPECT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), before);
      EXPECT_FALSE(fs::exists(final_path));
      // A processing row that ends up without audio is removed rather than shown as interrupted.
      EXPECT_FALSE(row.has_value());
    }
  }
}

TEST_F(ContextBuildTest, CompletedRowIsTouchedOnlyWithAPartialFile) {
  seed(row_of(id_a, RecordingStatus::completed));
  seed(row_of(id_b, RecordingStatus::completed));
  // 48 samples per millisecond for 500 ms, at the final name: this row has all it needs.
  ASSERT_TRUE(
      audio::write_wav_file(audio() / (std::string(id_a) + ".raw.wav"), 48000, std::vector<float>(48 * 500, 0.1f))
          .has_value());
  // 48'000 bytes at 96 a millisecond are 500 ms, the duration expected below.
  write_partial(audio() / (std::string(id_b) + ".raw.wav.tmp"), capture_header(), 48'000);
  HistoryRecording untouched;
  {
    auto store = history::open_history_database(data() / "history.sqlite");
    // The outer dereference takes the result, the inner one the optional row. The comparison is
    // with the row as the database gives it back, since that is also how it is read after
    // start-up.
    untouched = **history::find_recording(*store, id_a);
  }
  // With a settings file the retention and orphan clean-ups run as well, so the first row has to
  // come through those unchanged too.
  write_settings(settings::default_app_settings());
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(stored(*ctx, id_a), untouched);
  auto salvaged = stored(*ctx, id_b);
  ASSERT_TRUE(salvaged);
  // Its partial outweighs the completed status: the audio was not finished, so the row is marked
  // as interrupted.
  EXPECT_EQ(salvaged->status, RecordingStatus::interrupted);
  EXPECT_EQ(salvaged->duration_ms, 500);
  EXPECT_TRUE(fs::exists(audio() / (std::string(id_b) + ".raw.wav")));
}

// One start over several kinds of leftovers at once: a tombstone's clean-up must not hide the interrupted rows
// beside it, and among many rows without a partial file the few that have one are still found and the rest are
// left alone: a partial name that is a folder or a link, and a second row naming a file an earlier row repaired.
TEST_F(ContextBuildTest, OneStartHandlesTombstonesPartialsAndTheirLookAlikes) {
  constexpr const char* id_d = "3e0f9d7b-5c4a-4b6f-8d1e-0f9a8b7c6d5e";
  constexpr const char* id_e = "4f1a0e8c-6d5b-4c7a-9e2f-1a0b9c8d7e6f";
  constexpr const char* id_f = "5a2b1f9d-7e6c-4d8b-8f3a-2b1c0d9e8f7a";
  constexpr const char* id_g = "6b3c2a0e-8f7d-4e9c-9a4b-3c2d1e0f9a8b";
  const auto hours_ago = [](int h) { return std::chrono::system_clock::now() - std::chrono::hours(h); };
  auto tombstone = row_of(id_a, RecordingStatus::completed);
  auto processing = row_of(id_b, RecordingStatus::processing);
  processing.created_at = hours_ago(1);
  // Older, and naming the file the processing row's partial becomes.
  auto same_name = row_of(id_c, RecordingStatus::completed, std::string(id_b) + ".raw.wav");
  // The age settles the order: the processing row is handled first and takes the partial, so this
  // row finds none and must keep its completed status.
  same_name.created_at = hours_ago(2);
  auto folder_partial = row_of(id_d, RecordingStatus::completed);
  auto link_partial = row_of(id_e, RecordingStatus::completed);
  auto failed = row_of(id_f, RecordingStatus::failed);
  // Starts at 0 so that the 500 ms expected below can only come from the salvaged audio.
  failed.duration_ms = 0;
  auto plain = row_of(id_g, RecordingStatus::completed);
  // This row has no audio file under either name; neither that nor its duration is a reason for
  // start-up to change it.
  plain.duration_ms = 4000;
  for (const auto& row : {tombstone, processing, same_name, folder_partial, link_partial, failed, plain}) seed(row);
  {
    auto store = history::open_history_database(data() / "history.sqlite");
    ASSERT_TRUE(store.has_value());
    // Turns the first row into a tombstone after it was seeded as completed; its audio, written
    // next, has to go together with the row.
    ASSERT_TRUE(history::mark_recording_cancelled(*store, id_a).has_value());
  }
  touch(audio() / (std::string(id_a) + ".raw.wav"), "cancelled");
  write_partial(audio() / (std::string(id_b) + ".raw.wav.tmp"), capture_header(), 96'000);
  fs::create_directory(audio() / (std::string(id_d) + ".raw.wav.tmp"));
  touch(audio() / "link-target.raw.wav.tmp", "x");
  if (!murmia::testing::make_link(audio() / "link-target.raw.wav.tmp",
                                  audio() / (std::string(id_e) + ".raw.wav.tmp"))) {
    GTEST_SKIP() << murmia::testing::no_links_here;
  }
  write_partial(audio() / (std::string(id_f) + ".raw.wav.tmp"), capture_header(), 48'000);
  std::map<std::string, HistoryRecording> before;
  {
    // Only the rows that must stay the same are kept for comparison. The tombstone, the processing
    // row and the failed row are left out because start-up changes them.
    auto store = history::open_history_database(data() / "history.sqlite");
    for (const char* id : {id_c, id_d, id_e, id_g}) before[id] = **history::find_recording(*store, id);
  }
  write_settings(settings::default_app_settings());
  auto ctx = build();
  ASSERT_TRUE(ctx);

  EXPECT_FALSE(stored(*ctx, id_a).has_value());
  EXPECT_FALSE(fs::exists(audio() / (std::string(id_a) + ".raw.wav")));
  auto repaired = stored(*ctx, id_b);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->status, RecordingStatus::interrupted);
  EXPECT_EQ(repaired->duration_ms, 1000);
  EXPECT_TRUE(fs::exists(audio() / (std::string(id_b) + ".raw.wav")));
  EXPECT_FALSE(fs::exists(audio() / (std::string(id_b) + ".raw.wav.tmp")));
  auto salvaged_failed = stored(*ctx, id_f);
  ASSERT_TRUE(salvaged_failed);
  // Unlike a completed or processing row, a failed one keeps its status after the salvage; only
  // its duration is filled in, 48'000 / 96 = 500 ms.
  EXPECT_EQ(salvaged_failed->status, RecordingStatus::failed);
  EXPECT_EQ(salvaged_failed->duration_ms, 500);
  for (const char* id : {id_c, id_d, id_e, id_g}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stored(*ctx, id), before[id]);
  }
  EXPECT_TRUE(fs::is_directory(audio() / (std::string(id_d) + ".raw.wav.tmp")));
  // is_symlink looks at the link and not at its target, so this shows that the name was neither
  // renamed nor replaced by a repaired file.
  EXPECT_TRUE(fs::is_symlink(audio() / (std::string(id_e) + ".raw.wav.tmp")));
}

// A staged name is the audio name, the marker and a suffix. Start-up takes the part before the
// marker and decides by two questions: does a row refer to it, and is the file there? Referenced
// and missing is restored, referenced and present is left with a warning, unreferenced is deleted.
TEST_F(ContextBuildTest, StagedDeletionsAreRestoredLeftOrDeleted) {
  const std::string a = std::string(id_a) + ".raw.wav";
  const std::string b = std::string(id_b) + ".raw.wav";
  const std::string marker(app_history::staged_delete_marker);
  seed(row_of(id_a, RecordingStatus::completed));
  seed(row_of(id_b, RecordingStatus::completed));
  write_settings(settings::default_app_settings());
  // a: referenced and missing; b: referenced and present; c: not referenced.
  touch(audio() / (a + marker + "u1"), "staged a");
  touch(audio() / b, "b");
  touch(audio() / (b + marker + "u2"), "staged b");
  touch(audio() / ("c.raw.wav" + marker + "u3"));
  // Look-alikes: no ".wav" before the marker, nothing after it.
  touch(audio() / ("c.raw.txt" + marker + "u4"));
  touch(audio() / ("d.raw.wav" + marker));
  // A staged name that is not UTF-8. Its lossy text names a referenced, missing file, so acting on the text would
  // "restore" a file that does not exist under that name; its raw name is referenced by nothing.
  const std::string raw_name = "\xff.raw.wav" + marker + "u5";
  // The three bytes are the UTF-8 form of U+FFFD, the replacement character that stands in for the
  // single invalid byte. The check that follows makes sure the row seeded with this name is a real
  // trap.
  const std::string lossy_unstaged = "\xEF\xBF\xBD.raw.wav";
  EXPECT_EQ(platform::lossy_utf8(raw_name), lossy_unstaged + marker + "u5");
  seed(row_of(id_c, RecordingStatus::completed, lossy_unstaged));
  touch(audio() / raw_name);

  LogCapture logs;
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(fs::exists(audio() / a));
  EXPECT_FALSE(fs::exists(audio() / (a + marker + "u1")));
  EXPECT_TRUE(fs::exists(audio() / b));
  EXPECT_TRUE(fs::exists(audio() / (b + marker + "u2")));
  // No row refers to this name, so the deletion that the earlier run had begun is completed.
  EXPECT_FALSE(fs::exists(audio() / ("c.raw.wav" + marker + "u3")));
  EXPECT_TRUE(fs::exists(audio() / ("c.raw.txt" + marker + "u4")));
  EXPECT_TRUE(fs::exists(audio() / ("d.raw.wav" + marker)));
  EXPECT_FALSE(fs::exists(audio() / raw_name));
  // A full listing also catches what the single checks do not ask for, such as a file restored
  // under the lossy name.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(audio())) left.insert(entry.path().filename().string());
  const std::set<std::string> expected = {a, b, b + marker + "u2", "c.raw.txt" + marker + "u4", "d.raw.wav" + marker};
  EXPECT_EQ(left, expected);
  // With both copies present, restoring would overwrite the audio in use. Both are kept, and the
  // log names the two paths.
  const std::string warning = "cannot recover staged audio " + (audio() / (b + marker + "u2")).string() + " because " +
                              (audio() / b).string() + " already exists";
  EXPECT_TRUE(logs.contains("recover pending staged audio deletions")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains(warning)) << ::testing::PrintToString(logs.lines());
}

// The answer 12 has to beat 7 while the larger numbers are passed over: 40 has the wrong
// extension, +50 carries a sign, the row of nines does not fit into 64 bits, and 77 has a stray
// byte after its extension. Accepting one of them would change the result.
TEST_F(ContextBuildTest, ClipCounterIsTheHighestWellFormedClipNumber) {
  for (const char* name : {"model-compare.7.raw.wav", "model-compare.12.stt.wav.tmp", "model-compare.012.raw.wav",
                           "model-compare.0.listen.wav", "model-compare.40.raw.mp3", "model-compare.+50.raw.wav",
                           "model-compare.99999999999999999999999.raw.wav"}) {
    touch(audio() / name);
  }
  touch(audio() / "model-compare.77.raw.wav\xff");
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->comparison().compare_record().nonce, 12u);
}

TEST_F(ContextBuildTest, OddEntriesAreLeftAndNothingOutsideTheAudioFolderIsTouched) {
  const std::string marker(app_history::staged_delete_marker);
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // A valid capture, 9600 bytes or 100 ms long, so that only its being reached through a link
  // speaks against repairing it.
  write_partial(outside / "victim.raw.wav.tmp", capture_header(), 9600);
  touch(outside / "victim.wav", "outside");
  // Settings are present, so the orphan clean-up runs and has to cope with these entries as well.
  write_settings(settings::default_app_settings());
  // a: its partial is a link to a valid partial outside; b: its final name is a folder; c: a name that leaves the
  // folder; a staged link to a file outside; a staged folder; the marker twice.
  seed(row_of(id_a, RecordingStatus::processing));
  if (!murmia::testing::make_link(outside / "victim.raw.wav.tmp", audio() / (std::string(id_a) + ".raw.wav.tmp"))) {
    GTEST_SKIP() << murmia::testing::no_links_here;
  }
  seed(row_of(id_b, RecordingStatus::completed));
  // A folder at the final name leaves the repaired partial nowhere to go.
  fs::create_directories(audio() / (std::string(id_b) + ".raw.wav"));
  write_partial(audio() / (std::string(id_b) + ".raw.wav.tmp"), capture_header(), 9600);
  seed(row_of(id_c, RecordingStatus::processing, "../outside/victim.raw.wav"));
  if (!murmia::testing::make_link(outside / "victim.wav", audio() / ("l.raw.wav" + marker + "u1"))) {
    GTEST_SKIP() << murmia::testing::no_links_here;
  }
  fs::create_directories(audio() / ("f.raw.wav" + marker + "u2"));
  // There is a ".wav" before the first marker and before the second, so this is a staged name
  // whichever one is taken; no row refers to either reading, and the file goes.
  touch(audio() / ("m.raw.wav" + marker + "x.wav" + marker + "u3"));
  auto ctx = build();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(fs::file_size(outside / "victim.raw.wav.tmp"), 44u + 9600u);
  // The size in the header is still 0. A repair that followed the link would have written the real
  // size here, even if the file had kept its length and place.
  EXPECT_EQ(read_le32(outside / "victim.raw.wav.tmp", 40), 0u);
  EXPECT_TRUE(fs::exists(outside / "victim.wav"));
  EXPECT_FALSE(fs::exists(outside / "victim.raw.wav"));
  // Its row gone, the orphan clean-up unlinks the partial's link; the file it pointed at stays (checked above).
  EXPECT_FALSE(fs::exists(fs::symlink_status(audio() / (std::string(id_a) + ".raw.wav.tmp"))));
  EXPECT_FALSE(stored(*ctx, id_a).has_value());  // no audio of its own: the processing row goes
  EXPECT_TRUE(fs::is_directory(audio() / (std::string(id_b) + ".raw.wav")));
  // The whole partial is still there at its full length, and the row below keeps its completed
  // status: a repair that cannot finish loses nothing.
  EXPECT_EQ(fs::file_size(audio() / (std::string(id_b) + ".raw.wav.tmp")), 44u + 9600u);
  EXPECT_EQ(stored(*ctx, id_b)->status, RecordingStatus::completed);
  // Plain fs::exists would follow the link and answer for the target; symlink_status asks about
  // the link itself. Only the link is deleted, as the target was found above.
  EXPECT_FALSE(fs::exists(fs::symlink_status(audio() / ("l.raw.wav" + marker + "u1"))));
  // Only files are deleted as staged audio; a folder with such a name stays.
  EXPECT_TRUE(fs::is_directory(audio() / ("f.raw.wav" + marker + "u2")));
  EXPECT_FALSE(fs::exists(audio() / ("m.raw.wav" + marker + "x.wav" + marker + "u3")));
}

// Runs statements on the history file through a connection of its own.
void exec_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
  // sqlite3_exec sets this only on an error, and the text then belongs to the caller. sqlite3_free
  // accepts null, so the success path needs no check.
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  // Closed before start-up opens the same file, so the change is in place and this connection
  // holds no lock on it.
  sqlite3_close(db);
}

// `aborts` and `warning` are checked separately, as a failure can do both: the "listing" case logs
// its warning and still stops start-up.
struct FailureCase {
  const char* name;
  // Prepares the folder and arms the faults; what it answers is kept alive while the context is built.
  std::function<std::shared_ptr<void>(ContextBuildTest&, platform::FaultFs&)> setup;
  bool aborts;
  const char* warning;  // a warning that must be logged, if any
};

// The rule applies to each matching call; a case that needs a single or a later call changes `nth`
// and `persistent` afterwards.
platform::FaultRule fail_every(platform::FsOp op, std::string glob) {
  platform::FaultRule rule;
  rule.op = op;
  rule.path_glob = std::move(glob);
  rule.nth = 0;
  rule.persistent = true;
  return rule;
}

TEST_F(ContextBuildTest, FailuresAbortStartUpOrOnlyWarn) {
  using platform::FsOp;
  // The paths depend on case_name, which changes with each case. The helpers therefore take the
  // fixture and work the path out when the set-up runs, not when the table is built.
  const auto raw_a = [](ContextBuildTest& t) { return t.audio() / (std::string(id_a) + ".raw.wav"); };
  const auto wav_a = [&](ContextBuildTest& t) {
    EXPECT_TRUE(audio::write_wav_file(raw_a(t), 48000, std::vector<float>(4800, 0.1f)).has_value());
  };
  const auto partial_a = [&](ContextBuildTest& t) {
    write_partial(t.audio() / (std::string(id_a) + ".raw.wav.tmp"), capture_header(), 9600);
  };
  const auto db = [](ContextBuildTest& t) { return t.data() / "history.sqlite"; };
  // What start-up cannot do without ends it: the folders, the database, the listing of rows, the
  // write of an interrupted row and the clip scan. A failure while cleaning up one file or row is
  // logged, and the context is built all the same.
  const std::vector<FailureCase> cases = {
      {"data_folder",
       [](ContextBuildTest&, platform::FaultFs& f) {
         f.add_rule(fail_every(FsOp::create_dir_all, "*/data"));
         return nullptr;
       },
       true, nullptr},
      {"audio_folder",
       [](ContextBuildTest&, platform::FaultFs& f) {
         f.add_rule(fail_every(FsOp::create_dir_all, "*/data/audio"));
         return nullptr;
       },
       true, nullptr},
      {"database_is_a_folder",
       [&](ContextBuildTest& t, platform::FaultFs&) {
         fs::create_directories(db(t));
         return nullptr;
       },
       true, nullptr},
      {"database_busy",
       [&](ContextBuildTest& t, platform::FaultFs&) -> std::shared_ptr<void> {
         t.seed(t.row_of(id_a, RecordingStatus::completed));
         // The lock on the database lasts as long as this object, so it is returned and the loop
         // holds it during the build.
         return std::make_shared<BusyDatabase>(db(t));
       },
       true, nullptr},
      {"listing",
       [&](ContextBuildTest& t, platform::FaultFs&) {
         t.seed(t.row_of(id_a, RecordingStatus::completed));
         // SQLite stores text that is not a number as text even in an integer column, so the row
         // exists but cannot be read as a recording.
         exec_sql(db(t), "UPDATE recordings SET duration_ms='long'");
         return nullptr;
       },
       true, "list cancelled records for startup cleanup"},
      {"interrupted_row_write",
       [&](ContextBuildTest& t, platform::FaultFs&) {
         t.seed(t.row_of(id_a, RecordingStatus::processing));
         wav_a(t);
         // The row has finished audio, so start-up wants to mark it as interrupted and not to
         // delete it. The trigger refuses exactly that update.
         exec_sql(db(t), "CREATE TRIGGER refuse BEFORE UPDATE ON recordings BEGIN SELECT RAISE(ABORT,'refused'); END");
         return nullptr;
       },
       true, nullptr},
      {"clip_scan",
       [](ContextBuildTest&, platform::FaultFs& f) {
         platform::FaultRule rule = fail_every(FsOp::read_dir, "*/data/audio");
         // The audio folder is read more than once in a start; a higher `nth` than in the next
         // case lets the staged listing pass and hits the clip scan.
         rule.nth = 2;
         f.add_rule(rule);
         return nullptr;
       },
       true, nullptr},
      {"staged_listing",
       [](ContextBuildTest&, platform::FaultFs& f) {
         platform::FaultRule rule = fail_every(FsOp::read_dir, "*/data/audio");
         rule.nth = 1;
         // Only one reading fails. If the fault stayed, the clip scan would fail too and start-up
         // would end instead of warning.
         rule.persistent = false;
         f.add_rule(rule);
         return nullptr;
       },
       false, "recover pending staged audio deletions"},
      {"partial_open",
       [&](ContextBuildTest& t, platform::FaultFs& f) {
         t.seed(t.row_of(id_a, RecordingStatus::processing));
         partial_a(t);
         f.add_rule(fail_every(FsOp::open, "*.raw.wav.tmp"));
         return nullptr;
       },
       false, "failed to repair partial capture"},
      {"partial_rename_and_copy",
       [&](ContextBuildTest& t, platform::FaultFs& f) {
         t.seed(t.row_of(id_a, RecordingStatus::processing));
         partial_a(t);
         f.add_rule(fail_every(FsOp::rename, "*.raw.wav.tmp"));
         // The copy has to fail along with the rename, or it could still bring the partial to its
         // final name.
         f.add_rule(fail_every(FsOp::copy, "*.raw.wav.tmp"));
         return nullptr;
       },
       false, "failed to salvage partial capture"},
      {"audio_lookup",
       [&](ContextBuildTest& t, platform::FaultFs& f) {
         t.seed(t.row_of(id_a, RecordingStatus::processing));
         wav_a(t);
         // The audio is there, but looking it up fails. An unknown answer must not be treated as
         // missing audio, which would delete the row.
         f.add_rule(fail_every(FsOp::canonicalize, "*"));
         return nullptr;
       },
       false, "preserve stale recording after audio lookup failure"},
      {"processing_row_deletion",
       [&](ContextBuildTest& t, platform::FaultFs&) {
         t.seed(t.row_of(id_a, RecordingStatus::processing));
         // Without audio the processing row is due for deletion; the trigger refuses it, so the
         // row stays and start-up goes on.
         exec_sql(db(t), "CREATE TRIGGER refuse BEFORE DELETE ON recordings BEGIN SELECT RAISE(ABORT,'refused'); END");
         return nullptr;
       },
       false, "preserve stale processing history and usage after atomic deletion failure"},
      {"failed_row_duration",
       [&](ContextBuildTest& t, platform::FaultFs&) {
         // A failed row gets its duration back from its audio at start-up. The refused update only
         // puts that off, unlike the refused update of a processing row above.
         t.seed(t.row_of(id_a, RecordingStatus::failed));
         wav_a(t);
         exec_sql(db(t), "CREATE TRIGGER refuse BEFORE UPDATE ON recordings BEGIN SELECT RAISE(ABORT,'refused'); END");
         return nullptr;
       },
       false, "defer restoring failed capture duration"},
      {"tombstone_cleanup",
       [&](ContextBuildTest& t, platform::FaultFs& f) {
         auto row = t.row_of(id_a, RecordingStatus::failed);
         // This code on a failed row marks it as cancelled, so start-up tries to delete its audio,
         // and the rule below makes that deletion fail.
         row.last_error_code = "Cancelled";
         t.seed(row);
         wav_a(t);
         f.add_rule(fail_every(FsOp::remove_file, "*" + std::string(id_a) + ".raw.wav"));
         return nullptr;
       },
       false, "cancelled startup cleanup remains pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    case_name = c.name;
    fs::create_directories(audio());
    write_settings(settings::default_app_settings());
    // Installed after the case's folders and settings are written. The set-ups likewise seed their
    // rows and files before they add a rule, so the faults meet start-up and not the preparation.
    FaultFsScope faults;
    LogCapture logs;
    // Kept until the end of the round; dropping it here would release the busy database before the
    // build.
    auto held = c.setup(*this, *faults);
    auto built = build_app_context(data());
    EXPECT_EQ(built.has_value(), !c.aborts) << (built ? "built" : error_kind_message(built.error()));
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(c.warning)) << ::testing::PrintToString(logs.lines());
    }
  }
}

}  // namespace
}  // namespace murmia::startup

namespace murmia::startup {
namespace {

// Each start has the same leftovers, and only the settings file differs. The expectations are
// written as `held`, since the old row, its audio and the orphan survive exactly when retention is
// held back.
TEST_F(ContextBuildTest, StartUpRemovesOrphansAndOldRecordingsUnlessRetentionIsHeldBack) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held back" : "confirmed");
    case_name = held ? "held" : "confirmed";
    fs::create_directories(audio());
    // In the held pass the file stays absent beside a history with rows, which is what holds
    // retention back.
    if (!held) {
      auto s = settings::default_app_settings();
      s.retention = "7d";
      write_settings(s);
    }
    auto old = row_of(id_a, RecordingStatus::completed);
    // Eight days is one more than the 7 days set above, while the second row keeps the age of one
    // hour that row_of gives it.
    old.created_at = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
    seed(old);
    seed(row_of(id_b, RecordingStatus::completed));
    for (const char* id : {id_a, id_b}) touch(audio() / (std::string(id) + ".raw.wav"));
    touch(audio() / "orphan.wav");
    auto ctx = build();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->settings_recovered().get(), held);
    EXPECT_EQ(stored(*ctx, id_a).has_value(), held);
    EXPECT_EQ(fs::exists(audio() / (std::string(id_a) + ".raw.wav")), held);
    EXPECT_EQ(fs::exists(audio() / "orphan.wav"), held);
    // The recent recording stays in both passes, so the clean-up goes by age and does not simply
    // empty the folder.
    EXPECT_TRUE(stored(*ctx, id_b).has_value());
    EXPECT_TRUE(fs::exists(audio() / (std::string(id_b) + ".raw.wav")));
  }
}

}  // namespace
}  // namespace murmia::startup
