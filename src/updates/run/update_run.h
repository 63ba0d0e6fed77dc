// One update run: asks the updater service for a newer release and, when the request says so, downloads and
// installs it. Runs never overlap (a second one answers busy at once), an installer is never started while
// dictation work is under way or usage records still wait in memory, a check that fails in a way that looks
// transient is tried again (three attempts, 400 ms and 800 ms apart), and each run ends with exactly one outcome,
// journaled with its steps.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "journal/event.h"
#include "platform/app.h"
#include "platform/clock.h"

namespace murmia::updates {

using journal::UpdateOutcome;

struct UpdateRequest {
  bool manual = false;   // a command asked: the setting autoUpdateEnabled does not stop the run
  bool install = false;  // download and install a newer release, else only report it
};

inline constexpr int update_attempts = 3;
inline constexpr std::chrono::milliseconds update_first_backoff{400};
inline constexpr std::chrono::seconds update_request_timeout{20};
// Matched, in this order, against the failure text with its ASCII letters lowered.
inline constexpr std::array<std::string_view, 8> update_transient_markers{
    "error sending request", "timed out", "timeout", "connection", "dns", "tls", "status code", "failed to check"};
inline constexpr std::string_view update_log_target = "murmia_lib::updates";

// "Murmia/<version> (+<project page>)".
std::string update_user_agent();

// Whether the failure of attempt `attempt` (1-based) is worth another attempt.
bool is_transient_update_failure(std::string_view error_text, int attempt);

// The before-exit hook of every updater a run makes: records exit_intent{update_installer}.
void journal_update_installer_exit();

// The run itself, on a runtime worker; it blocks that worker for the whole run. Never fails and never throws:
// every failure is the outcome failed.
UpdateOutcome run_update_flow(const platform::AppHandle& app, UpdateRequest request);

}  // namespace murmia::updates
