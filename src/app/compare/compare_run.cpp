/*
 * Admits one comparison run at a time and carries it from the settings check to the final state.
 * The command tests for other activity and raises the busy flag under operation_lock; the run body
 * then prepares the audio, fills the slots and starts one task per slot. A task set hands the
 * outcomes back as the tasks end, and each is written into its slot and published. A wind-down
 * object gives the flag and the cancel signal back before the last publication, and the state the
 * run returned becomes the reply.
 */
#include "app/compare/compare_run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/compare/compare_audio.h"
#include "app/compare/compare_state.h"
#include "app/compare/compare_usage.h"
#include "app/history/audio_names_in_use.h"
#include "app/session/app_context.h"
#include "app/session/publication.h"
#include "app/startup/maintenance.h"
#include "core/uuid.h"
#include "history/compare_usage.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "transcription/api_keys.h"
#include "transcription/provider_client.h"

namespace murmia::compare {

namespace {

using settings::TranscriptionProvider;

// Unicode White_Space, the set a model id is trimmed of.
bool is_white_space(std::uint32_t cp) {
  // Values from 0x85 upwards take two or three bytes in UTF-8, which is why trimming decodes
  // scalars instead of testing single bytes.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The scalar starting at `pos` and its length in bytes; a byte that starts no valid sequence counts as itself.
std::pair<std::uint32_t, std::size_t> scalar_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  // The high bits of the lead byte give the length: 0xE3 >> 4 is 0xE, so three bytes. Continuation
  // bytes and invalid leads fall through to 1.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text yields its first byte alone, so nothing is read past
  // the end.
  if (pos + len > s.size()) return {b, 1};
  if (len == 1) return {b, 1};
  // Keeps the payload bits of the lead byte, then adds six per continuation byte. For E3 80 80 the
  // mask is 0x7F >> 3 = 0x0F, leaving 3; two shifts by six give 0x3000, the ideographic space.
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c >> 6) != 0x2) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The byte offset where the last scalar before `end` begins.
std::size_t scalar_before(std::string_view s, std::size_t end) {
  // Needs `end` above 0. From the last byte it steps back over continuation bytes, at most three,
  // to reach a possible lead byte.
  std::size_t pos = end - 1;
  while (pos > 0 && end - pos < 4 && (static_cast<unsigned char>(s[pos]) >> 6) == 0x2) --pos;
  const auto [cp, len] = scalar_at(s, pos);
  (void)cp;
  // The scalar counts only if it ends exactly at `end`; otherwise the last byte stands alone, so
  // the caller still moves back by at least one byte.
  return pos + len == end ? pos : end - 1;
}

// The result is a view into `s`. Text of white space alone moves `begin` to the end, the second
// loop does not run and the view is empty.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, len] = scalar_at(s, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = scalar_before(s, end);
    if (!is_white_space(scalar_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Blank entries are dropped before counting, so " a ", "" and "b" make two models and pass.
// Duplicates are looked for after trimming too: "a" and " a" are refused, while ids differing in
// case are distinct.
Result<std::vector<std::string>> compare_model_list(const std::vector<std::string>& configured) {
  std::vector<std::string> models;
  for (const auto& entry : configured) {
    const auto trimmed = trim_white_space(entry);
    if (!trimmed.empty()) models.emplace_back(trimmed);
  }
  if (models.size() < compare_min_models || models.size() > compare_max_models) {
    return std::unexpected(AppError(ErrorKind::RequestValidationFailed, "compare needs 2-12 models"));
  }
  // Sorting brings equal ids together, but on a copy: the returned list keeps the configured
  // order, which the slots follow.
  auto sorted = models;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return std::unexpected(AppError(ErrorKind::RequestValidationFailed, "compare models must be unique"));
  }
  return models;
}

Result<std::string> new_id() {
  auto id = new_uuid_v4();
  if (!id) return std::unexpected(storage_failed(id.error().text));
  return id->to_string();
}

// Stops at the largest value instead of wrapping, since a wrapped sum would look small and pass
// the admission limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// The test for zero comes first because it guards the division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

// The model tasks of one run, their outcomes taken in the order the tasks end. A task that ends abnormally is
// reported as the runtime's join error. Dropping the set asks every task still in it to stop.
class CompareTaskSet {
 public:
  CompareTaskSet() = default;
  CompareTaskSet(const CompareTaskSet&) = delete;
  CompareTaskSet& operator=(const CompareTaskSet&) = delete;
  ~CompareTaskSet() {
    // Handles already joined were reset and are skipped, so after a complete run this does
    // nothing.
    for (auto& handle : handles_) {
      if (handle) handle->abort();
    }
  }

  void spawn(platform::Runtime& runtime, CompareModelTask task) {
    // The index is the task's place in `handles_`. Places are never removed, only emptied, so it
    // stays valid for the life of the set.
    const std::size_t index = handles_.size();
    // The task holds its own share of the endings, so it can still report after the set is gone.
    auto ended = ended_;
    handles_.emplace_back(runtime.spawn([ended, index, task]() mutable {
      // Reports the end however the body leaves, a panic included.
      struct Ended {
        std::shared_ptr<Endings> ended;
        std::size_t index;
        ~Ended() {
          {
            // The lock is given back before the wake-up, so the woken waiter does not run straight
            // into a held mutex.
            std::lock_guard lock(ended->mutex);
            ended->order.push_back(index);
          }
          ended->cv.notify_all();
        }
      } report{ended, index};
      // The report is made while the body is leaving, slightly before the handle counts as
      // finished; next() therefore joins the handle to wait for the rest.
      return transcribe_compare_model(std::move(task));
    }));
    ++remaining_;
  }

  // Counts tasks not yet handed out by next(), whether or not they have ended. next() may be
  // called only while this is false, because on an empty set it would loop forever.
  bool empty() const { return remaining_ == 0; }

  // Waits for the next task to end. A task the runtime never ran (it is shutting down) is found by looking at
  // the handles now and then.
  std::expected<CompareModelOutput, platform::JoinError> next() {
    for (;;) {
      std::optional<std::size_t> index;
      {
        std::unique_lock lock(ended_->mutex);
        ended_->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !ended_->order.empty(); });
        // A task found by the handle scan may still be in this queue. Its handle is empty by then,
        // so the entry is thrown away instead of being joined twice.
        while (!ended_->order.empty() && !index) {
          const std::size_t candidate = ended_->order.front();
          ended_->order.pop_front();
          if (handles_[candidate]) index = candidate;
        }
      }
      if (!index) {
        for (std::size_t i = 0; i < handles_.size() && !index; ++i) {
          if (handles_[i] && handles_[i]->is_finished()) index = i;
        }
      }
      if (!index) continue;
      // Joined without holding the mutex, so other tasks can report their ends meanwhile.
      auto joined = handles_[*index]->join();
      handles_[*index].reset();
      --remaining_;
      return joined;
    }
  }

 private:
  struct Endings {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::size_t> order;
  };
  // Shared with the tasks, which may outlive the set: the destructor only asks them to stop and
  // does not wait.
  std::shared_ptr<Endings> ended_ = std::make_shared<Endings>();
  std::vector<std::optional<platform::TaskHandle<CompareModelOutput>>> handles_;
  std::size_t remaining_ = 0;
};

// Moves the text out of the output, so each output may be applied once. A failure clears the text
// but leaves the slot's cost and latency as they were.
void apply_outcome(CompareSlot& slot, CompareModelOutput& output) {
  slot.model = output.model;
  if (output.outcome) {
    auto& done = *output.outcome;
    slot.status = "done";
    slot.text = std::move(done.transcript.text);
    slot.error.reset();
    slot.attempt = done.attempt;
    slot.cost = done.transcript.cost_usd;
    slot.latency_ms = done.latency_ms;
    return;
  }
  const AppError& error = output.outcome.error();
  // A cancelled slot carries an error code as well; the status alone tells it from a failure.
  slot.status = error.kind() == ErrorKind::Cancelled ? "cancelled" : "error";
  slot.error = std::string(error_code_name(error.kind()));
  slot.text.reset();
  // A slot still at attempt 0 is shown as attempt 1; a higher number is kept.
  if (slot.attempt == 0) slot.attempt = 1;
}

// `usage_key`: the run's key on its usage records ("compare:<run id>"), no recording's id.
bool run_usage_queued(AppContext& ctx, const std::string& usage_key) {
  return ctx.recordings().compare_usage_queued_for(usage_key);
}

// Gives the busy flag and the cancel slot back and clears `running`, once, on every way out of the command.
class RunWindDown {
 public:
  explicit RunWindDown(AppContext& ctx) : ctx_(ctx) {}
  RunWindDown(const RunWindDown&) = delete;
  RunWindDown& operator=(const RunWindDown&) = delete;
  ~RunWindDown() { finish(); }

  // The flag makes the destructor's call harmless after an explicit one; a second pass could clear
  // the busy flag and signal of a run admitted in between. All three changes happen under
  // operation_lock, the lock admission takes, so a new command does not see them half done.
  void finish() {
    if (done_) return;
    done_ = true;
    std::unique_lock retention(ctx_.operation_lock());
    ctx_.comparison().end_compare_run();
    std::optional<platform::CancelSignal> installed = ctx_.comparison().take_compare_cancel();
    ctx_.comparison().set_compare_busy(false);
  }

 private:
  AppContext& ctx_;
  bool done_ = false;
};

}  // namespace

// Expects the caller to have installed `cancel` and raised the busy flag, and to take both back
// afterwards; this body does neither.
Result<CompareState> run_model_compare_task(const platform::AppHandle& app, platform::CancelSignal cancel) {
  auto ctx = app.state<AppContext>();
  const settings::AppSettings settings = ctx->settings().get();

  // Preconditions: the first that fails ends the run before anything changes.
  if (!settings.first_run_complete) return std::unexpected(AppError(ErrorKind::DisclosureRequired));
  auto models = compare_model_list(settings.compare_models);
  if (!models) return std::unexpected(models.error());
  auto key = transcription::load_provider_api_key(TranscriptionProvider::openrouter);
  if (!key) return std::unexpected(key.error());
  // Two separate cases: the key could not be loaded, which passes on the loader's error, and no
  // key is stored, which is InvalidApiKey.
  if (!*key) return std::unexpected(AppError(ErrorKind::InvalidApiKey));
  std::optional<std::string> clip = ctx->comparison().compare_stt_path();
  if (!clip) return std::unexpected(storage_failed("no compare clip"));

  auto run_id = new_id();
  if (!run_id) return std::unexpected(run_id.error());
  // Named after the new run id, so each run writes its own copy.
  const std::string file_name = compare_run_file_name(*run_id);
  const auto audio_path = ctx->audio_dir() / file_name;
  // Made now, so nothing can fail between the preparation and the slots.
  std::vector<std::string> slot_ids;
  for (std::size_t i = 0; i < models->size(); ++i) {
    auto id = new_id();
    if (!id) return std::unexpected(id.error());
    slot_ids.push_back(std::move(*id));
  }
  Result<std::string> generation;
  {
    // The history lock is held for this one read and given back before operation_lock is taken.
    auto h = ctx->history().lock();
    generation = history::read_compare_generation(*h);
  }
  if (!generation) return std::unexpected(generation.error());

  std::optional<app_history::AudioNamesInUse> name_in_use;
  {
    // The exit check and the reservation share one hold of the lock, so an exit that takes it
    // cannot begin between them.
    std::unique_lock retention(ctx->operation_lock());
    if (ctx->exit().exit_in_progress()) return std::unexpected(AppError(ErrorKind::Cancelled));
    name_in_use = app_history::reserve_audio_names(*ctx, {file_name});
  }
  if (!name_in_use) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));

  auto& runtime = platform::Runtime::global();
  auto preparation = runtime.spawn_blocking(
      [job = CompareAudioJob{audio_path, *run_id, *clip}] { return prepare_compare_audio(job); });
  auto prepared = preparation.join();
  // Two layers of failure: the outer one means the worker itself did not finish, the inner one is
  // the preparation's own error.
  if (!prepared) return std::unexpected(storage_failed("compare audio preparation worker failed"));
  if (!*prepared) return std::unexpected(prepared->error());
  const platform::Duration audio_duration = **prepared;

  // The next run copies from this run's file; the clip commit's file is left as it is.
  ctx->comparison().begin_compare_run(*run_id, platform::display_path(audio_path), *models, slot_ids);
  // Given up only after the state holds the file's path. Until then the reservation is what marks
  // the new file as in use.
  name_in_use->release();
  publish_compare_state(app);

  // Each task gets its own copy and sets its own deadline in it, so the models do not share one
  // 90-second limit.
  const auto policy = compare_retry_policy(settings.retry);
  std::optional<std::string> language;
  // "auto" becomes no language at all, which leaves detection to the provider.
  if (settings.language != "auto") language = settings.language;
  const std::string base_url(
      transcription::provider_api_base(ctx->provider_endpoints, TranscriptionProvider::openrouter));
  auto client = ctx->http_client().get(transcription::saturating_ms(ctx->settings().get().retry.connect_timeout_ms));
  // The slots stay "running": nothing was sent for them.
  if (!client) return std::unexpected(client.error());

  // Declared before the loop that fills it, so if anything throws while tasks are being started or
  // awaited, its destructor asks the running ones to stop.
  CompareTaskSet tasks;
  for (const auto& slot : ctx->comparison().compare_slots()) {
    CompareModelTask task;
    task.audio_path = audio_path;
    task.audio_duration = audio_duration;
    task.slot_id = slot.slot_id;
    task.model = slot.model;
    task.run_id = *run_id;
    task.generation = *generation;
    task.api_key = **key;
    task.base_url = base_url;
    task.language = language;
    task.policy = policy;
    // The same run signal goes to every task, so one cancel reaches all models.
    task.cancel = cancel;
    task.client = *client;
    task.ctx = ctx;
    tasks.spawn(runtime, std::move(task));
  }

  std::optional<AppError> first_usage_error;
  while (!tasks.empty()) {
    auto ended = tasks.next();
    // The lost task's output held its slot id, so no slot can be updated here. The loop goes on,
    // because the other tasks still have results to deliver.
    if (!ended) {
      log::error(compare_log_target, "compare join failed", {{"error", ended.error().text}});
      publish_compare_state(app);
      continue;
    }
    // First in the order the tasks end, not in slot order.
    if (ended->usage_error && !first_usage_error) first_usage_error = ended->usage_error;
    // The slot is found by id and not by position, since tasks end in any order.
    ctx->comparison().update_compare_slot(ended->slot_id, [&](CompareSlot& slot) { apply_outcome(slot, *ended); });
    publish_compare_state(app);
  }

  CompareState final_state = ctx->comparison().end_compare_run_snapshot();
  publish_compare_state(app);

  (void)startup::drain_compare_usage_queue(*ctx);
  // Asks the queue itself instead of trusting the drain's result. A usage write that failed
  // earlier but has been stored by now does not fail the run; one still queued does, although the
  // transcripts are already published.
  if (run_usage_queued(*ctx, fmt::format("compare:{}", *run_id))) {
    if (first_usage_error) return std::unexpected(std::move(*first_usage_error));
    return std::unexpected(storage_failed("compare usage recovery is pending"));
  }
  return final_state;
}

std::string get_model_compare(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  return serialize_compare_state(ctx->comparison().snapshot_compare());
}

std::string cancel_model_compare(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  // The signal is raised before the slots are marked, so the tasks are already being told to stop
  // when the page sees "cancelled".
  ctx->comparison().cancel_compare_run();
  ctx->comparison().mark_running_compare_slots_cancelled();
  publish_compare_state(app);
  return get_model_compare(app);
}

Result<std::string> run_model_compare(const platform::AppHandle& app) {
  auto ctx = app.state<AppContext>();
  platform::CancelSignal cancel;
  {
    // Held from the activity check until the busy flag is up, so two commands cannot both find the
    // application idle.
    std::unique_lock retention(ctx->operation_lock());
    if (session::probe_session_activity(*ctx)) return std::unexpected(AppError(ErrorKind::TranscriptionInProgress));
    std::uint64_t queued = 0;
    {
      const auto load = ctx->recordings().usage_load();
      // Each running dictation is counted as six entries: 220 queued with 2 running gives 232 and
      // is admitted, 221 with 2 running gives 233 and is refused.
      queued = saturating_add(load.queued, saturating_mul(load.running, 6));
    }
    if (queued > compare_admission_limit) {
      return std::unexpected(storage_failed("usage journal recovery is pending"));
    }
    ctx->comparison().install_compare_cancel(cancel);
    ctx->comparison().set_compare_busy(true);
  }

  Result<CompareState> result = std::unexpected(AppError(ErrorKind::Cancelled));
  {
    // Covers an exception from the run body as well; the explicit finish handles the normal path.
    RunWindDown wind_down(*ctx);
    result = run_model_compare_task(app, cancel);
    // Must come before the publication below, or the page would be sent a state that still says
    // running.
    wind_down.finish();
  }
  // Both notices go out for a failed run too, since it may have filled slots or stored usage
  // before it failed.
  publish_compare_state(app);
  session::emit_history_changed(app);
  if (!result) {
    platform::release_free_memory();
    return std::unexpected(result.error());
  }
  std::string answer = serialize_compare_state(*result);
  // Drops the transcripts held by the result before memory is released; while they were still
  // held, that memory could not be given back.
  result = std::unexpected(AppError(ErrorKind::Cancelled));
  // The answers of the models may be megabytes each; what their run used beside the kept state goes back now.
  platform::release_free_memory();
  return answer;
}

}  // namespace murmia::compare
