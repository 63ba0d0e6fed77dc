// The comparison page's record in its wire form, and the one way copies of it leave the context: a snapshot
// that raises the revision, so a page that keeps the highest revision it saw never goes back to an older copy.
#pragma once

#include <string>
#include <vector>

#include "app/session/app_context_fwd.h"
#include "app/session/comparison_state.h"
#include "app/session/context_records.h"
#include "platform/app.h"

namespace murmia::compare {

using session::AppContext;
using session::CompareSlot;
using session::CompareState;

inline constexpr std::string_view compare_state_event = "compare://state";

// Compact JSON, every key always present and in member order; an absent value and a cost that is not finite are
// null, the latency is written with all its digits.
std::string serialize_compare_state(const CompareState& state);

// The record's own steps, which the comparison part takes in its hold (comparison_state.h).
using session::clear_compare_state;
using session::snapshot_compare_state;

// Takes a snapshot (the caller holds no lock of the context) and sends it to the main window. Never blocks on the
// window, reports nothing: a page that missed it catches up with the next one.
void publish_compare_state(const platform::AppHandle& app);

}  // namespace murmia::compare
