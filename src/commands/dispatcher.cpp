/*
 * Routes a named command call to its body and answers it through the call's resolver. The handler
 * looks the name up in one static table, then runs the route at once or as a runtime task; both
 * ways end in run_route, which parses the body, builds a Call and runs the route's function. A
 * body pulls its arguments and the shared context from the Call, and a bad one throws Refused,
 * which ends the body on the spot. Errors returned by a body are sent as serialized error codes,
 * refusals as plain text. One Services object is shared by the handler and its tasks.
 */
#include "commands/dispatcher.h"

#include "core/recording_id.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/aux_captures/filter_preview_render.h"
#include "app/aux_captures/filter_sample.h"
#include "app/aux_captures/input_meter.h"
#include "app/compare/compare_clear.h"
#include "app/compare/compare_clip.h"
#include "app/compare/compare_run.h"
#include "app/delivery/clipboard.h"
#include "app/dictation/cancel.h"
#include "app/dictation/dictation_control.h"
#include "app/history/history_commands.h"
#include "app/history/retention_commands.h"
#include "app/retry/history_retry.h"
#include "app/session/app_context.h"
#include "audio/capture/microphones.h"
#include "audio/cue/cue_player.h"
#include "commands/call_arguments.h"
#include "commands/settings_commands.h"
#include "commands/shell_commands.h"
#include "platform/audio_host.h"
#include "platform/webview_window.h"
#include "transcription/model_discovery.h"
#include "transcription/retry_policy.h"
#include "ui_config/command_names.h"
#include "updates/run/update_commands.h"

namespace murmia::commands {
namespace {

// A refusal before (or instead of) the body: answered as a JSON string. Thrown by Call's readers and caught in
// run_route; it never leaves this file.
struct Refused {
  std::string message;
};

// Built once in make_invoke_handler, which fills in a runtime and an opener when none are given.
// Bodies read it from several threads, so it is not changed after that.
struct Services {
  platform::AppHandle app;
  // Not owned: the runtime must outlive the handler and each task spawned on it. It is set by the
  // time a Call exists, so runtime() dereferences it without a test.
  platform::Runtime* runtime;
  std::shared_ptr<platform::Opener> opener;
  // This callback and the next may be empty. Their routes test them first, because calling an
  // empty std::function throws std::bad_function_call, which run_route does not catch.
  std::function<Result<void>()> reset_main_window;
  std::function<Result<void>(bool capturing)> set_hotkey_capture;
};

// One call as a body sees it: its readers in the order the body calls them.
class Call {
 public:
  // Keeps references to all three parameters, so they must outlive the Call; run_route holds them
  // for the whole run of the body.
  Call(const Services& services, const platform::Invoke& invoke, const settings::CommandArguments& arguments)
      : services_(services), invoke_(invoke), arguments_(invoke.command, arguments) {}

  // The shared context; refused while set-up has not registered it.
  session::AppContext& ctx() {
    // The first successful lookup is kept, so one call works on one context throughout. A failed
    // lookup is not remembered and is tried again on the next access.
    if (!ctx_) ctx_ = services_.app.try_state<session::AppContext>();
    if (!ctx_) {
      throw Refused{fmt::format(
          "state not managed for field `ctx` on command `{}`. You must call `.manage()` before using this command",
          invoke_.command)};
    }
    return *ctx_;
  }
  // The shared context when it exists yet.
  session::AppContext* optional_ctx() {
    if (!ctx_) ctx_ = services_.app.try_state<session::AppContext>();
    // The raw pointer is kept alive by ctx_ and is good until the Call ends; it is null while no
    // context is registered.
    return ctx_.get();
  }
  std::shared_ptr<session::AppContext> shared_ctx() {
    // Called for its refusal, so the returned pointer is not null. Bodies use this form when a
    // callback or other work needs its own share of the context.
    ctx();
    return ctx_;
  }

  std::string text(std::string_view key) { return take(arguments_.text(key)); }
  // A recording's id as the page sent it; the bodies look it up and answer for an unknown one.
  RecordingId recording_id(std::string_view key) { return RecordingId(text(key)); }
  std::optional<std::string> optional_text(std::string_view key) { return take(arguments_.optional_text(key)); }
  bool boolean(std::string_view key) { return take(arguments_.boolean(key)); }
  double float64(std::string_view key) { return take(arguments_.float64(key)); }
  std::uint64_t unsigned_integer(std::string_view key) { return take(arguments_.unsigned_integer(key)); }
  std::optional<std::uint64_t> optional_unsigned_integer(std::string_view key) {
    return take(arguments_.optional_unsigned_integer(key));
  }
  std::optional<std::int64_t> optional_signed_integer(std::string_view key) {
    return take(arguments_.optional_signed_integer(key));
  }
  std::optional<settings::TranscriptionProvider> optional_provider(std::string_view key) {
    return take(arguments_.optional_provider(key));
  }
  settings::AppSettings app_settings(std::string_view key) { return take(arguments_.app_settings(key)); }
  history::RetentionPreview retention_preview(std::string_view key) { return take(arguments_.retention_preview(key)); }

  // The label of the calling window, which must be a window of the framework with its one web view.
  std::string_view calling_window() {
    // Only the existence of the window is tested. The view returned below points into the Invoke
    // and lives as long as it does.
    if (!platform::get_webview_window(services_.app, invoke_.window_label)) {
      throw Refused{"current webview is not a WebviewWindow"};
    }
    return invoke_.window_label;
  }

  const platform::AppHandle& app() const { return services_.app; }
  platform::Runtime& runtime() const { return *services_.runtime; }
  platform::Opener& opener() const { return *services_.opener; }
  const Services& services() const { return services_; }

 private:
  // Turns a reader's error into a throw, so a body can list its reads as plain statements. The
  // first bad argument stops the body before any later read or any work.
  template <class T>
  T take(ArgumentResult<T> value) {
    if (!value) throw Refused{std::move(value.error().message)};
    return std::move(*value);
  }

  const Services& services_;
  const platform::Invoke& invoke_;
  CallArguments arguments_;
  std::shared_ptr<session::AppContext> ctx_;
};

// With json the body's string must already be JSON text; with bytes it is a raw buffer that
// happens to travel in a std::string.
enum class Reply { json, bytes };

// One row of the table. Bodies return a string whatever they compute, so run_route can treat all
// routes alike.
struct Route {
  std::string_view name;
  Runs runs;
  std::function<Result<std::string>(Call&)> body;
  Reply reply = Reply::json;
};

// How the provider commands reach the shared client: with the connect time-out of the current settings.
transcription::ClientSource client_source(std::shared_ptr<session::AppContext> ctx) {
  // Settings are read each time the source is called, not when it is made, so a changed time-out
  // counts from the next client on. The lambda owns a share of the context and may outlive the
  // Call.
  return [ctx]() -> Result<transcription::ProviderClient> {
    const std::uint64_t connect_ms = ctx->settings().get().retry.connect_timeout_ms;
    auto http = ctx->http_client().get(transcription::saturating_ms(connect_ms));
    if (!http) return std::unexpected(http.error());
    return transcription::ProviderClient{std::move(*http), ctx->provider_endpoints};
  };
}

template <class T>
Result<std::string> as_json(Result<T> value) {
  if (!value) return std::unexpected(value.error());
  // A plain string gains quotes and escapes here. dump throws on text that is not UTF-8, and
  // run_route turns that into a rejection.
  return nlohmann::json(*value).dump();
}

// The routed commands. A row reads the values of its arguments in the table's order (each reader refuses the
// call on its own), then calls the body.
const std::vector<Route>& routes() {
  // Built on first use, which C++ makes thread-safe, and not changed afterwards. Pointers to its
  // rows therefore stay valid for tasks that run later.
  static const std::vector<Route> table = {
      // History.
      {"delete_history_item", Runs::now,
       [](Call& c) {
         // Each read is its own statement because C++ does not fix the order in which function
         // arguments are evaluated. The order decides which refusal the page sees: with neither a
         // context nor an id, the missing context is reported.
         auto& ctx = c.ctx();
         auto id = c.recording_id("id");
         return delete_history_item(ctx, c.app(), id);
       }},
      {"list_history_summaries", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto cursor = c.optional_text("cursor");
         auto limit = c.optional_signed_integer("limit");
         auto query = c.optional_text("query");
         return list_history_summaries(ctx, cursor, limit, query);
       }},
      {"search_history", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         // The query is required here and optional in list_history_summaries; it is read first, so
         // a missing query is reported ahead of a bad limit.
         auto query = c.text("query");
         auto cursor = c.optional_text("cursor");
         auto limit = c.optional_signed_integer("limit");
         return search_history(ctx, query, cursor, limit);
       }},
      // History list, recording audio, statistics and deleting the whole history.
      {"list_history", Runs::now, [](Call& c) { return app_history::list_history(c.ctx()); }},
      {"get_recording", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto id = c.recording_id("id");
         return app_history::get_recording(ctx, id);
       }},
      {"delete_all_history", Runs::now,
       [](Call& c) -> Result<std::string> {
         auto& ctx = c.ctx();
         const auto& app = c.app();
         auto outcome =
             app_history::delete_all_recordings(app, ctx, [&app] { compare::clear_and_publish_compare_state(app); });
         // The deletion received the comparison's reset as a callback, which keeps the two
         // features joined only in this route. An error skips the outcome and is answered as an
         // error code.
         if (!outcome) return std::unexpected(outcome.error());
         return app_history::serialize_delete_all_outcome(*outcome);
       }},
      {"get_usage_statistics", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto start = c.text("start");
         auto end = c.text("end");
         return app_history::get_usage_statistics(ctx, start, end);
       }},
      {"recording_audio_url", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto id = c.recording_id("id");
         return app_history::recording_audio_url(ctx, id);
       }},
      {"recording_api_audio", Runs::task,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto id = c.recording_id("id");
         return app_history::recording_api_audio(ctx, c.runtime(), id);
       },
       Reply::bytes},
      // History retry and reprocessing.
      {"retry_recording", Runs::task,
       [](Call& c) {
         // No context is asked for here, so a bad id is the only thing this row itself refuses.
         // The last argument, false here and true in manual_reprocess, is what separates the two
         // retry commands.
         auto id = c.recording_id("id");
         return retry::run_history_retry_command(c.app(), id, false);
       }},
      {"manual_reprocess", Runs::task,
       [](Call& c) {
         // The key differs from the other recording commands. Keys match exactly, so a call that
         // sends `id` is refused as missing `recordingId`.
         auto id = c.recording_id("recordingId");
         return retry::run_history_retry_command(c.app(), id, true);
       }},
      {"cancel_history_retry", Runs::now,
       [](Call& c) -> Result<std::string> {
         // The id is read before the context, the reverse of delete_history_item, so a bad id wins
         // over a missing context.
         auto id = c.recording_id("id");
         auto& ctx = c.ctx();
         if (auto cancelled = retry::cancel_history_retry(c.app(), ctx, id); !cancelled) {
           return std::unexpected(cancelled.error());
         }
         // The JSON text for a command that has no value to return. An empty string would not be
         // valid JSON.
         return std::string("null");
       }},
      // Overlay.
      {"get_overlay_snapshot", Runs::now, [](Call& c) -> Result<std::string> { return get_overlay_snapshot(c.ctx()); }},
      {"overlay_pointer_matches", Runs::now,
       [](Call& c) -> Result<std::string> {
         // The window is checked before the coordinates, so a call from an unknown window is
         // refused for that even when clientX is missing too.
         auto window = c.calling_window();
         auto x = c.float64("clientX");
         auto y = c.float64("clientY");
         return overlay_pointer_matches(c.app(), window, x, y) ? "true" : "false";
       }},
      {"overlay_mark_frame", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto phase = c.text("phase");
         return overlay_mark_frame(ctx, phase);
       }},
      {"overlay_timeline", Runs::now, [](Call& c) { return overlay_timeline(c.ctx()); }},
      {"overlay_timing", Runs::now, [](Call& c) { return overlay_timing(c.ctx()); }},
      // Audio.
      {"get_meter", Runs::now, [](Call& c) -> Result<std::string> { return get_meter(c.ctx()); }},
      {"play_cue", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto kind = c.text("kind");
         return play_cue(ctx, kind);
       }},
      {"list_microphones", Runs::now,
       [](Call& c) -> Result<std::string> {
         auto devices = audio::list_microphones(platform::default_audio_host(), c.ctx().settings());
         if (!devices) return std::unexpected(devices.error());
         return audio::microphones_json(*devices);
       }},
      {"get_cue_previews", Runs::now,
       [](Call&) -> Result<std::string> {
         auto bank = audio::get_cue_previews();
         // Copied by iterator range, so zero bytes inside the data are kept; a C-string copy would
         // stop at the first one.
         return std::string(bank.begin(), bank.end());
       },
       Reply::bytes},
      // Session.
      {"get_session_state", Runs::now, [](Call& c) { return get_session_state(c.ctx()); }},
      {"preview_error_notification", Runs::now, [](Call&) { return preview_error_notification(); }},
      // Utilities.
      {"open_logs", Runs::now, [](Call& c) { return open_logs(c.ctx(), c.opener()); }},
      {"open_settings_dir", Runs::now, [](Call& c) { return open_settings_dir(c.ctx(), c.opener()); }},
      {"open_audio_dir", Runs::now, [](Call& c) { return open_audio_dir(c.ctx(), c.opener()); }},
      {"show_system_notification", Runs::now,
       [](Call& c) {
         auto title = c.text("title");
         auto body = c.text("body");
         // The context may be null here: this row does not refuse a notification that is asked for
         // before set-up has finished.
         return show_system_notification(c.app(), c.optional_ctx(), title, body);
       }},
      {"open_github", Runs::now,
       [](Call& c) {
         auto page = c.optional_text("page");
         return open_github(c.opener(), page);
       }},
      {"get_runtime_info", Runs::now, [](Call& c) { return get_runtime_info(c.ctx()); }},
      {"copy_transcript", Runs::now,
       [](Call& c) -> Result<std::string> {
         auto text = c.text("text");
         // The clipboard write needs no context, so this command is open before set-up. An empty
         // text passes the reader, which checks only the type.
         if (auto written = delivery::write_clipboard_text(text); !written) return std::unexpected(written.error());
         return std::string("null");
       }},
      // Window.
      {"reset_main_window", Runs::now,
       [](Call& c) -> Result<std::string> {
         // An empty callback is answered as an ordinary error, before the call that would throw on
         // it.
         if (!c.services().reset_main_window) return std::unexpected(storage_failed("main window missing"));
         if (auto reset = c.services().reset_main_window(); !reset) return std::unexpected(reset.error());
         return std::string("null");
       }},
      // Dictation.
      {"toggle_dictation", Runs::now,
       [](Call& c) -> Result<std::string> {
         // Called only for its refusal. The toggle gets the app handle and not this context, so
         // without the line a call before set-up would reach it.
         c.ctx();
         if (auto toggled = dictation::toggle_dictation_session(c.app()); !toggled) {
           return std::unexpected(toggled.error());
         }
         return std::string("null");
       }},
      {"cancel_dictation", Runs::now,
       [](Call& c) -> Result<std::string> {
         c.ctx();
         // This cancel carries no condition, unlike cancel_overlay_dictation, which passes the
         // numbers the page sent.
         dictation::cancel_session(c.app(), dictation::cancel_request::Unconditional{});
         return std::string("null");
       }},
      {"cancel_overlay_dictation", Runs::task,
       [](Call& c) -> Result<std::string> {
         // Both numbers are required and must be non-negative whole numbers. They are read before
         // the context and copied into the guard, which the blocking task captures by value along
         // with the app handle.
         const auto generation = c.unsigned_integer("generation");
         const auto epoch = c.unsigned_integer("epoch");
         c.ctx();
         const dictation::cancel_request::Guarded guard{generation, epoch};
         // The cancel waits for the session locks: a blocking-pool thread does that, never a runtime worker.
         auto cancelled =
             c.services().runtime->spawn_blocking([app = c.app(), guard] { dictation::cancel_session(app, guard); });
         // join holds the answer back until the cancel has returned. If the join itself fails, its
         // text is sent under AudioCaptureFailed.
         if (auto joined = cancelled.join(); !joined) {
           return std::unexpected(AppError(ErrorKind::AudioCaptureFailed, joined.error().text));
         }
         return std::string("null");
       }},
      // Shortcut.
      {"set_hotkey_capture", Runs::now,
       [](Call& c) -> Result<std::string> {
         // The flag is read before the context check, so a missing or non-boolean `capturing` is
         // reported first.
         auto capturing = c.boolean("capturing");
         (void)c.ctx();
         if (!c.services().set_hotkey_capture) {
           return std::unexpected(
               AppError(ErrorKind::HotkeyFailed, "Shortcut owner stopped before acknowledging registration"));
         }
         // The answer is sent after the callback returns, and its error is passed on unchanged.
         if (auto set = c.services().set_hotkey_capture(capturing); !set) return std::unexpected(set.error());
         return std::string("null");
       }},
      // Settings and API keys.
      {"get_settings", Runs::now, [](Call& c) { return get_settings(c.ctx()); }},
      {"save_settings", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         // The record is decoded in full before save_settings is entered, so a malformed one is
         // refused without any save being tried. It is moved on because nothing here needs it
         // again.
         auto incoming = c.app_settings("settings");
         return save_settings(c.app(), ctx, std::move(incoming));
       }},
      {"reset_settings", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         // Required, with no default: a call that leaves out wipeApiKey is refused before anything
         // is reset.
         auto wipe = c.boolean("wipeApiKey");
         return reset_settings(c.app(), ctx, wipe);
       }},
      {"acknowledge_first_run_disclosure", Runs::now,
       [](Call& c) { return acknowledge_first_run_disclosure(c.ctx()); }},
      {"api_key_configured", Runs::now,
       [](Call& c) -> Result<std::string> { return api_key_configured(c.optional_provider("provider")); }},
      {"store_api_key", Runs::now,
       [](Call& c) {
         auto key = c.text("key");
         // An absent or null provider is passed on as an empty optional, so the choice of a
         // default is left to store_api_key. An unknown name is refused here.
         auto provider = c.optional_provider("provider");
         return store_api_key(c.app(), key, provider);
       }},
      {"export_settings_file", Runs::task,
       [](Call& c) { return export_settings_file(c.ctx(), *c.services().runtime); }},
      {"read_settings_file", Runs::task, [](Call& c) { return read_settings_file(c.ctx(), *c.services().runtime); }},
      {"import_settings", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         // The file's content arrives as one JSON string, not as an object; an object under `data`
         // is refused as "invalid type: map, expected a string".
         auto data = c.text("data");
         return import_settings(c.app(), ctx, data);
       }},
      // Retention.
      {"run_retention", Runs::now, [](Call& c) { return app_history::run_retention(c.ctx()); }},
      {"preview_retention_settings", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto incoming = c.app_settings("settings");
         return app_history::preview_retention_settings(ctx, incoming);
       }},
      {"apply_retention_settings", Runs::now,
       [](Call& c) {
         auto& ctx = c.ctx();
         auto incoming = c.app_settings("settings");
         // The page sends back the preview it was shown. It is decoded after the settings and
         // before `confirmed`, and all three are required, so nothing is applied from a partial
         // call.
         auto expected = c.retention_preview("expectedPreview");
         auto confirmed = c.boolean("confirmed");
         return app_history::apply_retention_settings(c.app(), ctx, incoming, expected, confirmed);
       }},
      // Filter sample, filter preview and input meter.
      {"start_filter_sample", Runs::task,
       [](Call& c) -> Result<std::string> {
         // The context goes along as a shared pointer, so the sample code can keep it alive after
         // this Call has ended.
         auto started = aux_captures::start_filter_sample(c.app(), c.shared_ctx(), c.runtime());
         if (!started) return std::unexpected(started.error());
         return std::string("null");
       }},
      {"stop_filter_sample", Runs::task,
       [](Call& c) { return aux_captures::stop_filter_sample(c.app(), c.shared_ctx(), c.runtime()); }},
      {"preview_dsp", Runs::task, [](Call& c) { return aux_captures::preview_dsp(c.shared_ctx(), c.runtime()); }},
      {"start_input_meter", Runs::task,
       [](Call& c) -> Result<std::string> {
         auto ctx = c.shared_ctx();
         auto owner = c.text("owner");
         auto started = aux_captures::start_input_meter(c.app(), ctx, c.runtime(), std::move(owner));
         if (!started) return std::unexpected(started.error());
         // Two kinds of negative answer exist: an error rejects the call, while a start that
         // returned false resolves it with the JSON value false.
         return std::string(*started ? "true" : "false");
       }},
      {"stop_input_meter", Runs::task,
       [](Call& c) -> Result<std::string> {
         auto ctx = c.shared_ctx();
         auto owner = c.text("owner");
         // The owner text is handed over as sent, and success carries no value, unlike
         // start_input_meter with its boolean.
         auto stopped = aux_captures::stop_input_meter(ctx, c.runtime(), std::move(owner));
         if (!stopped) return std::unexpected(stopped.error());
         return std::string("null");
       }},
      // Comparison.
      {"clear_model_compare", Runs::task, [](Call& c) { return compare::clear_model_compare(c.app()); }},
      // The comparison clip: its start and its stop (with the page's clip number, or none for whatever records).
      {"start_model_compare", Runs::task,
       [](Call& c) {
         // Here and in the other comparison rows that discard the result, the context is fetched
         // only so that a call before set-up is refused.
         c.ctx();
         return compare::start_model_compare(c.app(), c.runtime());
       }},
      {"stop_model_compare", Runs::task,
       [](Call& c) {
         // Read before the context check. An absent nonce travels on as an empty optional and is
         // not the same as 0.
         auto expected = c.optional_unsigned_integer("nonce");
         c.ctx();
         return compare::stop_model_compare(c.app(), c.runtime(), expected);
       }},
      // The run over the clip: its state, its cancel and the run itself.
      {"get_model_compare", Runs::now,
       [](Call& c) -> Result<std::string> {
         c.ctx();
         return compare::get_model_compare(c.app());
       }},
      {"cancel_model_compare", Runs::now,
       [](Call& c) -> Result<std::string> {
         c.ctx();
         return compare::cancel_model_compare(c.app());
       }},
      {"run_model_compare", Runs::task,
       [](Call& c) {
         c.ctx();
         return compare::run_model_compare(c.app());
       }},
      // Updates.
      {"check_for_updates", Runs::task, [](Call& c) { return updates::check_for_updates(c.app()); }},
      {"install_update", Runs::task, [](Call& c) { return updates::install_update(c.app()); }},
      // Providers.
      {"open_openrouter_models", Runs::now,
       [](Call& c) -> Result<std::string> {
         // The page can be opened before set-up: without a context, default-constructed endpoints
         // supply the address.
         auto* ctx = c.optional_ctx();
         const transcription::ProviderEndpoints endpoints =
             ctx ? ctx->provider_endpoints : transcription::ProviderEndpoints{};
         // The opener reports plain text, so it is wrapped into an AppError to be answered like
         // other body errors.
         if (auto opened = c.opener().open_url(transcription::openrouter_models_page_url(endpoints)); !opened) {
           return std::unexpected(storage_failed(opened.error()));
         }
         return std::string("null");
       }},
      {"discover_models", Runs::task,
       [](Call& c) -> Result<std::string> {
         // No client exists yet at this point; discover_models gets the source and can ask it for
         // one, and a failure to build it comes back as its error.
         auto models = transcription::discover_models(client_source(c.shared_ctx()));
         if (!models) return std::unexpected(models.error());
         return transcription::discovered_models_json(*models).dump();
       }},
      {"test_openai", Runs::task,
       [](Call& c) { return as_json(transcription::test_openai(client_source(c.shared_ctx()))); }},
      {"test_openrouter", Runs::task,
       [](Call& c) {
         // One pointer is fetched and copied into both callbacks, so each owns a share and both
         // see the same context. The model is read when the callback runs, not here.
         auto ctx = c.shared_ctx();
         return as_json(
             transcription::test_openrouter(client_source(ctx), [ctx] { return ctx->settings().get().model; }));
       }},
  };
  return table;
}

// A linear search with exact comparison. The first match wins, so a second row with the same name
// would not be reached.
const Route* find_route(std::string_view name) {
  for (const auto& route : routes()) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

void run_route(const Route& route, const Services& services, platform::Invoke& invoke) {
  // Declared before the Call because the Call refers to it. The body is parsed even for commands
  // that take no arguments, and since unreadable text becomes null, such a command still runs.
  const settings::CommandArguments arguments = command_arguments(invoke.args, invoke.args_are_bytes);
  try {
    Call call(services, invoke, arguments);
    Result<std::string> result = route.body(call);
    if (!result) {
      // The two rejections differ: this one takes an error already serialized, while reject_text
      // below takes a plain message.
      invoke.resolver.reject(serialize_error_code(result.error()));
    } else if (route.reply == Reply::bytes) {
      // Selected by the route and not by the content, so a row that returns raw data must be
      // marked Reply::bytes in the table.
      invoke.resolver.resolve_bytes(std::move(*result));
    } else {
      invoke.resolver.resolve(std::move(*result));
    }
  } catch (const Refused& refused) {
    // Argument and context failures arrive here from any depth of the body; an answer has not been
    // sent yet, because resolving happens only after the body has returned.
    invoke.resolver.reject_text(refused.message);
  } catch (const nlohmann::json::exception& e) {
    // A result the JSON writer refused (text that is not UTF-8): its message is the answer.
    invoke.resolver.reject_text(e.what());
  }
}

}  // namespace

// Returns true once the call has been answered or handed to a task. On false the Invoke is neither
// moved nor answered, so it is still the caller's to deal with.
platform::InvokeHandler make_invoke_handler(DispatcherServices given) {
  // Held by shared pointer because spawned tasks may outlive the handler; each task keeps its own
  // share of the services.
  auto services = std::make_shared<Services>(
      Services{std::move(given.app), given.runtime ? given.runtime : &platform::Runtime::global(),
               given.opener ? std::move(given.opener) : platform::system_opener(), std::move(given.reset_main_window),
               std::move(given.set_hotkey_capture)});
  return [services](platform::Invoke& invoke) -> bool {
    if (!ui_config::is_command_name(invoke.command)) return false;
    const Route* route = find_route(invoke.command);
    // A name can be a known command and still have no row here. unrouted_command_names lists
    // exactly those.
    if (!route) return false;
    if (route->runs == Runs::now) {
      // Runs on the calling thread and returns after the answer, so a slow body in a Runs::now row
      // holds up the caller.
      run_route(*route, *services, invoke);
      return true;
    }
    // The whole call moves into the task with its arguments unread; a task that never runs drops the call, whose
    // resolver then still answers once.
    auto call = std::make_shared<platform::Invoke>(std::move(invoke));
    // The route is captured as a bare pointer, which is fine because its row lives in the static
    // table. `invoke` was moved from above, so only `call` may be used from here on.
    services->runtime->spawn([route, services, call] { run_route(*route, *services, *call); });
    return true;
  };
}

// Names come in table order. The views point at string literals and stay valid for the life of the
// program.
std::vector<std::string_view> routed_command_names() {
  std::vector<std::string_view> names;
  for (const auto& route : routes()) names.push_back(route.name);
  return names;
}

// The complement of the table within the known command names: empty when each of them has a row. A
// row whose name is not a known command does not show up here, and the handler would not reach it.
std::vector<std::string_view> unrouted_command_names() {
  std::vector<std::string_view> names;
  for (auto name : ui_config::command_names) {
    if (!find_route(name)) names.push_back(name);
  }
  return names;
}

// Empty for a name without a row, so a caller can tell an unrouted command from one that runs at
// once.
std::optional<Runs> command_runs(std::string_view name) {
  const Route* route = find_route(name);
  if (!route) return std::nullopt;
  return route->runs;
}

}  // namespace murmia::commands
