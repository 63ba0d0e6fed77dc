#include "app/compare/compare_clear.h"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/capture/deferred_exit.h"
#include "app/compare/compare_state.h"
#include "app/session/app_context.h"
#include "history/audio_file.h"
#include "platform/fs.h"
#include "platform/runtime.h"

namespace murmia::compare {

namespace {

// A run registers its upload copy here and a clip commit the files it writes; both would lose them to the clear.
bool compare_file_in_use(AppContext& ctx) { return ctx.aux().audio_file_in_use_with_prefix(compare_file_prefix); }

}  // namespace

void clear_and_publish_compare_state(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  ctx->comparison().clear_compare();
  publish_compare_state(app);
}

Result<void> run_compare_clear_job(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  bool refused = false;
  {
    std::unique_lock retention(ctx->operation_lock());
    // The busy mark is set under both outer locks, so a clip start or a run that takes them next sees the clear
    // going on.
    refused = !ctx->comparison().begin_compare_clear_unless([&] { return compare_file_in_use(*ctx); });
  }
  Result<void> result;
  if (refused) {
    result = std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
  } else {
    const auto failures = history::remove_compare_audio(ctx->audio_dir());
    ctx->comparison().exchange_compare_busy(false);
    if (!failures.empty()) {
      result =
          std::unexpected(storage_failed(fmt::format("could not remove compare audio: {}", fmt::join(failures, ", "))));
    }
  }
  publish_compare_state(app);
  (void)capture::complete_deferred_exit(app, *ctx);
  return result;
}

Result<std::string> clear_model_compare(const platform::AppHandle& app) {
  auto job = platform::Runtime::global().spawn_blocking([app] { return run_compare_clear_job(app); });
  auto joined = job.join();
  if (!joined) return std::unexpected(storage_failed(joined.error().text));
  if (!*joined) return std::unexpected(joined->error());
  return std::string("null");
}

}  // namespace murmia::compare
