// The one shared application context: every piece of run-time state more than one thread touches, held by owned
// parts. A part keeps its state private, each value behind its own lock (or an atomic for counters and flags), and
// offers the operations on it as methods; the rooms that own an activity reach a part through the context's
// accessor for it and change it only through those methods. Beyond the parts, the context holds the derived views
// and the state transition below.
//
// Lock order, outer to inner (a lock is only taken while every lock held has a smaller rank; locks of one rank are
// never held together; try-locks may break the order since they never wait):
//   exit_flags_lock → operation_lock → settings_update_lock → registered_shortcut → hotkey_capture →
//   pending_shortcut_action → history_retries → active_recording_id → settings → insertion_target → session →
//   overlay → compare → a capture slot → capture_stop / pipeline_cancel → audio_files_in_use / compare_cancel →
//   usage_recovery_queue → running_transcriptions → history → the leaves.
// No lock is held across a network request, a sleep or a wait for another thread. Debug builds check the order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session/session_state.h"
#include "core/recording_id.h"
#include "history/compare_usage.h"
#include "history/filter_preview.h"
#include "history/history_store.h"
#include "http/http_client.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/ranked_mutex.h"
#include "platform/runtime.h"
#include "settings_model/app_settings.h"
#include "transcription/provider_client.h"

// Owned by the dictation room; here the context only holds them.
namespace murmia::dictation {
struct CaptureHandle;
struct CaptureDiscardGuard;
}  // namespace murmia::dictation

namespace murmia::session {

class StreamedDictation;

using platform::Guarded;
using platform::RankedMutex;

// Places in the lock order.
namespace rank {
inline constexpr int exit_flags_lock = 1;
inline constexpr int operation_lock = 2;
inline constexpr int settings_update_lock = 3;
inline constexpr int shortcut_registration = 4;
inline constexpr int escape_hook_slot = 5;
inline constexpr int hotkey_capture = 6;
inline constexpr int pending_shortcut_action = 7;
inline constexpr int history_retries = 8;
inline constexpr int active_recording_id = 9;
inline constexpr int settings = 10;
inline constexpr int insertion_target = 11;
inline constexpr int session = 12;
inline constexpr int overlay = 13;
inline constexpr int compare = 14;
inline constexpr int capture_slot = 15;
inline constexpr int capture_levels = 16;
inline constexpr int capture_stop = 17;
inline constexpr int audio_files_in_use = 18;
inline constexpr int usage_recovery_queue = 19;
inline constexpr int running_transcriptions = 20;
inline constexpr int history = 21;
inline constexpr int leaf = 22;
inline constexpr int journal = 23;
}  // namespace rank

// Owned by the HUD; here the context only holds it.
struct NativeHudHandle;

// The shortcut registration last applied successfully.
struct RegisteredShortcut {
  std::string text;
  std::uint64_t generation = 0;
  bool capturing = false;
  friend bool operator==(const RegisteredShortcut&, const RegisteredShortcut&) = default;
};

// The window chosen to receive a dictation's text and the marker its property carries. The marker is the
// dictation's generation (the property holds marker + 1); root, process and thread are what the window was when
// it was captured, so a reused handle is told apart.
struct InsertionTarget {
  platform::Hwnd window = 0;
  std::uint64_t marker = ~std::uint64_t{0};  // all ones: the window was never marked
  platform::Hwnd root = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

// The values behind the overlay snapshot.
struct OverlayCounters {
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  bool visible = false;
  bool limit_reached = false;
};

// Timing marks of the overlay window, for the diagnostic overlay timing commands.
struct OverlayTimeline {
  std::optional<platform::Instant> start;
  std::optional<platform::Instant> window_created;
  std::optional<platform::Instant> page_mounted;
  std::optional<platform::Instant> first_frame;
};

enum class ShortcutAction : std::uint8_t { toggle, cancel };
struct PendingShortcutAction {
  std::uint64_t generation = 0;
  ShortcutAction action = ShortcutAction::toggle;
};

// One model's result in the latest comparison run. Members in the order of their JSON keys.
struct CompareSlot {
  std::string slot_id;
  std::string model;
  std::string status;  // "running", "done", "error" or "cancelled"
  std::optional<std::string> text;
  std::optional<std::string> error;  // an error's code name, never its detail
  std::uint32_t attempt = 0;
  std::optional<double> cost;
  std::optional<unsigned __int128> latency_ms;
  std::uint64_t clip_nonce = 0;
  std::optional<std::string> run_id;
};

// The comparison page's one record. Members in the order of their JSON keys; every copy handed out is a
// snapshot, which raises `revision`.
struct CompareState {
  std::uint64_t revision = 0;
  bool recording = false;
  bool running = false;
  // The current clip's number; starts at the highest number already in the audio folder, so a new clip never
  // reuses an earlier one's file names.
  std::uint64_t nonce = 0;
  std::optional<std::string> listen_path;
  std::optional<std::string> stt_path;
  std::optional<std::string> run_id;
  std::vector<CompareSlot> slots;
};

struct FilterPreviewRegistry {
  std::uint64_t preview_generation = 0;
  // The newest registered preview; it keeps that preview's files until a newer one replaces it.
  std::shared_ptr<history::GeneratedFilterPreview> current_preview;
  // Weak, so a preview's files are protected only while one of its users still holds the guard.
  std::vector<std::weak_ptr<history::GeneratedFilterPreview>> live_previews;
};

// A comparison request's usage whose storing failed.
struct CompareUsageEntry {
  history::CompareUsageRecord record;
  std::string recovery_id;         // renewed whenever the queued entry changes
  std::string compare_generation;  // the generation its run started with; the entry is always written with it
};

// A usage record whose storing failed, kept for the maintenance task to store again: a dictation attempt, or a
// comparison request's usage when `compare` is set (the dictation members are then unused).
struct UsageRecoveryEntry {
  history::TranscriptionAttempt attempt;
  std::optional<double> cost;
  std::optional<std::string> model;
  std::optional<double> estimate;
  std::optional<CompareUsageEntry> compare;
};
// The key a stored entry is removed by: the attempt id of a dictation entry, the recovery id of a comparison one.
inline const std::string& usage_recovery_key(const UsageRecoveryEntry& entry) {
  return entry.compare ? entry.compare->recovery_id : entry.attempt.id;
}
inline constexpr std::size_t usage_recovery_capacity = 256;

// Only the first request of a run is kept.
struct ExitRequest {
  enum Kind : std::uint32_t { exit = 0, restart = 1, none = 2 };
  std::uint32_t kind = none;
  std::int32_t code = 0;
};

using CaptureSlot = Guarded<std::shared_ptr<dictation::CaptureHandle>>;

// The parts of the context. Each holds its state privately: a value behind its own ranked lock is read and
// changed through the part's methods, which take the lock themselves (a capture slot and the comparison's record
// are still reached as a Guarded, which takes the lock itself), a flag or counter through named operations.
// Names follow the context's parts.

// A flag set and cleared with atomic exchanges and read with plain loads.
class ContextFlag {
 public:
  bool is_set() const { return value_.load(); }
  void set(bool on) { value_.store(on); }
  bool exchange(bool on) { return value_.exchange(on); }
  // From false to true: true for the one caller that changed it.
  bool claim() {
    bool expected = false;
    return value_.compare_exchange_strong(expected, true);
  }

 private:
  std::atomic<bool> value_{false};
};

// A generation: raised, compared, never lowered (tests set one outright).
class ContextGeneration {
 public:
  std::uint64_t current() const { return value_.load(); }
  // Raises the generation by one and answers the new value.
  std::uint64_t advance() { return value_.fetch_add(1) + 1; }
  void set(std::uint64_t value) { value_.store(value); }
  std::uint64_t exchange(std::uint64_t value) { return value_.exchange(value); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The coordinated exit: the lock every control step takes first, the exit's flags and its one request.
class ExitState {
 public:
  // Taken first by every control step that must see one consistent picture of the session, the active recording,
  // the generations and these flags; held across the whole decision and its effects.
  RankedMutex& exit_flags_lock() { return exit_flags_lock_; }

  bool exit_in_progress() const { return exit_in_progress_.is_set(); }
  bool exit_cleanup_requested() const { return exit_cleanup_requested_.is_set(); }
  bool exit_dispatched() const { return exit_dispatched_.is_set(); }
  bool exit_forced() const { return exit_forced_.is_set(); }
  // The exit began and waits for the captures' clean-up; both stay set for the rest of the run.
  void begin_exit() {
    exit_in_progress_.set(true);
    exit_cleanup_requested_.set(true);
  }
  // The exit or restart is asked of the main thread at most once a run: true for the one caller that may.
  bool claim_exit_dispatch() { return exit_dispatched_.claim(); }
  void mark_exit_forced() { exit_forced_.set(true); }

  // The stored request (kind none before the first).
  ExitRequest exit_request() { return exit_request_.get(); }
  // Keeps `request` when none is stored yet; true when it was kept.
  bool keep_first_exit_request(ExitRequest request) {
    auto stored = exit_request_.lock();
    if (stored->kind != ExitRequest::none) return false;
    *stored = request;
    return true;
  }
  // Puts the request back to none, so a later request starts over.
  void withdraw_exit_request() { exit_request_.lock()->kind = ExitRequest::none; }

  // Test set-up of a run's exit picture.
  void set_exit_in_progress(bool on) { exit_in_progress_.set(on); }
  void set_exit_cleanup_requested(bool on) { exit_cleanup_requested_.set(on); }
  void set_exit_dispatched(bool on) { exit_dispatched_.set(on); }

 private:
  RankedMutex exit_flags_lock_{rank::exit_flags_lock, "exit_flags_lock"};
  ContextFlag exit_in_progress_;
  ContextFlag exit_cleanup_requested_;
  ContextFlag exit_dispatched_;
  ContextFlag exit_forced_;
  Guarded<ExitRequest> exit_request_{rank::leaf, "exit_request"};
};

// The running dictation: its capture and the guard of its stop, the pipeline's cancel, the active recording with
// its stream and insertion target, the session generation and the flags of its start, stop and delivery.
class DictationSlot {
 public:
  CaptureSlot& dictation_capture() { return dictation_capture_; }
  // The guard of the running dictation's capture stop: it discards the capture's files unless they were committed.
  std::shared_ptr<dictation::CaptureDiscardGuard> capture_stop() { return capture_stop_.get(); }
  void set_capture_stop(std::shared_ptr<dictation::CaptureDiscardGuard> guard) {
    *capture_stop_.lock() = std::move(guard);
  }
  // Empties the slot and answers the guard, for the caller to drop after the hold.
  std::shared_ptr<dictation::CaptureDiscardGuard> take_capture_stop() { return std::move(*capture_stop_.lock()); }
  // Runs `fn(guard)` in the slot's hold, when a guard is held.
  template <class Fn>
  void with_capture_stop(Fn&& fn) {
    auto stop = capture_stop_.lock();
    if (*stop) std::forward<Fn>(fn)(std::as_const(*stop));
  }

  // The coming or running pipeline's cancel flag; replacing or dropping it ends the pipeline's waits.
  // A new flag for a pipeline that is about to start (nobody listens yet); the one it replaces is dropped.
  void arm_pipeline_cancel() {
    std::optional<platform::CancelOwner> previous =
        std::exchange(*pipeline_cancel_.lock(), std::optional<platform::CancelOwner>(std::in_place));
    previous.reset();
  }
  void set_pipeline_cancel(platform::CancelOwner owner) { *pipeline_cancel_.lock() = std::move(owner); }
  // Drops the flag after the hold: a pipeline that no longer listens for the cancel observes it.
  void drop_pipeline_cancel() {
    std::optional<platform::CancelOwner> signal = std::exchange(*pipeline_cancel_.lock(), std::nullopt);
    signal.reset();
  }
  void cancel_pipeline() {
    auto owner = pipeline_cancel_.lock();
    if (*owner) (*owner)->cancel();
  }
  // A copy of the flag for a waiter, none when no pipeline has one.
  std::optional<platform::CancelSignal> pipeline_signal() {
    auto owner = pipeline_cancel_.lock();
    if (!*owner) return std::nullopt;
    return (*owner)->signal();
  }
  bool pipeline_cancel_armed() { return pipeline_cancel_.lock()->has_value(); }
  // The running dictation's recording, from its start until its delivery, cancel or failure.
  std::optional<RecordingId> active_recording_id() { return active_recording_id_.get(); }
  void set_active_recording_id(std::optional<RecordingId> id) { *active_recording_id_.lock() = std::move(id); }
  std::optional<RecordingId> take_active_recording_id() {
    return std::exchange(*active_recording_id_.lock(), std::nullopt);
  }
  bool is_active_recording(const RecordingId& id) {
    auto active = active_recording_id_.lock();
    return active->has_value() && **active == id;
  }
  // Forgets `id` when it is the active recording, in one hold.
  void end_active_recording(const RecordingId& id) {
    auto active = active_recording_id_.lock();
    if (*active == id) active->reset();
  }
  // Answers `fn(id)` (none when no recording is active) with the active recording held, so it cannot change
  // while `fn` acts on it.
  template <class Fn>
  decltype(auto) with_active_recording_id(Fn&& fn) {
    auto active = active_recording_id_.lock();
    return std::forward<Fn>(fn)(std::as_const(*active));
  }
  // The running dictation's audio work done while it records, until its pipeline takes it.
  std::shared_ptr<StreamedDictation> dictation_stream() { return dictation_stream_.get(); }
  // Puts `stream` in the slot and answers the one it replaces.
  std::shared_ptr<StreamedDictation> exchange_dictation_stream(std::shared_ptr<StreamedDictation> stream) {
    return std::exchange(*dictation_stream_.lock(), std::move(stream));
  }
  // Empties the slot and answers its stream when `matches(stream)` holds, in one hold; none otherwise.
  template <class Matches>
  std::shared_ptr<StreamedDictation> take_dictation_stream_if(Matches&& matches) {
    auto slot = dictation_stream_.lock();
    if (!*slot || !std::forward<Matches>(matches)(**slot)) return nullptr;
    return std::exchange(*slot, nullptr);
  }
  // The window chosen to receive the running dictation's text.
  std::optional<InsertionTarget> insertion_target() { return insertion_target_.get(); }
  void set_insertion_target(std::optional<InsertionTarget> target) { *insertion_target_.lock() = std::move(target); }
  // Empties the slot and answers its target, whose window mark the caller clears.
  std::optional<InsertionTarget> take_insertion_target() {
    return std::exchange(*insertion_target_.lock(), std::nullopt);
  }
  // The target's window, never waiting: none while anyone holds the slot; 0 when no target is chosen.
  std::optional<platform::Hwnd> try_insertion_window() {
    auto target = insertion_target_.try_lock();
    if (!target) return std::nullopt;
    return **target ? (**target)->window : 0;
  }
  // The explicit stop's choice, in one hold: a `found` target replaces the one chosen at the start, whose mark
  // `clear_mark(window, marker)` clears when it is another window or marker. Answers both targets.
  struct TargetChoice {
    std::optional<InsertionTarget> at_start;
    std::optional<InsertionTarget> selected;
  };
  template <class ClearMark>
  TargetChoice choose_insertion_target(const std::optional<InsertionTarget>& found, ClearMark&& clear_mark) {
    auto held = insertion_target_.lock();
    TargetChoice choice{*held, std::nullopt};
    if (found) {
      if (*held && ((*held)->window != found->window || (*held)->marker != found->marker)) {
        std::forward<ClearMark>(clear_mark)((*held)->window, (*held)->marker);
      }
      *held = found;
    }
    choice.selected = *held;
    return choice;
  }
  RankedMutex& insertion_target_mutex() { return insertion_target_.mutex(); }

  std::uint64_t session_generation() const { return session_generation_.current(); }
  std::uint64_t advance_session_generation() { return session_generation_.advance(); }
  void set_session_generation(std::uint64_t value) { session_generation_.set(value); }
  // The generation of a dictation that its capture's length limit stopped, and the instant of the cut, until the
  // user's next press of the toggle: a press soon after the cut answers the stop the user did not see coming and
  // starts nothing. Generation 0: none. The instant is stored before the generation.
  void set_limit_stop(std::uint64_t generation, platform::Instant at) {
    limit_stop_at_.store(at);
    limit_stop_generation_.set(generation);
  }
  struct LimitStop {
    std::uint64_t generation = 0;
    platform::Instant at{};
  };
  LimitStop take_limit_stop() {
    const std::uint64_t generation = limit_stop_generation_.exchange(0);
    return {generation, limit_stop_at_.load()};
  }

  bool start_cancelled() const { return start_cancelled_.is_set(); }
  void set_start_cancelled(bool on) { start_cancelled_.set(on); }
  bool exchange_start_cancelled(bool on) { return start_cancelled_.exchange(on); }
  bool capture_starting() const { return capture_starting_.is_set(); }
  void set_capture_starting(bool on) { capture_starting_.set(on); }
  bool exchange_capture_starting(bool on) { return capture_starting_.exchange(on); }
  bool capture_stopping() const { return capture_stopping_.is_set(); }
  void set_capture_stopping(bool on) { capture_stopping_.set(on); }
  bool exchange_capture_stopping(bool on) { return capture_stopping_.exchange(on); }
  bool delivery_running() const { return delivery_running_.is_set(); }
  void set_delivery_running(bool on) { delivery_running_.set(on); }

 private:
  CaptureSlot dictation_capture_{rank::capture_slot, "dictation_capture"};
  Guarded<std::shared_ptr<dictation::CaptureDiscardGuard>> capture_stop_{rank::capture_stop, "capture_stop"};
  Guarded<std::optional<platform::CancelOwner>> pipeline_cancel_{rank::capture_stop, "pipeline_cancel"};
  Guarded<std::optional<RecordingId>> active_recording_id_{rank::active_recording_id, "active_recording_id"};
  Guarded<std::shared_ptr<StreamedDictation>> dictation_stream_{rank::leaf, "dictation_stream"};
  Guarded<std::optional<InsertionTarget>> insertion_target_{rank::insertion_target, "insertion_target"};
  ContextGeneration session_generation_;
  ContextGeneration limit_stop_generation_;
  std::atomic<platform::Instant> limit_stop_at_{};
  ContextFlag start_cancelled_;
  ContextFlag capture_starting_;
  ContextFlag capture_stopping_;
  ContextFlag delivery_running_;
};

// The other users of the microphone: the input meter and the filter sample with its previews, the pending capture
// starts of every capture, and the audio files a preview or comparison is writing or reading.
class AuxCaptures {
 public:
  CaptureSlot& meter_capture() { return meter_capture_; }
  // Which page started the input meter (none: no page, or the meter stopped).
  std::optional<std::string> meter_owner() { return meter_owner_.get(); }
  bool meter_owned_by(const std::string& owner) {
    auto current = meter_owner_.lock();
    return *current && **current == owner;
  }
  void set_meter_owner(std::string owner) { *meter_owner_.lock() = std::move(owner); }
  void clear_meter_owner() { *meter_owner_.lock() = std::nullopt; }
  std::uint64_t meter_generation() const { return meter_generation_.current(); }
  std::uint64_t advance_meter_generation() { return meter_generation_.advance(); }
  void set_meter_generation(std::uint64_t value) { meter_generation_.set(value); }
  // Set while the input meter's capture is being taken over or stopped; one flag for the meter's stop request
  // and its busy mark.
  bool meter_transition() const { return meter_transition_->load(); }
  void set_meter_transition(bool on) { meter_transition_->store(on); }
  // The same flag for a worker that outlives its caller.
  std::shared_ptr<std::atomic<bool>> shared_meter_transition() const { return meter_transition_; }

  CaptureSlot& filter_sample_capture() { return filter_sample_capture_; }
  std::uint64_t filter_sample_generation() const { return filter_sample_generation_.current(); }
  std::uint64_t advance_filter_sample_generation() { return filter_sample_generation_.advance(); }
  void set_filter_sample_generation(std::uint64_t value) { filter_sample_generation_.set(value); }
  bool filter_sample_running() const { return filter_sample_running_.is_set(); }
  void set_filter_sample_running(bool on) { filter_sample_running_.set(on); }
  bool exchange_filter_sample_running(bool on) { return filter_sample_running_.exchange(on); }

  // The generation of the newest filter preview render.
  std::uint64_t preview_generation() { return filter_previews_.lock()->preview_generation; }
  // Raises the preview generation (after its highest value, to 1) and answers it: a render of an older one is
  // dropped when it arrives.
  std::uint64_t advance_preview_generation() {
    auto previews = filter_previews_.lock();
    previews->preview_generation = next_preview_generation(previews->preview_generation);
    return previews->preview_generation;
  }
  void set_preview_generation(std::uint64_t value) { filter_previews_.lock()->preview_generation = value; }
  // Registers `preview`, rendered for `generation`, when that is still the newest and `proceed()` holds, all in one
  // hold: the dead entries are dropped (the others keep their order), the preview is listed and made current.
  // Answers the previous current preview, which the caller releases after all its locks, or none when refused.
  template <class Proceed>
  std::optional<std::shared_ptr<history::GeneratedFilterPreview>> register_filter_preview_if(
      std::uint64_t generation, std::shared_ptr<history::GeneratedFilterPreview> preview, Proceed&& proceed) {
    auto previews = filter_previews_.lock();
    if (previews->preview_generation != generation || !std::forward<Proceed>(proceed)()) return std::nullopt;
    std::erase_if(previews->live_previews, [](const auto& weak) { return weak.expired(); });
    previews->live_previews.push_back(preview);
    return std::exchange(previews->current_preview, std::move(preview));
  }
  // The files of the previews still in use (the dead entries are dropped).
  std::vector<std::string> live_preview_names() {
    std::vector<std::string> names;
    auto previews = filter_previews_.lock();
    std::erase_if(previews->live_previews, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : previews->live_previews) {
      if (auto live = weak.lock()) {
        for (auto& name : live->names()) names.push_back(std::move(name));
      }
    }
    return names;
  }
  // Raises the preview generation and drops the current preview; `remove` runs in the same hold, so no render
  // registers while the preview files go.
  template <class Remove>
  void retire_filter_previews(Remove&& remove) {
    auto previews = filter_previews_.lock();
    previews->preview_generation = next_preview_generation(previews->preview_generation);
    previews->current_preview.reset();
    std::forward<Remove>(remove)();
  }

  // Pending native capture starts; while one is, a new dictation is refused and the exit waits.
  std::uint64_t capture_start_reservations() const { return capture_start_reservations_.load(); }
  void reserve_capture_start() { capture_start_reservations_.fetch_add(1); }
  // Gives one unit back by compare-and-swap, never below zero: false (and nothing changed) when none was held.
  bool release_capture_start() {
    std::uint64_t n = capture_start_reservations_.load();
    while (n > 0) {
      if (capture_start_reservations_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void set_capture_start_reservations(std::uint64_t count) { capture_start_reservations_.store(count); }

  // The audio files a preview or comparison is writing or reading, by name.
  std::set<std::string> audio_files_in_use() { return audio_files_in_use_.get(); }
  bool audio_files_busy() { return !audio_files_in_use_.lock()->empty(); }
  bool audio_file_in_use_with_prefix(std::string_view prefix) {
    auto in_use = audio_files_in_use_.lock();
    return std::any_of(in_use->begin(), in_use->end(),
                       [&](const std::string& name) { return name.starts_with(prefix); });
  }
  // Marks every name of `names` in use, or none when one of them already is: true when marked.
  bool reserve_audio_files(const std::vector<std::string>& names) {
    auto in_use = audio_files_in_use_.lock();
    for (const auto& name : names) {
      if (in_use->contains(name)) return false;
    }
    in_use->insert(names.begin(), names.end());
    return true;
  }
  void release_audio_files(const std::vector<std::string>& names) {
    auto in_use = audio_files_in_use_.lock();
    for (const auto& name : names) in_use->erase(name);
  }
  // Forgets every name (a test's set-up).
  void clear_audio_files_in_use() { audio_files_in_use_.lock()->clear(); }

 private:
  static std::uint64_t next_preview_generation(std::uint64_t g) { return g == ~std::uint64_t{0} ? 1 : g + 1; }

  CaptureSlot meter_capture_{rank::capture_slot, "meter_capture"};
  Guarded<std::optional<std::string>> meter_owner_{rank::leaf, "meter_owner"};
  ContextGeneration meter_generation_;
  // Shared, so a worker can keep it.
  std::shared_ptr<std::atomic<bool>> meter_transition_ = std::make_shared<std::atomic<bool>>(false);
  CaptureSlot filter_sample_capture_{rank::capture_slot, "filter_sample_capture"};
  ContextGeneration filter_sample_generation_;
  ContextFlag filter_sample_running_;
  Guarded<FilterPreviewRegistry> filter_previews_{rank::leaf, "filter_previews"};
  std::atomic<std::uint64_t> capture_start_reservations_{0};
  Guarded<std::set<std::string>> audio_files_in_use_{rank::audio_files_in_use, "audio_files_in_use"};
};

// The model comparison: its published state, its clip capture, its cancel and its busy flag.
class ComparisonState {
 public:
  explicit ComparisonState(std::uint64_t clip_counter)
      : compare_(rank::compare, "compare", CompareState{.nonce = clip_counter}) {}

  // The whole record, for a run's or a clip's step that reads and changes several members in one hold.
  Guarded<CompareState>& compare() { return compare_; }
  // The current clip's number, and whether a clip records.
  std::uint64_t compare_nonce() { return compare_.lock()->nonce; }
  bool compare_recording() { return compare_.lock()->recording; }
  // True while the state still waits for clip `nonce`.
  bool awaits_compare_clip(std::uint64_t nonce) {
    auto compare = compare_.lock();
    return compare->nonce == nonce && compare->recording;
  }
  // Clip `nonce` begins: it records, and the previous clip's results and files are forgotten.
  void begin_compare_clip(std::uint64_t nonce) {
    auto compare = compare_.lock();
    compare->nonce = nonce;
    compare->recording = true;
    compare->slots.clear();
    compare->listen_path.reset();
    compare->stt_path.reset();
    compare->run_id.reset();
  }
  // Marks the current clip recording until its capture has ended; answers its number.
  std::uint64_t hold_compare_recording() {
    auto compare = compare_.lock();
    compare->recording = true;
    return compare->nonce;
  }
  void stop_compare_recording() { compare_.lock()->recording = false; }
  // Stops the recording mark only while `nonce` is still the current clip.
  void stop_compare_recording_of(std::uint64_t nonce) {
    auto compare = compare_.lock();
    if (compare->nonce == nonce) compare->recording = false;
  }
  CaptureSlot& compare_capture() { return compare_capture_; }
  // The running comparison's cancel signal: installed when a run is admitted and taken back when it ends.
  void install_compare_cancel(platform::CancelSignal signal) { *compare_cancel_.lock() = std::move(signal); }
  std::optional<platform::CancelSignal> take_compare_cancel() {
    return std::exchange(*compare_cancel_.lock(), std::nullopt);
  }
  bool compare_cancel_installed() { return compare_cancel_.lock()->has_value(); }
  // Cancels the running comparison, if one is.
  void cancel_compare_run() {
    auto cancel = compare_cancel_.lock();
    if (*cancel) (*cancel)->cancel();
  }
  // A comparison is transcribing or removing its clips.
  bool compare_busy() const { return compare_busy_.is_set(); }
  void set_compare_busy(bool on) { compare_busy_.set(on); }
  bool exchange_compare_busy(bool on) { return compare_busy_.exchange(on); }

 private:
  Guarded<CompareState> compare_;
  CaptureSlot compare_capture_{rank::capture_slot, "compare_capture"};
  Guarded<std::optional<platform::CancelSignal>> compare_cancel_{rank::audio_files_in_use, "compare_cancel"};
  ContextFlag compare_busy_;
};

// The global shortcut: what is registered, the action waiting for the main thread, and the settings page's
// capture of a new shortcut with its generation. The capture lock is taken before the pending action's.
class ShortcutState {
 public:
  // A copy of the registration last applied (none before the first, or after a failed one).
  std::shared_ptr<RegisteredShortcut> registered_shortcut() { return registered_shortcut_.get(); }
  // Forgets it, so the next sync registers afresh (a test's set-up).
  void forget_registered_shortcut() { registered_shortcut_.lock()->reset(); }
  // Brings the registration with the system in line, all in one hold of the record: `want()` names the
  // registration wanted now; when it is the one last applied nothing happens, otherwise the record is dropped,
  // `apply(wanted)` registers it and, when that succeeds, it becomes the record.
  template <class Want, class Apply>
  Result<void> bring_registration_in_line(Want&& want, Apply&& apply) {
    auto record = registered_shortcut_.lock();
    const RegisteredShortcut wanted = std::forward<Want>(want)();
    if (*record && **record == wanted) return {};
    record->reset();
    Result<void> applied = std::forward<Apply>(apply)(wanted);
    if (applied) *record = std::make_shared<RegisteredShortcut>(wanted);
    return applied;
  }

  // Whether the settings page captures a new shortcut, and the generation, read in one hold.
  struct Capture {
    bool capturing = false;
    std::uint64_t generation = 0;
  };
  Capture hotkey_capture() {
    auto capture = hotkey_capture_.lock();
    return Capture{*capture, shortcut_generation_.current()};
  }
  bool hotkey_capturing() { return *hotkey_capture_.lock(); }
  // Switching the capture on raises the generation (once, from off) and drops a pending action.
  void set_hotkey_capture(bool capturing) {
    auto capture = hotkey_capture_.lock();
    if (capturing) {
      if (!*capture) shortcut_generation_.advance();
      *capture = true;
      *pending_shortcut_action_.lock() = std::nullopt;
    } else {
      *capture = false;
    }
  }
  std::uint64_t shortcut_generation() const { return shortcut_generation_.current(); }

  // Leaves `action` of `generation` for the main thread: refused (false) while the capture runs or the generation
  // moved on. A cancel replaces a pending toggle; a toggle keeps a pending cancel of its generation.
  bool request_shortcut_action(std::uint64_t generation, ShortcutAction action) {
    auto capture = hotkey_capture_.lock();
    if (*capture || shortcut_generation_.current() != generation) return false;
    auto pending = pending_shortcut_action_.lock();
    ShortcutAction keep = ShortcutAction::toggle;
    if (*pending && (*pending)->generation == generation) keep = (*pending)->action;
    *pending = PendingShortcutAction{generation, action == ShortcutAction::cancel ? ShortcutAction::cancel : keep};
    return true;
  }
  // Empties the slot; answers the action only while no capture runs and its generation is still current.
  std::optional<PendingShortcutAction> take_pending_shortcut_action() {
    auto capture = hotkey_capture_.lock();
    std::optional<PendingShortcutAction> taken = std::exchange(*pending_shortcut_action_.lock(), std::nullopt);
    if (!taken || *capture || taken->generation != shortcut_generation_.current()) return std::nullopt;
    return taken;
  }
  // A copy of the waiting action.
  std::optional<PendingShortcutAction> pending_shortcut_action() { return pending_shortcut_action_.get(); }
  // The current generation, when no capture runs, `generation` is it and `cancellable()` holds, all decided in
  // one hold of the capture lock.
  template <class Check>
  std::optional<std::uint64_t> current_generation_if(std::int64_t generation, Check&& cancellable) {
    auto capture = hotkey_capture_.lock();
    const std::uint64_t current = shortcut_generation_.current();
    if (*capture || generation < 0 || current != static_cast<std::uint64_t>(generation)) return std::nullopt;
    if (!std::forward<Check>(cancellable)()) return std::nullopt;
    return current;
  }

 private:
  ContextGeneration shortcut_generation_;
  Guarded<std::shared_ptr<RegisteredShortcut>> registered_shortcut_{rank::shortcut_registration, "registered_shortcut"};
  Guarded<std::optional<PendingShortcutAction>> pending_shortcut_action_{rank::pending_shortcut_action,
                                                                         "pending_shortcut_action"};
  Guarded<bool> hotkey_capture_{rank::hotkey_capture, "hotkey_capture", false};
};

// The overlay: the counters behind its snapshot, its window's timing marks and the native HUD.
class OverlayState {
 public:
  // A copy of the counters.
  OverlayCounters overlay() { return overlay_.get(); }
  // The same, never waiting: none while anyone holds the counters.
  std::optional<OverlayCounters> try_overlay() {
    auto counters = overlay_.try_lock();
    if (!counters) return std::nullopt;
    return **counters;
  }
  // A new dictation shows the overlay: its generation, a new epoch and revision, visible, no limit reached.
  void show_overlay(std::uint64_t generation) {
    auto counters = overlay_.lock();
    counters->generation = generation;
    counters->epoch = saturating_increment(counters->epoch);
    counters->revision = saturating_increment(counters->revision);
    counters->visible = true;
    counters->limit_reached = false;
  }
  // The overlay is hidden: a new epoch and revision, not visible.
  void hide_overlay() {
    auto counters = overlay_.lock();
    counters->epoch = saturating_increment(counters->epoch);
    counters->revision = saturating_increment(counters->revision);
    counters->visible = false;
  }
  // Raised after every published session change.
  void raise_overlay_revision() {
    auto counters = overlay_.lock();
    counters->revision = saturating_increment(counters->revision);
  }
  // Whether the capture's length limit stopped the dictation; a change raises the revision.
  void set_limit_reached(bool reached) {
    auto counters = overlay_.lock();
    if (counters->limit_reached == reached) return;
    counters->limit_reached = reached;
    counters->revision = saturating_increment(counters->revision);
  }
  // Replaces the counters outright, or changes them in one hold (a test's set-up).
  void set_overlay(OverlayCounters counters) { *overlay_.lock() = counters; }
  template <class Change>
  void change_overlay(Change&& change) {
    std::forward<Change>(change)(*overlay_.lock());
  }
  RankedMutex& overlay_mutex() { return overlay_.mutex(); }

  // A copy of the timing marks.
  OverlayTimeline overlay_timeline_marks() { return overlay_timeline_marks_.get(); }
  // A dictation starts at `start`: the later marks are forgotten.
  void start_overlay_timeline(platform::Instant start) { *overlay_timeline_marks_.lock() = OverlayTimeline{start}; }
  // The hidden overlay has no running timeline.
  void clear_overlay_timeline_start() { overlay_timeline_marks_.lock()->start.reset(); }
  // Each later mark keeps its first time.
  void mark_window_created(platform::Instant at) { mark_once(&OverlayTimeline::window_created, at); }
  void mark_page_mounted(platform::Instant at) { mark_once(&OverlayTimeline::page_mounted, at); }
  void mark_first_frame(platform::Instant at) { mark_once(&OverlayTimeline::first_frame, at); }

  // The native HUD, while it runs as the overlay. `stop(hud)` ends a HUD the slot gives up, still in the slot's
  // hold, so no reader finds a HUD that is being stopped.
  std::shared_ptr<NativeHudHandle> native_hud() { return native_hud_.get(); }
  template <class Stop>
  void replace_native_hud(std::shared_ptr<NativeHudHandle> hud, Stop&& stop) {
    auto slot = native_hud_.lock();
    if (auto old = std::exchange(*slot, std::move(hud))) std::forward<Stop>(stop)(*old);
  }
  // Keeps the HUD while `alive(hud)` holds; otherwise gives it up (stopped) and answers false.
  template <class Alive, class Stop>
  bool keep_native_hud_if(Alive&& alive, Stop&& stop) {
    auto slot = native_hud_.lock();
    if (*slot && std::forward<Alive>(alive)(**slot)) return true;
    if (auto old = std::exchange(*slot, nullptr)) std::forward<Stop>(stop)(*old);
    return false;
  }
  // Answers `read(hud)` (hud null when none runs) in one hold of the slot.
  template <class Read>
  decltype(auto) read_native_hud(Read&& read) {
    auto slot = native_hud_.lock();
    return std::forward<Read>(read)(std::as_const(*slot));
  }
  // Puts `hud` in the slot outright, dropping any other without stopping it (a test's set-up).
  void set_native_hud(std::shared_ptr<NativeHudHandle> hud) { *native_hud_.lock() = std::move(hud); }

 private:
  static std::uint64_t saturating_increment(std::uint64_t value) {
    return value == ~std::uint64_t{0} ? value : value + 1;
  }
  void mark_once(std::optional<platform::Instant> OverlayTimeline::*mark, platform::Instant at) {
    auto marks = overlay_timeline_marks_.lock();
    if (!((*marks).*mark)) (*marks).*mark = at;
  }

  Guarded<OverlayCounters> overlay_{rank::overlay, "overlay"};
  Guarded<OverlayTimeline> overlay_timeline_marks_{rank::leaf, "overlay_timeline_marks"};
  Guarded<std::shared_ptr<NativeHudHandle>> native_hud_{rank::leaf, "native_hud"};
};

// A set of recording ids behind its own lock.
class RecordingIdSet {
 public:
  RecordingIdSet(int rank, const char* name) : ids_(rank, name) {}
  // Adds `id`: true when it was not in the set.
  bool claim(const RecordingId& id) { return ids_.lock()->insert(id).second; }
  void release(const RecordingId& id) { ids_.lock()->erase(id); }
  bool contains(const RecordingId& id) { return ids_.lock()->contains(id); }
  bool empty() { return ids_.lock()->empty(); }
  // A copy of the ids.
  std::set<RecordingId> ids() { return ids_.get(); }

 private:
  Guarded<std::set<RecordingId>> ids_;
};

// The work on recordings that runs beside the dictation: the running transcriptions, the retries and
// reprocessings of stored recordings, the cancelled recordings' clean-up retries and the usage records that wait
// to be stored again. Where both are held, the usage queue's lock is taken before the running transcriptions'.
class RecordingWork {
 public:
  // The recordings being transcribed: one transcription per id at a time.
  bool claim_transcription(const RecordingId& id) { return running_transcriptions_.lock()->insert(id).second; }
  void release_transcription(const RecordingId& id) { running_transcriptions_.lock()->erase(id); }
  bool is_transcribing(const RecordingId& id) { return running_transcriptions_.lock()->contains(id); }
  bool transcriptions_running() { return !running_transcriptions_.lock()->empty(); }
  std::size_t running_transcription_count() { return running_transcriptions_.lock()->size(); }
  // A copy of the ids being transcribed.
  std::set<RecordingId> transcribing_ids() { return running_transcriptions_.get(); }
  // Forgets every running transcription (a test's set-up).
  void clear_running_transcriptions() { running_transcriptions_.lock()->clear(); }

  // How many usage records wait to be stored again and how many transcriptions run, read in one hold of both.
  struct UsageLoad {
    std::size_t queued = 0;
    std::size_t running = 0;
  };
  UsageLoad usage_load() {
    auto queue = usage_recovery_queue_.lock();
    auto running = running_transcriptions_.lock();
    return UsageLoad{queue->size(), running->size()};
  }
  enum class TranscriptionClaim : std::uint8_t { claimed, refused, already_running };
  // Claims `id` for a transcription when `admit(load)` allows it, all decided in one hold of the usage queue and
  // the running transcriptions.
  template <class Admit>
  TranscriptionClaim claim_transcription_if(const RecordingId& id, Admit&& admit) {
    auto queue = usage_recovery_queue_.lock();
    auto running = running_transcriptions_.lock();
    if (!std::forward<Admit>(admit)(UsageLoad{queue->size(), running->size()})) return TranscriptionClaim::refused;
    if (!running->emplace(id).second) return TranscriptionClaim::already_running;
    return TranscriptionClaim::claimed;
  }

  // The retries and reprocessings of stored recordings, each with its cancel signal.
  void register_history_retry(const RecordingId& id, platform::CancelSignal signal) {
    history_retries_.lock()->insert_or_assign(id, std::move(signal));
  }
  // Dropping the entry drops the registry's copy of the signal.
  void end_history_retry(const RecordingId& id) { history_retries_.lock()->erase(id); }
  void cancel_history_retry(const RecordingId& id) {
    auto retries = history_retries_.lock();
    if (auto found = retries->find(id); found != retries->end()) found->second.cancel();
  }
  void cancel_all_history_retries() {
    auto retries = history_retries_.lock();
    for (auto& [id, signal] : *retries) signal.cancel();
  }
  bool history_retries_empty() { return history_retries_.lock()->empty(); }
  // Runs `step` with the retries held, so no retry's cancel lands while it runs; answers what `step` answers.
  template <class Step>
  decltype(auto) hold_history_retry_cancels(Step&& step) {
    auto retries = history_retries_.lock();
    return std::forward<Step>(step)();
  }

  // The cancelled recordings whose clean-up retry runs. Shared, so a retry thread keeps its own handle.
  const std::shared_ptr<RecordingIdSet>& cleanup_retry_ids() const { return cleanup_retry_ids_; }

  // Appends a record whose storing failed while the queue holds fewer than its capacity; false (nothing kept)
  // when it is full.
  bool queue_usage(UsageRecoveryEntry entry) {
    auto queue = usage_recovery_queue_.lock();
    if (queue->size() >= usage_recovery_capacity) return false;
    queue->push_back(std::move(entry));
    return true;
  }
  enum class CompareUsageQueued : std::uint8_t { merged, queued, full };
  // Keeps a comparison request's usage whose storing failed: one entry per attempt of a run's generation, so an
  // entry queued for the attempt already only takes the record's cost when it had none, under a new recovery id
  // (`new_id()`); otherwise a new entry while the queue holds fewer than its capacity.
  template <class NewId>
  CompareUsageQueued queue_compare_usage(history::CompareUsageRecord record, const std::string& generation,
                                         NewId&& new_id) {
    auto queue = usage_recovery_queue_.lock();
    for (auto& entry : *queue) {
      if (!entry.compare || entry.compare->compare_generation != generation ||
          entry.compare->record.attempt_id != record.attempt_id) {
        continue;
      }
      if (!entry.compare->record.cost_usd && record.cost_usd) {
        entry.compare->record.cost_usd = record.cost_usd;
        entry.compare->recovery_id = new_id();
      }
      return CompareUsageQueued::merged;
    }
    if (queue->size() >= usage_recovery_capacity) return CompareUsageQueued::full;
    UsageRecoveryEntry entry;
    entry.compare = CompareUsageEntry{std::move(record), new_id(), generation};
    queue->push_back(std::move(entry));
    return CompareUsageQueued::queued;
  }
  // A copy of the oldest entry, for a drain that writes it without holding the queue.
  std::optional<UsageRecoveryEntry> oldest_queued_usage() {
    auto queue = usage_recovery_queue_.lock();
    if (queue->empty()) return std::nullopt;
    return queue->front();
  }
  // Removes every entry with `key` (usage_recovery_key); the others keep their order.
  void remove_queued_usage(const std::string& key) {
    auto queue = usage_recovery_queue_.lock();
    std::erase_if(*queue, [&](const UsageRecoveryEntry& e) { return usage_recovery_key(e) == key; });
  }
  bool usage_recovery_empty() { return usage_recovery_queue_.lock()->empty(); }
  std::size_t queued_usage_count() { return usage_recovery_queue_.lock()->size(); }
  // A copy of the queue, oldest first.
  std::deque<UsageRecoveryEntry> queued_usage() { return usage_recovery_queue_.get(); }
  // The recordings the queued dictation entries name.
  std::set<std::string> queued_usage_recording_ids() {
    std::set<std::string> ids;
    auto queue = usage_recovery_queue_.lock();
    for (const auto& entry : *queue) {
      if (!entry.attempt.recording_id.empty()) ids.insert(entry.attempt.recording_id);
    }
    return ids;
  }
  // Whether a comparison entry with `recording_key` (a run's "compare:<run id>") waits.
  bool compare_usage_queued_for(const std::string& recording_key) {
    auto queue = usage_recovery_queue_.lock();
    return std::any_of(queue->begin(), queue->end(), [&](const UsageRecoveryEntry& entry) {
      return entry.compare && entry.compare->record.recording_id == recording_key;
    });
  }
  // Empties the queue, or appends past its capacity (a test's set-up).
  void clear_queued_usage() { usage_recovery_queue_.lock()->clear(); }
  void append_queued_usage(UsageRecoveryEntry entry) { usage_recovery_queue_.lock()->push_back(std::move(entry)); }

 private:
  Guarded<std::set<RecordingId>> running_transcriptions_{rank::running_transcriptions, "running_transcriptions"};
  Guarded<std::map<RecordingId, platform::CancelSignal>> history_retries_{rank::history_retries, "history_retries"};
  std::shared_ptr<RecordingIdSet> cleanup_retry_ids_ =
      std::make_shared<RecordingIdSet>(rank::leaf, "cleanup_retry_ids");
  Guarded<std::deque<UsageRecoveryEntry>> usage_recovery_queue_{rank::usage_recovery_queue, "usage_recovery_queue"};
};

// The update run: one at a time, and whether it installs.
class UpdateState {
 public:
  // Claims the one update run: false (nothing changed) while another runs.
  bool claim_update_run() {
    auto running = update_running_.lock();
    if (*running) return false;
    *running = true;
    return true;
  }
  void end_update_run() { *update_running_.lock() = false; }
  bool update_running() { return update_running_.get(); }
  bool update_installing() const { return update_installing_.is_set(); }
  void set_update_installing(bool on) { update_installing_.set(on); }
  bool exchange_update_installing(bool on) { return update_installing_.exchange(on); }

 private:
  Guarded<bool> update_running_{rank::leaf, "update_running", false};
  ContextFlag update_installing_;
};

struct AppContextInit {
  std::filesystem::path data_dir;
  settings::AppSettings settings;
  bool settings_recovered = false;
  history::HistoryStore history;
  std::uint64_t compare_clip_counter = 0;
  // The shared client's base options and the provider bases; tests point both at a loopback stand-in.
  http::HttpClientOptions http_options = {};
  transcription::ProviderEndpoints provider_endpoints = {};
};

class AppContext {
 public:
  explicit AppContext(AppContextInit init);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The audio folder, "audio" under the data folder.
  std::filesystem::path audio_dir() const { return data_dir / "audio"; }

  // Paths and the provider bases: fixed for the run.
  const std::filesystem::path settings_path;
  const std::filesystem::path data_dir;
  const transcription::ProviderEndpoints provider_endpoints;

  // The current settings; readers copy the record under its lock.
  Guarded<settings::AppSettings>& settings() { return settings_; }
  // True while the settings had to be recovered or the retention policy waits for the user's confirmation.
  Guarded<bool>& settings_recovered() { return settings_recovered_; }
  // Held for the whole settings-update transaction; the settings lock is taken inside it.
  RankedMutex& settings_update_lock() { return settings_update_lock_; }
  // Serialises the control operations.
  RankedMutex& operation_lock() { return operation_lock_; }
  // The one session state, held only for one transition or one read.
  Guarded<SessionState>& session() { return session_; }
  // The history database connection; its lock is held around every query.
  Guarded<history::HistoryStore>& history() { return history_; }
  // The one HTTPS client of the provider requests (its own leaf lock).
  http::SharedHttpClient& http_client() { return http_client_; }

  ExitState& exit() { return exit_; }
  DictationSlot& dictation() { return dictation_; }
  AuxCaptures& aux() { return aux_; }
  ComparisonState& comparison() { return comparison_; }
  ShortcutState& shortcut() { return shortcut_; }
  OverlayState& overlay() { return overlay_; }
  RecordingWork& recordings() { return recordings_; }
  UpdateState& updates() { return updates_; }

 private:
  Guarded<settings::AppSettings> settings_;
  Guarded<bool> settings_recovered_;
  RankedMutex settings_update_lock_{rank::settings_update_lock, "settings_update_lock"};
  RankedMutex operation_lock_{rank::operation_lock, "operation_lock"};
  Guarded<SessionState> session_{rank::session, "session", state::Idle{}};
  Guarded<history::HistoryStore> history_;
  http::SharedHttpClient http_client_;
  ExitState exit_;
  DictationSlot dictation_;
  AuxCaptures aux_;
  ComparisonState comparison_;
  ShortcutState shortcut_;
  OverlayState overlay_;
  RecordingWork recordings_;
  UpdateState updates_;
};

// Applies one event under the session lock and answers the new state (a copy), or IllegalTransition with the
// state unchanged. Emits nothing: the caller publishes.
Result<SessionState> apply_session_event(AppContext& ctx, SessionEvent event);
// A copy of the state, taken under the session lock.
SessionState read_session_state(AppContext& ctx);

// Something is busy, and a dictation start answers TranscriptionInProgress: the session is active, a dictation,
// filter-sample or comparison capture is held, the comparison records, a sample, comparison, capture start or stop
// or delivery runs, the meter is in transition, a capture start is reserved, the exit began, a transcription runs,
// audio files are in use, or an update installs. Reads each part under its own lock; changes nothing.
// The checks run in a fixed order, the update installation last, so with everything else quiet the answer is that
// flag. Callers hold operation_lock around it when they act on a negative answer.
bool probe_session_activity(AppContext& ctx);
// Gives back one unit of capture_start_reservations; never below zero (an underflow is logged and changes
// nothing). Never blocks.
void release_capture_reservation(AppContext& ctx);
// The coordinated exit still waits for the captures' clean-up (a text delivery does not hold it back).
bool capture_cleanup_pending(AppContext& ctx);

}  // namespace murmia::session
