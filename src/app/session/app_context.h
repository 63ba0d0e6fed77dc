// The one shared application context: every piece of run-time state more than one thread touches, each behind
// its own lock (or an atomic for counters and flags). The context has no behaviour of its own beyond the derived
// views and the state transition below; the rooms that own an activity change its parts directly.
//
// Lock order, outer to inner (a lock is only taken while every lock held has a smaller rank; locks of one rank are
// never held together; try-locks may break the order since they never wait):
//   exit_flags_lock → operation_lock → settings_update_lock → registered_shortcut → hotkey_capture →
//   pending_shortcut_action → history_retries → active_recording_id → settings → insertion_target → session →
//   overlay → compare → a capture slot → capture_stop / pipeline_cancel → audio_files_in_use / compare_cancel →
//   usage_recovery_queue → running_transcriptions → history → the leaves.
// No lock is held across a network request, a sleep or a wait for another thread. Debug builds check the order.
#pragma once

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
#include <vector>

#include "app/session/session_state.h"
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

// Owned by the rooms that run captures, the HUD, shortcuts and delivery; here the context only holds them.
struct CaptureHandle;
struct CaptureDiscardGuard;
struct NativeHudHandle;
struct RegisteredShortcut;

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

using CaptureSlot = Guarded<std::shared_ptr<CaptureHandle>>;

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

struct AppContext {
  explicit AppContext(AppContextInit init);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The audio folder, "audio" under the data folder.
  std::filesystem::path audio_dir() const { return data_dir / "audio"; }

  // Paths and shared handles.
  const std::filesystem::path settings_path;
  const std::filesystem::path data_dir;
  // Set while the input meter's capture is being taken over or stopped; one flag for the meter's stop request and
  // its busy mark. Shared, so a worker can keep it.
  std::shared_ptr<std::atomic<bool>> meter_transition = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::set<std::string>>> cleanup_retry_ids =
      std::make_shared<Guarded<std::set<std::string>>>(rank::leaf, "cleanup_retry_ids");

  // Settings, session and the dictation.
  Guarded<settings::AppSettings> settings;
  Guarded<SessionState> session{rank::session, "session", state::Idle{}};
  CaptureSlot dictation_capture{rank::capture_slot, "dictation_capture"};
  Guarded<std::shared_ptr<CaptureDiscardGuard>> capture_stop{rank::capture_stop, "capture_stop"};
  Guarded<history::HistoryStore> history;
  Guarded<std::optional<InsertionTarget>> insertion_target{rank::insertion_target, "insertion_target"};
  Guarded<OverlayCounters> overlay{rank::overlay, "overlay"};
  Guarded<std::shared_ptr<NativeHudHandle>> native_hud{rank::leaf, "native_hud"};
  Guarded<std::set<std::string>> running_transcriptions{rank::running_transcriptions, "running_transcriptions"};
  Guarded<std::set<std::string>> audio_files_in_use{rank::audio_files_in_use, "audio_files_in_use"};
  // The one HTTPS client of the provider requests (its own leaf lock), and where those requests go.
  http::SharedHttpClient http_client;
  const transcription::ProviderEndpoints provider_endpoints;
  Guarded<OverlayTimeline> overlay_timeline_marks{rank::leaf, "overlay_timeline_marks"};
  // The coming or running pipeline's cancel flag; replacing or dropping it ends the pipeline's waits.
  Guarded<std::optional<platform::CancelOwner>> pipeline_cancel{rank::capture_stop, "pipeline_cancel"};
  Guarded<std::map<std::string, platform::CancelSignal>> history_retries{rank::history_retries, "history_retries"};
  Guarded<std::optional<std::string>> active_recording_id{rank::active_recording_id, "active_recording_id"};
  // The running dictation's audio work done while it records, until its pipeline takes it.
  Guarded<std::shared_ptr<StreamedDictation>> dictation_stream{rank::leaf, "dictation_stream"};
  std::atomic<std::uint64_t> session_generation{0};

  // Shortcuts.
  std::atomic<std::uint64_t> shortcut_generation{0};
  Guarded<std::shared_ptr<RegisteredShortcut>> registered_shortcut{rank::shortcut_registration, "registered_shortcut"};
  Guarded<std::optional<PendingShortcutAction>> pending_shortcut_action{rank::pending_shortcut_action,
                                                                        "pending_shortcut_action"};

  // Auxiliary captures and comparison.
  CaptureSlot filter_sample_capture{rank::capture_slot, "filter_sample_capture"};
  CaptureSlot compare_capture{rank::capture_slot, "compare_capture"};
  Guarded<std::optional<platform::CancelSignal>> compare_cancel{rank::audio_files_in_use, "compare_cancel"};
  Guarded<CompareState> compare;
  std::atomic<std::uint64_t> capture_start_reservations{0};
  CaptureSlot meter_capture{rank::capture_slot, "meter_capture"};
  std::atomic<std::uint64_t> meter_generation{0};
  Guarded<std::optional<std::string>> meter_owner{rank::leaf, "meter_owner"};
  std::atomic<std::uint64_t> filter_sample_generation{0};
  Guarded<FilterPreviewRegistry> filter_previews{rank::leaf, "filter_previews"};

  // Usage, exit, locks and flags.
  Guarded<std::deque<UsageRecoveryEntry>> usage_recovery_queue{rank::usage_recovery_queue, "usage_recovery_queue"};
  Guarded<ExitRequest> exit_request{rank::leaf, "exit_request"};
  Guarded<bool> hotkey_capture{rank::hotkey_capture, "hotkey_capture", false};
  Guarded<bool> settings_recovered;
  RankedMutex operation_lock{rank::operation_lock, "operation_lock"};
  RankedMutex settings_update_lock{rank::settings_update_lock, "settings_update_lock"};
  RankedMutex exit_flags_lock{rank::exit_flags_lock, "exit_flags_lock"};

  std::atomic<bool> start_cancelled{false};
  std::atomic<bool> compare_busy{false};
  std::atomic<bool> capture_starting{false};
  std::atomic<bool> capture_stopping{false};
  std::atomic<bool> exit_in_progress{false};
  std::atomic<bool> exit_cleanup_requested{false};
  std::atomic<bool> exit_dispatched{false};
  std::atomic<bool> exit_forced{false};
  std::atomic<bool> delivery_running{false};
  // Held only to test and set it at the start of an update run and to clear it at its end.
  Guarded<bool> update_running{rank::leaf, "update_running", false};
  std::atomic<bool> update_installing{false};
  std::atomic<bool> filter_sample_running{false};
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
// Gives back one unit of capture_start_reservations by compare-and-swap; never below zero (an underflow is logged
// and changes nothing). Never blocks.
void release_capture_reservation(AppContext& ctx);
// The coordinated exit still waits for the captures' clean-up (a text delivery does not hold it back).
bool capture_cleanup_pending(AppContext& ctx);

}  // namespace murmia::session
