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

#include <cstdint>
#include <filesystem>

#include "app/session/aux_captures.h"
#include "app/session/comparison_state.h"
#include "app/session/context_records.h"
#include "app/session/dictation_slot.h"
#include "app/session/exit_state.h"
#include "app/session/overlay_state.h"
#include "app/session/recording_work.h"
#include "app/session/session_state.h"
#include "app/session/shortcut_state.h"
#include "app/session/update_state.h"
#include "history/history_store.h"
#include "http/http_client.h"
#include "platform/ranked_mutex.h"
#include "settings_model/app_settings.h"
#include "transcription/provider_client.h"

namespace murmia::session {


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
