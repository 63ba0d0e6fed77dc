/*
 * Settles a finished dictation's session under the caller's exit-flags lock, then types its text
 * as synthetic key input from a detached thread. The overlay request and state publication run
 * after the lock is released. The delivery-running flag spans the whole hand-over: it is set
 * before the session changes and cleared once typing ends or the thread fails to start.
 */
#include "app/session/delivery.h"

#include <vector>

#include "app/session/log_target.h"
#include "app/session/publication.h"
#include "platform/credential_store.h"
#include "platform/input.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace murmia::session {
namespace {

// Each UTF-16 unit becomes a press and a release, so "a\n" makes four inputs, and a character
// outside the basic plane goes out as two surrogate pairs of events.
void type_text(const std::u16string& text) {
  std::vector<platform::KeyInput> inputs;
  inputs.reserve(text.size() * 2);
  for (char16_t unit : text) {
    if (unit == u'\n') {
      inputs.push_back({platform::vk_return, 0, false});
      inputs.push_back({platform::vk_return, 0, true});
    } else {
      inputs.push_back({0, unit, false});
      inputs.push_back({0, unit, true});
    }
  }
  const auto accepted = platform::send_input(inputs);
  if (accepted != inputs.size()) {
    log::warn(log_target, "text insertion incomplete",
              {{"accepted", accepted}, {"requested", static_cast<std::uint64_t>(inputs.size())}});
  }
}

}  // namespace

void spawn_insertion_worker(const platform::AppHandle& app, AppContext& ctx, std::uint64_t generation,
                            std::string recording_id, std::string text,
                            std::unique_lock<platform::RankedMutex>&& exit_flags) {
  std::unique_lock<platform::RankedMutex> held = std::move(exit_flags);
  ctx.delivery_running.store(true);
  (void)apply_session_event(ctx, event::Succeeded{});
  (void)apply_session_event(ctx, event::Dismiss{});
  {
    // The comparison and the reset share one hold, so another recording's id is left alone.
    auto active = ctx.active_recording_id.lock();
    if (*active == recording_id) active->reset();
  }
  std::optional<InsertionTarget> target = std::exchange(*ctx.insertion_target.lock(), std::nullopt);
  ctx.capture_stop.lock()->reset();
  ctx.pipeline_cancel.lock()->reset();
  if (held.owns_lock()) held.unlock();

  request_overlay_hide(app, generation);
  publish_session_state(ctx, app);

  auto context = app.state<AppContext>();
  // The thread shares ownership of the converted text, which therefore outlives this call.
  auto units = std::make_shared<std::u16string>(platform::utf8_to_utf16(text));
  platform::ThreadOptions options;
  options.name = "text-delivery";
  auto spawned = platform::spawn(options, [context, units, target] {
    (void)target;  // the least delivery types into the focused control
    type_text(*units);
    context->delivery_running.store(false);
  });
  if (spawned) {
    spawned->detach();
  } else {
    log::error(log_target, "text delivery thread unavailable", {{"error", spawned.error().text}});
    // No thread exists to clear the flag here.
    ctx.delivery_running.store(false);
  }
}

}  // namespace murmia::session
