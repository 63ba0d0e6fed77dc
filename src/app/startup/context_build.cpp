/*
 * Builds the application context from a data folder, each step feeding the next: the settings and
 * the history store go into the recovery, and its result goes into the context together with them.
 * The first failing step returns its error and the later ones do not run.
 */
#include "app/startup/context_build.h"

#include "app/history/startup_recovery.h"
#include "app/session/app_context.h"
#include "history/history_store.h"
#include "platform/fs.h"
#include "settings/startup_load.h"
#include "transcription/retry_policy.h"

namespace murmia::startup {

platform::Duration connect_timeout_of(std::uint64_t connect_timeout_ms) {
  // The same conversion every later client gets, so the shared client built here is the one they reuse; past
  // what a duration holds it is the longest duration, never a negative one.
  return transcription::saturating_ms(connect_timeout_ms);
}

Result<std::shared_ptr<session::AppContext>> build_app_context(std::filesystem::path data_dir,
                                                               ContextBuildOptions options) {
  auto& sysfs = platform::sys_fs();
  if (auto made = sysfs.create_dir_all(data_dir); !made) return std::unexpected(storage_failed(made.error().text));
  auto loaded = settings::load_settings_file(data_dir / "settings.json");
  if (!loaded) return std::unexpected(loaded.error());
  // Derived while data_dir still holds its value; it is moved into the context below.
  const std::filesystem::path audio_dir = data_dir / "audio";
  if (auto made = sysfs.create_dir_all(audio_dir); !made) return std::unexpected(storage_failed(made.error().text));
  auto store = history::open_history_database(data_dir / "history.sqlite");
  if (!store) return std::unexpected(store.error());
  auto clip = app_history::run_startup_recovery(*store, audio_dir, *loaded);
  if (!clip) return std::unexpected(clip.error());

  const platform::Duration connect_timeout = connect_timeout_of(loaded->settings.retry.connect_timeout_ms);
  http::HttpClientOptions http_options = options.http_options;
  // Replaces whatever timeout the caller put into the options, so the setting decides.
  http_options.connect_timeout = connect_timeout;
  auto ctx = std::make_shared<session::AppContext>(
      session::AppContextInit{std::move(data_dir), loaded->settings, loaded->settings_recovered, std::move(*store),
                              *clip, std::move(http_options), std::move(options.provider_endpoints)});
  // Asks for the client once with the configured timeout, so a client that cannot be built fails
  // the start and not the first request. On failure the new context is released with the return.
  if (auto client = ctx->http_client().get(connect_timeout); !client) return std::unexpected(client.error());
  return ctx;
}

}  // namespace murmia::startup
