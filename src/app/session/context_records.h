// What the parts of the shared context share: the places of their locks in the lock order, the records they
// hold, and the flag and generation types their counters use. The order itself is told in app_context.h.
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

// Owned by the capture room (app/capture); here the context only holds them.
namespace murmia::capture {
struct CaptureHandle;
struct CaptureDiscardGuard;
}  // namespace murmia::capture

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

// A capture's slot: the handle of the capture a dictation, the meter, the filter sample or the comparison runs,
// behind its own lock (rank capture_slot). Empty when none is held.
class CaptureSlot {
 public:
  using Handle = std::shared_ptr<capture::CaptureHandle>;

  CaptureSlot(int rank, const char* name) : handle_(rank, name) {}
  CaptureSlot(const CaptureSlot&) = delete;
  CaptureSlot& operator=(const CaptureSlot&) = delete;

  // Whether a capture is held.
  bool held() { return handle_.lock()->operator bool(); }
  // Takes the held capture out, the slot left empty; null when none was held.
  Handle take() { return std::exchange(*handle_.lock(), nullptr); }
  // Puts `handle` in the slot and answers the capture it replaced (null when none), for the caller to let go of
  // outside the hold.
  [[nodiscard]] Handle exchange(Handle handle) { return std::exchange(*handle_.lock(), std::move(handle)); }
  // Puts `handle` in the slot, an earlier one let go of (test set-up).
  void put(Handle handle) { exchange(std::move(handle)).reset(); }
  // A copy of the held handle (null when none), the capture left in the slot.
  Handle peek() { return handle_.get(); }
  // The slot's lock, for a test that holds it from another thread.
  RankedMutex& mutex() { return handle_.mutex(); }

  // Runs `read(handle)` on the held handle (null when none) in the slot's hold and answers what it answers.
  template <class Read>
  decltype(auto) read(Read&& read) {
    auto handle = handle_.lock();
    return std::forward<Read>(read)(std::as_const(*handle));
  }
  // The same without waiting: false, and `read` not run, while another holds the slot.
  template <class Read>
  bool try_read(Read&& read) {
    auto handle = handle_.try_lock();
    if (!handle) return false;
    std::forward<Read>(read)(std::as_const(**handle));
    return true;
  }
  // Takes the held capture out and runs `step(taken)` (null when none was held) before the slot's hold ends, for a
  // caller that must decide on what it took before another can see the slot empty.
  template <class Step>
  decltype(auto) take_with(Step&& step) {
    auto handle = handle_.lock();
    return std::forward<Step>(step)(std::exchange(*handle, nullptr));
  }

 private:
  Guarded<Handle> handle_;
};

// The parts of the context. Each holds its state privately: a value behind its own ranked lock is read and
// changed through the part's methods, which take the lock themselves (a capture slot through those of its
// CaptureSlot), a flag or counter through named operations.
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

}  // namespace murmia::session
