/*
 * Starts the application and ties its parts together, from the single-instance check to the exit
 * of the event loop. run builds the application, and its set-up hook creates the main window and
 * the page host before it calls setup_app for the session, logging, tray, shortcuts and HUD. Later
 * events come back through handle_run_event, on_second_instance and request_exit_from_signal. The
 * order matters: managed state must exist before the steps that look it up, and the page host must
 * run before the main window is shown.
 */
#include "shell/setup.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/compare/compare_state.h"
#include "app/dictation/dictation_control.h"
#include "app/lifecycle/autostart.h"
#include "app/lifecycle/main_window.h"
#include "app/lifecycle/window_events/main_window_hook.h"
#include "app/session/app_context.h"
#include "app/session/failure.h"
#include "app/session/settings_update.h"
#include "app/shutdown/shutdown.h"
#include "app/startup/context_build.h"
#include "app/startup/maintenance.h"
#include "commands/dispatcher.h"
#include "journal/run_journal.h"
#include "journal/runtime_journal.h"
#include "platform/app.h"
#include "platform/autostart.h"
#include "platform/fs.h"
#include "platform/gdi.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/page_host.h"
#include "platform/path_text.h"
#include "platform/quit_signals.h"
#include "platform/runtime.h"
#include "platform/shell_identity.h"
#include "platform/single_instance.h"
#include "platform/test_desk.h"
#include "platform/test_switch.h"
#include "platform/text.h"
#include "platform/toast.h"
#include "platform/tray_icon.h"
#include "platform/webview_window.h"
#include "platform/window_geometry.h"
#include "shell/data_dir.h"
#include "shell/hud/native_hud.h"
#include "shell/launch_args.h"
#include "shell/logging/logging.h"
#include "shell/placement.h"
#include "shell/shortcut/shortcut.h"
#include "shell/test_control/control_endpoint.h"
#include "shell/test_control/test_seams.h"
#include "shell/tray/tray.h"
#include "ui_config/embedded_assets.h"
#include "ui_config/page_serving.h"
#include "ui_config/startup_context.h"
#include "updates/run/update_commands.h"

namespace murmia::shell {
namespace {

constexpr std::string_view shell_target = "murmia_lib";
constexpr std::string_view session_target = "murmia_lib::app::session";
constexpr std::string_view main_window_target = "murmia_lib::windows_int::main_window";

// Guards running_app, which the set-up hook writes and request_exit_from_signal reads.
std::mutex running_mutex;
std::optional<platform::AppHandle> running_app;

std::string error_text(const AppError& error) { return error_kind_message(error); }

// Step 15: the native HUD when asked for (or where the framework's windows cannot show a page themselves) and it
// answers in time, else the overlay window.
void start_hud_or_overlay(const platform::AppHandle& app, session::AppContext& ctx, std::span<const std::string> args) {
  // Neither failure ends the start-up: a HUD that does not come up leads to the overlay, and an
  // overlay that cannot be made is only logged.
  if (native_hud_shows_session(ctx)) return;
  if (wants_native_hud(args) || !platform::webview_windows_show_pages()) {
    auto hud = std::make_shared<NativeHudHandle>();
    auto [sender, receiver] = platform::oneshot<HudReadiness>();
    // The thread gets a copy of the handle made before hud->thread is filled in. The sender sits
    // in a shared_ptr so that the lambda stays copyable although the sender itself is moved.
    auto thread = platform::spawn(
        platform::ThreadOptions{std::string("native-hud")},
        [app, shared = *hud,
         sender = std::make_shared<platform::OneshotSender<HudReadiness>>(std::move(sender))]() mutable {
          run_hud_window_thread(app, std::move(shared), std::move(*sender));
        });
    std::string failure;
    if (thread) {
      hud->thread.emplace(std::move(*thread));
      // This blocks the calling thread for at most hud_ready_wait, so a stuck HUD delays the start
      // by three seconds and no more.
      auto answer = receiver.recv_until(platform::Clock::saturating_add(platform::sys_clock().now(), hud_ready_wait));
      // There are four outcomes: a window handle, a failure text from the thread, no answer in
      // time, or a sender gone without an answer. Only the first one keeps the HUD.
      if (auto* ready = std::get_if<HudReadiness>(&answer); ready && std::holds_alternative<platform::Hwnd>(*ready)) {
        log::info(app_hud_log_target, "experimental native HUD ready",
                  {{"hwnd", static_cast<std::uint64_t>(std::get<platform::Hwnd>(*ready))}});
        // The callback tells the overlay state how to end a HUD it already holds when the new one
        // takes its place.
        ctx.overlay().replace_native_hud(hud, [](session::NativeHudHandle& old) { stop_native_hud(old); });
        return;
      } else if (ready) {
        failure = std::get<std::string>(*ready);
      } else if (std::get<platform::RecvError>(answer) == platform::RecvError::timed_out) {
        failure = "the native HUD did not report within 3 s";
      } else {
        failure = "the native HUD thread ended without reporting";
      }
      // Needed after a timeout too: a thread that is merely late finds the stop flag set, so its
      // window does not stay beside the overlay.
      stop_native_hud(*hud);
    } else {
      failure = thread.error().text;
    }
    log::error(app_hud_log_target, "native HUD unavailable; using WebView HUD", {{"error", failure}});
  }
  auto overlay = create_overlay_window(app);
  if (!overlay) {
    log::error(session_target, "overlay window failed", {{"error", overlay.error()}});
    return;
  }
  // The window is styled and placed here but not shown; the dictation hook in setup_app shows it
  // through present_overlay_window.
  if (auto hwnd = overlay->hwnd()) apply_overlay_window_style(*hwnd);
  place_overlay_window(*overlay);
}

}  // namespace

// Builds the handler for the page's commands. The closures hold their own copies of the
// application handle, so they stay usable after the set-up hook has returned.
platform::InvokeHandler make_command_handler(const platform::AppHandle& app) {
  commands::DispatcherServices services{app, &platform::Runtime::global(), nullptr, nullptr};
  // Under the test switch nothing is handed to the desktop's opener: the opened targets are only recorded.
  if (platform::test_switch_on()) services.opener = platform::test_desk::recording_opener();
  services.reset_main_window = [app] { return reset_main_window(app); };
  services.set_hotkey_capture = [app](bool capturing) { return set_hotkey_capture_on_main_thread(app, capturing); };
  return commands::make_invoke_handler(std::move(services));
}

// Runs the numbered start-up steps in order. An unusable data folder, a context that cannot be
// built or a failed tray ends the start with an error; autostart, shortcut and HUD failures are
// logged and the program goes on.
Result<void> setup_app(const platform::AppHandle& app, std::span<const std::string> args) {
  // 1. A local rebuild is never carried out by this program.
  if (has_quit_for_local_rebuild_flag(args) != LocalRebuildFlag::absent) platform::exit_process(2);
  // 2–3. The journal first, so the rest of the start-up is on record.
  if (auto folder = resolve_data_dir()) journal::open_run_journal(*folder);
  // If the data folder could not be found, no journal was opened above; that failure is returned
  // just below, where the folder is needed.
  journal::journal_record(journal::events::SetupStarted{});
  // 4–5.
  auto data_dir = resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  // Checked by main already: without the switch, or with its keys absent, the program's own outside world.
  auto built = startup::build_app_context(*data_dir,
                                          context_options_from_test_switch().value_or(startup::ContextBuildOptions{}));
  if (!built) return std::unexpected(built.error());
  // Shared from here on: app.manage below stores the context, and hooks and event handlers look it
  // up through the application handle.
  std::shared_ptr<session::AppContext> ctx = std::move(*built);
  // 6–7.
  const bool close_to_tray = ctx->settings().lock()->close_to_tray;
  journal::journal_record(journal::events::ClosePolicyLoaded{close_to_tray});
  // Each read locks the settings for its own statement only, so no lock is held while the later
  // steps run.
  const bool debug_logging = ctx->settings().lock()->debug_logging;
  const bool start_with_windows = ctx->settings().lock()->start_with_windows;
  // Cannot come earlier, as it needs both the data folder and the stored debug setting.
  init_logging(*data_dir, debug_logging);
  // 8.
  app.manage(ctx);
  // What a dictation start needs of the shell.
  dictation::install_dictation_shell_hooks(dictation::DictationShellHooks{
      [](const platform::AppHandle& a) { compare::publish_compare_state(a); },
      [](const platform::AppHandle& a) { return native_hud_shows_session(*a.state<session::AppContext>()); },
      [](const platform::AppHandle& a) -> std::expected<void, std::string> {
        // Creates the window if it is missing and then shows it, so a dictation can start even
        // when no overlay was made during start-up. A creation failure goes back to the caller as
        // text.
        auto overlay = create_overlay_window(a);
        if (!overlay) return std::unexpected(overlay.error());
        present_overlay_window(*overlay);
        return {};
      }});
  // What a settings change applies in the shell, which the settings transaction cannot reach itself.
  session::install_settings_runtime_hooks(app, {.sync_shortcuts = [app] { return await_shortcut_registration(app); },
                                                .set_debug_logging = [](bool debug) { build_log_filter(debug); },
                                                .update_tray_labels = [app] { return update_tray_menu_labels(app); }});
  // 9.
  if (auto tray = update_tray_menu_labels(app); !tray) return std::unexpected(tray.error());
  // 10.
  if (auto synced = lifecycle::sync_autostart(app, start_with_windows); !synced) {
    // The program runs on with the login entry as it was; a later start tries again.
    log::error(shell_target, "autostart failed", {{"error", error_text(synced.error())}});
  }
  // 11.
  updates::spawn_update_check_loop(app);
  startup::spawn_maintenance_loop(app);
  // 12. The service's message window lives on the main thread, which is the shortcut owner.
  platform::start_global_shortcut_service(app.main_loop());
  // Waits for the result, so it has to follow the start of the shortcut service. A refused
  // shortcut is also shown to the user, who would otherwise press it in vain.
  if (auto shortcut = await_shortcut_registration(app); !shortcut) {
    log::error(shell_target, "hotkey failed", {{"error", error_text(shortcut.error())}});
    session::show_error_toast(app, shortcut.error().kind());
  }
  // 13.
  request_rounded_corners(app);
  // 14.
  if (is_login_start(args)) {
    // A start at login stays in the background, and the window is not placed either.
    lifecycle::hide_main_window(app);
  } else {
    // Placed before it is shown, so the user does not see it jump.
    position_window(app);
    lifecycle::show_main_window(app);
  }
  // 15–16.
  start_hud_or_overlay(app, *ctx, args);
  // Comes after the first show or hide, so the hook is not yet in place for those start-up steps.
  lifecycle::install_main_window_hook(app);
  // 17.
  journal::journal_record(journal::events::SetupCompleted{});
  return {};
}

// Handles the loop's events. An exit normally passes through twice: the first request is held back
// while the shutdown runs, and the one that the shutdown sends is let through.
void handle_run_event(const platform::AppHandle& app, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::ready:
      journal::journal_record(journal::events::Ready{});
      return;
    case platform::RunEvent::Kind::exit_requested: {
      journal::journal_record(journal::events::ExitRequested{event.code});
      auto ctx = app.state<session::AppContext>();
      // Both flags together mark the request that ends a coordinated shutdown. While a shutdown is
      // still running, a further request is deferred like the first.
      const bool done = ctx->exit().exit_in_progress() && ctx->exit().exit_dispatched();
      // A restart asked for outside the coordinated exit is not held back; it is only recorded.
      if (!done && event.code == platform::restart_exit_code) {
        journal::journal_record(journal::events::UncoordinatedRestart{});
        return;
      }
      if (done) return;
      // Must happen before the handler returns, or the loop would end without the shutdown work.
      event.prevent_exit();
      journal::journal_record(journal::events::ExitDeferred{});
      // A request without a code, such as the one from a quit signal, ends with code 0.
      shutdown::begin_app_exit(app, session::ExitRequest::exit, event.code.value_or(0));
      return;
    }
    case platform::RunEvent::Kind::exit: {
      // The context may be absent if the set-up failed before storing it. Replacing the HUD with
      // nothing stops the current one, which can take up to hud_stop_wait.
      if (auto ctx = app.try_state<session::AppContext>()) {
        ctx->overlay().replace_native_hud(nullptr, [](session::NativeHudHandle& hud) { stop_native_hud(hud); });
      }
      journal::journal_record(journal::events::ExitComplete{journal::ExitCompleteSource::event_loop_exit});
      return;
    }
  }
}

// Answers a later launch in the process that is already running. A rebuild request is refused and
// recorded without ending this process, whereas at a first launch the same flag exits with code 2.
void on_second_instance(const platform::AppHandle& app, std::span<const std::string> args, std::string_view) {
  if (has_quit_for_local_rebuild_flag(args) != LocalRebuildFlag::absent) {
    journal::journal_record(journal::events::LocalRebuildRefused{journal::LocalRebuildRefusal::not_local});
    return;
  }
  // A login entry that fires while the program runs must not bring the window up.
  if (is_login_start(args)) return;
  lifecycle::show_main_window(app);
}

// Turns a quit signal into an ordinary exit request, so the usual shutdown runs. It locks a mutex,
// so it belongs on a normal thread, not inside an asynchronous signal handler.
void request_exit_from_signal() {
  std::optional<platform::AppHandle> app;
  {
    std::lock_guard lock(running_mutex);
    // Copied under the lock and used after it is released, so the exit request never runs with
    // running_mutex held.
    app = running_app;
  }
  if (app) {
    (void)app->request_exit_without_code();
  } else {
    // No application has been published yet, so there is no session to shut down.
    platform::exit_process(0);
  }
}

void request_rounded_corners(const platform::AppHandle& app) {
  auto window = lifecycle::get_main_window(app);
  if (!window) return;
  auto hwnd = window->hwnd();
  // A window without a native handle has no frame to round.
  if (!hwnd || *hwnd == 0) return;
  if (auto asked = platform::dwm_set_window_attribute(*hwnd, platform::dwmwa_window_corner_preference,
                                                      platform::dwmwcp_round);
      !asked) {
    // Only a debug record, because the corners are decoration and some systems do not know the
    // attribute.
    log::debug(main_window_target, "Main window corner preference isn't available", {{"error", asked.error()}});
  }
}

// Returns 1 when the start fails, 0 when another instance took the launch over, and otherwise the
// event loop's code.
int run(std::vector<std::string> args) {
  // The taskbar and the notifications group the process under the application's own identity; a refusal changes
  // nothing else.
  (void)platform::set_explicit_app_user_model_id(platform::utf8_to_utf16(platform::toast_app_id));
  // The second launch is handed over before anything else is built; its callback waits for the loop.
  auto app_slot = std::make_shared<std::optional<platform::AppHandle>>();
  // The callback does not touch the application itself but posts to the main loop, where the slot
  // is read. A launch that is processed while the slot is still empty is dropped.
  auto instance = platform::SingleInstance::acquire(
      platform::default_single_instance_dir(), args, [app_slot](platform::SecondLaunch launch) {
        (void)platform::MainLoop::instance().post([app_slot, launch = std::move(launch)] {
          if (*app_slot) on_second_instance(**app_slot, launch.args, launch.cwd);
        });
      });
  if (!instance) {
    std::fprintf(stderr, "Murmia could not start: %s\n", instance.error().c_str());
    return 1;
  }
  // The running instance now has the arguments, so this process ends before it creates windows or
  // state.
  if (instance->first == platform::SingleInstance::Outcome::handed_over) return 0;

  // One read-only context shared by the managed facts, the page host and the builder.
  auto startup =
      std::make_shared<const ui_config::StartupContext>(ui_config::build_startup_context(ui_config::embedded_assets()));
  if (const platform::TestConfig* config = platform::test_config()) {
    // A test may order the next tray build to fail, so this must be set before setup_app builds
    // the tray.
    if (auto fault = config->values.find("tray_fault"); fault != config->values.end() && fault->is_string()) {
      platform::test_desk::fail_next_tray_build(fault->get<std::string>());
    }
  }

  platform::AppBuilder builder;
  builder.append_startup_script(ui_config::system_ui_locale_script(detect_ui_language()));
  for (const char* service :
       {"single-instance", "opener", "dialog", "autostart", "updater", "process", "notification", "global-shortcut"}) {
    builder.plugin(service);
  }
  // Declared outside the hook so that run holds the page host until the event loop has ended.
  std::shared_ptr<platform::PageHost> host;
  // Captures run's locals by reference, which is sound because the hook is called while run is
  // still active.
  builder.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
    *app_slot = app;
    // From here a quit signal is an exit request to this application; the loop takes it once it runs.
    {
      std::lock_guard lock(running_mutex);
      running_app = app;
    }
    // What the framework does before the set-up hook: its managed facts, its configured windows and the pages.
    app.manage(std::make_shared<ShellFacts>(ShellFacts{startup}));
    // Without a default icon the managed image stays empty.
    std::vector<std::uint8_t> icon;
    if (startup->default_window_icon) icon = startup->default_window_icon->rgba;
    app.manage(std::make_shared<TrayIconImage>(TrayIconImage{std::move(icon)}));
    // Managed before setup_app, whose autostart step works on the login entry. Under the test
    // switch no folder is passed, so a test does not get the user's real one.
    app.manage(std::make_shared<platform::Autostart>(
        std::string(platform::package_name), platform::current_exe(),
        std::vector<std::string>{std::string(lifecycle::autostart_argument)},
        platform::test_switch_on() ? std::nullopt : platform::xdg_autostart_dir()));
    auto main_window = platform::create_webview_window(app, "main", "Murmia");
    // A starting size only; setup_app centres the window later from the size it then has.
    if (auto hwnd = main_window.hwnd()) (void)platform::set_window_rect(*hwnd, {0, 0, 960, 680});

    ui_config::PageServingOptions serving;
    serving.test_switch = platform::test_switch_on();
    serving.invoke_handler = make_command_handler(app);
    // The asset scope's "$APPDATA" is the folder the data folder lives in, as the data folder itself is found.
    if (auto base = resolve_base_dir()) {
      // System folders that cannot be found leave an empty set, in which only appdata is filled.
      // Without a base folder the serving options keep their defaults.
      auto folders = ui_config::system_scope_folders().value_or(ui_config::ScopeFolders{});
      folders.appdata = *base;
      serving.folders = folders;
    }
    auto options = ui_config::page_host_options(startup, std::move(serving));
    // The label is looked up at each call, so an overlay window created later is found too.
    options.window_of = [app](std::string_view label) { return app.window(label); };
    // Has to run before the options are moved into the page host.
    install_control_endpoint(app, options);
    auto started = platform::PageHost::start(std::move(options));
    if (!started) return std::unexpected(fmt::format("the page host could not start: {}", started.error()));
    host = std::move(*started);
    app.set_page_host(host);
    const std::string main_url = host->add_window("main", "index.html");
    // The overlay's address is registered now, although its window is made later or, while the
    // native HUD serves, perhaps not at all.
    const std::string overlay_url = host->add_window("overlay", "overlay.html");
    // The title bar follows the window's real state, whoever changed it (a reset, the system, the page itself).
    main_window.on_window_event([weak = std::weak_ptr<platform::PageHost>(host), main_window](
                                    const platform::WindowEvent& event) {
      if (event.kind != platform::WindowEvent::Kind::resized) return;
      auto page_host = weak.lock();
      if (!page_host) return;
      // A state that cannot be read is reported as not maximised.
      const bool maximized = main_window.is_maximized().value_or(false);
      (void)page_host->emit_to("main", "window://resized", maximized ? R"({"maximized":true})" : R"({"maximized":false})");
    });
    // The second half of install_control_endpoint, which had to run before the host existed.
    set_control_host(host);
    // What a user needs to find the rest: the overlay's page, the process to signal and where the logs go.
    std::string announced = fmt::format("Murmia main window: {}\n", main_url);
    announced += fmt::format("Murmia overlay window: {}\n", overlay_url);
    announced += fmt::format("Murmia process: {}\n", platform::process_id());
    // The addresses carry the page host's secret: they are written only where the user who started the program
    // reads them (on Windows, a console it was started from), or for a test.
    const bool announce = platform::test_switch_on() || platform::output_reaches_user();
    if (announce) {
      std::fputs(announced.c_str(), stdout);
      std::fflush(stdout);
    }
    // Called whether or not the text was printed, so it does not depend on a visible console.
    announce_to_test(announced);

    // Runs with the pages already being served, so the main window has its page when it is shown.
    auto done = setup_app(app, args);
    if (!done) return std::unexpected(error_text(done.error()));
    // Printed only now because the folder comes from the context that setup_app has stored.
    if (auto ctx = app.try_state<session::AppContext>(); ctx && announce) {
      std::printf("Murmia logs: %s\n", platform::display_path(ctx->data_dir / "logs").c_str());
      std::fflush(stdout);
    }
    return {};
  });
  // Handles nothing here; the page's commands go to the handler given to the page host.
  builder.invoke_handler([](platform::Invoke&) { return false; });

  auto app = builder.build(platform::StartupContext{startup->config.identifier, startup->config.version});
  if (!app) {
    // Covers failures of the set-up hook as well, whose text arrives as the builder's error.
    journal::journal_record(journal::events::StartupFailed{});
    log::error(shell_target, "failed to start", {{"error", app.error()}});
    return 1;
  }
  const int code = app->run(handle_run_event);
  // Looked at only after the loop has returned, so the old run has finished its event handling
  // before a new one begins.
  if (app->handle().restart_requested()) platform::restart_process();
  return code;
}

}  // namespace murmia::shell
