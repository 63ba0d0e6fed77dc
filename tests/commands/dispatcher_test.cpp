// The dispatcher as the pages meet it: names, argument readers in table order, the context rejection, answers
// once, and the task commands on the runtime.
#include <future>

#include <nlohmann/json.hpp>

#include "commands/commands_fixture.h"
#include "settings/settings_json.h"
#include "settings_model/app_settings.h"
#include "support/deep_json.h"
#include "ui_config/command_names.h"

namespace murmia::commands::testing {
namespace {

// Calls the command handler directly with a window label, a name and a raw argument text, and
// compares the answers with exact JSON. Where a command reads several things, the test leaves more
// than one of them bad or absent: the one the refusal names is the one read first. The two tables
// run in two passes, first without a context and then after set_up(), since the refusals for a
// missing context can only be seen before it. The last tests look at timing: which commands answer
// before the handler returns and which answer from a task on the runtime.
std::string default_settings_json() { return settings::serialize_app_settings(settings::default_app_settings()); }

// Plain-text refusals travel as a JSON string, so dump() adds the quotes and the escapes.
// Application errors are objects with a code instead, as the tables below show.
std::string not_managed(std::string_view command) {
  return nlohmann::json(fmt::format("state not managed for field `ctx` on command `{}`. You must call `.manage()` "
                                    "before using this command",
                                    command))
      .dump();
}

TEST_F(CommandsTest, NamesAreMatchedExactlyAndOnlyRoutedOnesAreTaken) {
  // With the context in place, a refusal here can come only from the name and not from state that
  // is not managed.
  set_up();
  // Straight to the handler, as the framework hands over a name it has let through.
  for (std::string name : {"Delete_history_item", "delete_history_item ", "get_meter\n", "", "plugin:app|version"}) {
    auto answer = platform::probes::invoke(handler, {}, {"main", name, "{}"}).wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << name;
    EXPECT_EQ(answer->body, nlohmann::json(fmt::format("Command {} not found", name)).dump()) << name;
  }
  // Every name is either routed or listed as unrouted, never both.
  auto routed = routed_command_names();
  auto unrouted = unrouted_command_names();
  // Taken alone, a name in both lists would make the sum too large and a name in neither would
  // make it too small. The loop below then checks that an unrouted name gets the same answer as an
  // unknown one.
  EXPECT_EQ(routed.size() + unrouted.size(), ui_config::command_names.size());
  for (auto name : unrouted) {
    auto answer = platform::probes::invoke(handler, {}, {"main", std::string(name), "{}"}).wait();
    EXPECT_EQ(answer->body, nlohmann::json(fmt::format("Command {} not found", name)).dump());
  }
  // The sum above would still hold if this command moved from the routed list to the unrouted one,
  // so it is checked by name.
  EXPECT_EQ(std::find(unrouted.begin(), unrouted.end(), "copy_transcript"), unrouted.end());
}

// A valid argument beside one nested `depth` levels deep.
std::string deep_arguments(std::size_t depth) {
  // The valid kind stands first on purpose. A reader that kept what it had parsed before giving up
  // on the nesting would find it, and play_cue would answer "debug only" instead of reporting kind
  // as missing.
  return R"({"kind":"start","x":)" + murmia::testing::nested_arrays(depth) + "}";
}

// The answer shows how far a call got: a missing or invalid argument, a missing context, or an
// error from the command's own body. Each row is built to stop at one of these points.
TEST_F(CommandsTest, ArgumentsAreReadInTableOrderAndRefusedBeforeTheBody) {
  struct Case {
    const char* name;
    // Picks the pass the row runs in: false is before set_up(), true is after it. Commands that
    // never reach the context may stand in either.
    bool context;
    std::string command;
    std::string args;
    // Sends args as a bytes payload instead of JSON text. Such a payload has no keys, so it is
    // refused at the first key the command asks for.
    bool bytes;
    int status;
    std::string body;  // exact answer; empty: only the status is checked
  };
  // The refusal names cursor, not limit, because cursor is the first key this command reads. It is
  // optional, and with JSON arguments its absence passes, but a bytes payload fails even an
  // optional key.
  const std::string bytes_reason =
      nlohmann::json(
          "invalid args `cursor` for command `list_history_summaries`: command list_history_summaries "
          "expected a value for key cursor but the IPC call used a bytes payload")
          .dump();
  // Some rows work as pairs. With {} delete_history_item reports ctx before set-up and id after
  // it, so ctx is read first; show_system_notification reports title even without a context, so
  // there the argument comes first. The limit must be written as an integer: 1e3 is refused though
  // its value is whole, while clientX takes the same text. 9223372036854775808 is one more than
  // the largest i64.
  const std::vector<Case> cases = {
      {"delete without id", true, "delete_history_item", "{}", false, 400, missing("delete_history_item", "id")},
      {"delete before set-up reads ctx first", false, "delete_history_item", "{}", false, 400,
       not_managed("delete_history_item")},
      {"notification title read before ctx", false, "show_system_notification", R"({"body":"b"})", false, 400,
       missing("show_system_notification", "title")},
      {"notification without context shows", false, "show_system_notification", R"({"title":"t","body":"b"})", false,
       200, "null"},
      {"get_meter before set-up", false, "get_meter", "", false, 400, not_managed("get_meter")},
      {"limit null is absent", true, "list_history_summaries", R"({"limit":null})", false, 200, ""},
      {"limit absent", true, "list_history_summaries", "{}", false, 200, ""},
      {"limit -1 accepted", true, "list_history_summaries", R"({"limit":-1})", false, 200, ""},
      {"limit 2.5 refused", true, "list_history_summaries", R"({"limit":2.5})", false, 400,
       nlohmann::json("invalid args `limit` for command `list_history_summaries`: invalid type: floating point "
                      "`2.5`, expected i64")
           .dump()},
      {"limit 1e3 refused", true, "list_history_summaries", R"({"limit":1e3})", false, 400, ""},
      {"limit as text refused", true, "list_history_summaries", R"({"limit":"5"})", false, 400, ""},
      {"limit past i64 refused", true, "list_history_summaries", R"({"limit":9223372036854775808})", false, 400, ""},
      {"query null refused for search", true, "search_history", R"({"query":null})", false, 400,
       nlohmann::json("invalid args `query` for command `search_history`: invalid type: null, expected a string")
           .dump()},
      {"bytes payload fails the first optional key", true, "list_history_summaries", "\x01\x02", true, 400,
       bytes_reason},
      {"extra keys ignored", true, "overlay_mark_frame", R"({"phase":"react","Phase":1,"other":[1,{}]})", false, 200,
       "null"},
      {"arguments not an object", true, "play_cue", "[1,2]", false, 400, missing("play_cue", "kind")},
      {"unreadable body", true, "play_cue", "{\"kind\":", false, 400, missing("play_cue", "kind")},
      // Nested deeper than any page sends: unreadable as a whole, like a body that is no JSON.
      {"body a thousand levels deep", true, "play_cue", deep_arguments(1'000), false, 400, missing("play_cue", "kind")},
      {"body a hundred thousand levels deep", true, "play_cue", deep_arguments(100'000), false, 400,
       missing("play_cue", "kind")},
      {"body two million levels deep", true, "play_cue", deep_arguments(2'000'000), false, 400,
       missing("play_cue", "kind")},
      {"play_cue after its argument", true, "play_cue", R"({"kind":"start"})", false, 400,
       R"({"code":"RequestValidationFailed","detail":"debug only"})"},
      {"preview_error_notification with any arguments", false, "preview_error_notification", R"({"x":1})", false, 400,
       R"({"code":"RequestValidationFailed","detail":"debug only"})"},
      {"float reads any number", true, "overlay_pointer_matches", R"({"clientX":1e3,"clientY":-2})", false, 200,
       "false"},
      {"float refuses a string", true, "overlay_pointer_matches", R"({"clientX":"1","clientY":2})", false, 400, ""},
      {"window reset without the shell's placement", false, "reset_main_window", "{}", false, 400,
       R"({"code":"StorageFailed","detail":"main window missing"})"},
      {"retention settings read before the preview", true, "apply_retention_settings",
       R"({"expectedPreview":{},"confirmed":true})", false, 400, missing("apply_retention_settings", "settings")},
      {"retention preview must be a preview", true, "apply_retention_settings",
       R"({"settings":)" + default_settings_json() + R"(,"expectedPreview":"x","confirmed":true})", false, 400, ""},
      {"retention preview without settings", true, "preview_retention_settings", "{}", false, 400,
       missing("preview_retention_settings", "settings")},
      {"overlay-only command refused for main", true, "get_overlay_snapshot", "{}", false, 400,
       nlohmann::json("Command get_overlay_snapshot not allowed by ACL").dump()},
  };
  // The overlay_pointer_matches rows call from this window, so it is created before either pass
  // starts.
  platform::create_webview_window(app, "overlay", "Murmia Overlay");
  // The rows without a context first, then set-up, then the rows with it.
  for (bool with_context : {false, true}) {
    if (with_context) set_up();
    for (const auto& c : cases) {
      if (c.context != with_context) continue;
      SCOPED_TRACE(c.name);
      // Every other row calls as main, including get_overlay_snapshot, whose refusal depends on
      // that label.
      std::string label = c.command == "overlay_pointer_matches" ? "overlay" : "main";
      auto answer = call(c.command, c.args, label, c.bytes);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (!c.body.empty()) {
        EXPECT_EQ(answer.body, c.body);
      }
    }
  }
}

// The rows carry their own window label here, because cancel_overlay_dictation is taken from the
// overlay and refused for main, while cancel_dictation is taken from both.
TEST_F(CommandsTest, DictationRowsReadTheirArgumentsInTableOrder) {
  struct Case {
    const char* name;
    bool context;
    std::string command;
    std::string args;
    std::string label;
    bool bytes;
    // Left empty where the wording of the reason is not fixed. The loop then checks for status 400
    // and for the key that the message names.
    std::string body;
  };
  auto invalid = [](std::string_view key, std::string_view reason) {
    return nlohmann::json(fmt::format("invalid args `{}` for command `cancel_overlay_dictation`: {}", key, reason))
        .dump();
  };
  // Three rows settle the reading order of cancel_overlay_dictation before set-up: {} reports
  // generation, a generation alone reports epoch, and only with both present does the missing
  // context show. The toggle and the plain cancel read no arguments, so even a bytes payload or an
  // array gets through to their bodies.
  const std::vector<Case> cases = {
      {"toggle before set-up", false, "toggle_dictation", "{}", "main", false, not_managed("toggle_dictation")},
      {"cancel before set-up", false, "cancel_dictation", "{}", "main", false, not_managed("cancel_dictation")},
      {"overlay cancel reads generation before ctx", false, "cancel_overlay_dictation", "{}", "overlay", false,
       missing("cancel_overlay_dictation", "generation")},
      {"overlay cancel reads epoch before ctx", false, "cancel_overlay_dictation", R"({"generation":1})", "overlay",
       false, missing("cancel_overlay_dictation", "epoch")},
      {"overlay cancel with both arguments needs ctx", false, "cancel_overlay_dictation",
       R"({"generation":1,"epoch":1})", "overlay", false, not_managed("cancel_overlay_dictation")},
      // The disclosure is still to be acknowledged with the default settings: the body ran.
      {"toggle ignores any arguments", true, "toggle_dictation", R"({"generation":"x"})", "main", false,
       R"({"code":"DisclosureRequired"})"},
      {"toggle with a bytes payload", true, "toggle_dictation", "\x01", "main", true,
       R"({"code":"DisclosureRequired"})"},
      {"cancel ignores any arguments", true, "cancel_dictation", "[1]", "main", false, "null"},
      {"cancel from the overlay", true, "cancel_dictation", "{}", "overlay", false, "null"},
      {"overlay cancel at rest", true, "cancel_overlay_dictation", R"({"generation":0,"epoch":0,"x":1})", "overlay",
       false, "null"},
      {"generation fails first", true, "cancel_overlay_dictation", R"({"generation":"7","epoch":"x"})", "overlay",
       false, ""},
      {"epoch read after generation", true, "cancel_overlay_dictation", R"({"generation":1,"epoch":-1})", "overlay",
       false, ""},
      {"generation null", true, "cancel_overlay_dictation", R"({"generation":null,"epoch":1})", "overlay", false, ""},
      {"bytes payload", true, "cancel_overlay_dictation", "\x01", "overlay", true,
       invalid("generation",
               "command cancel_overlay_dictation expected a value for key generation but the IPC call used a bytes "
               "payload")},
      {"overlay cancel refused for main", true, "cancel_overlay_dictation", R"({"generation":0,"epoch":0})", "main",
       false, nlohmann::json("Command cancel_overlay_dictation not allowed by ACL").dump()},
  };
  platform::create_webview_window(app, "overlay", "Murmia Overlay");
  for (bool with_context : {false, true}) {
    if (with_context) set_up();
    for (const auto& c : cases) {
      if (c.context != with_context) continue;
      SCOPED_TRACE(c.name);
      // The answer has to be waited for, since cancel_overlay_dictation gives it from a task and
      // not before the handler returns.
      auto pending = start(c.command, c.args, c.label, c.bytes);
      auto answer = pending.wait();
      ASSERT_TRUE(answer);
      if (!c.body.empty()) {
        EXPECT_EQ(answer->body, c.body);
      } else {
        // In the row "generation fails first" both values are bad, yet generation is the key
        // expected. Only the row with a good generation and an epoch of -1 gets as far as epoch.
        const std::string key = std::string_view(c.name) == "epoch read after generation" ? "epoch" : "generation";
        EXPECT_EQ(answer->status, 400);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The escaped quote belongs to it because the body is a JSON string.
        EXPECT_EQ(answer->body.rfind("\"invalid args `" + key + "` for command `cancel_overlay_dictation`", 0), 0u)
            << answer->body;
      }
      if (with_context) {
        // Each cancel_dictation row moves the generation from 0 to 1, from either window. The
        // toggle and every overlay cancel must leave it at 0, including the one that is accepted
        // and answers null.
        EXPECT_EQ(ctx->dictation().session_generation(), std::string_view(c.command) == "cancel_dictation" ? 1u : 0u)
            << "only the unguarded cancel goes on at rest";
        // Set back so that one row's cancel does not carry over into the count the next row
        // checks.
        ctx->dictation().set_session_generation(0);
      }
    }
  }
  // Answered inside the dispatcher for the two that run now; the overlay's cancel answers from its task.
  set_up();
  // ready() is asked straight after start() with no wait between, so an answer that came later
  // from a task would fail here.
  EXPECT_TRUE(start("cancel_dictation").ready());
  EXPECT_TRUE(start("toggle_dictation").ready());
}

// open_github runs without a context and reaches the recording opener exactly once. The two calls
// after it pass no arguments either, but they do read the context, so they are refused.
TEST_F(CommandsTest, ContextFreeRowsBeforeSetUp) {
  // The rows of the table above that need no context, once more with it absent throughout.
  EXPECT_EQ(call("open_github", "{}").body, "null");
  EXPECT_EQ(call("overlay_timeline").body, not_managed("overlay_timeline"));
  EXPECT_EQ(call("get_runtime_info").body, not_managed("get_runtime_info"));
  EXPECT_TRUE(opener->opened().size() == 1);
}

// The claim on r1 makes the deletion fail with an error that carries no detail. Comparing the
// whole body shows that the key is left out, not sent as null or as an empty text.
TEST_F(CommandsTest, AnAppErrorWithoutDetailHasNoDetailKey) {
  set_up();
  ctx->recordings().claim_transcription(RecordingId("r1"));
  auto answer = call("delete_history_item", R"({"id":"r1"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"code":"TranscriptionInProgress"})");
}

// Uses a gate to make the order visible: with the workers held, a call that has returned cannot
// have its answer yet. Opening the gate lets both tasks run to their own answers.
TEST_F(CommandsTest, TaskCommandsAnswerAfterTheHandlerReturnedAndEachCallIsItsOwnTask) {
  set_up();
  // Hold both workers' first steps: the runtime's blocking of its workers shows that the handler returned first.
  std::promise<void> gate;
  // A shared future can be copied into every blocking task, and one set_value() releases them all.
  // A plain future can only be moved, so it could serve just one.
  std::shared_future<void> open = gate.get_future().share();
  // More blocking tasks than workers, so none is free to start on discover_models before the gate
  // opens.
  for (int i = 0; i < 4; ++i) runtime.spawn([open] { open.wait(); });
  auto first = start("discover_models");
  auto second = start("discover_models");
  // Taken but not ready means that the handler accepted the name and returned while the answer was
  // still to come.
  EXPECT_TRUE(first.taken());
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(second.ready());
  // Must come before the waits below: the tasks they wait for cannot start while the workers are
  // held.
  gate.set_value();
  // No OpenRouter key is stored in the tests' credential store: each task answers InvalidApiKey on its own.
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, R"({"code":"InvalidApiKey"})");
  EXPECT_EQ(b->body, R"({"code":"InvalidApiKey"})");
}

// The handler takes the call even without a context, because the context is looked up only inside
// the task. The refusal therefore arrives the same way as an ordinary answer and has to be waited
// for.
TEST_F(CommandsTest, ATaskCommandBeforeSetUpIsRefusedFromInsideItsTask) {
  auto pending = start("test_openai");
  EXPECT_TRUE(pending.taken());
  auto answer = pending.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, not_managed("test_openai"));
}

}  // namespace
}  // namespace murmia::commands::testing
