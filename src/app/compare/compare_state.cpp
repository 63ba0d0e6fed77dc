/*
 * Turns the comparison state into the JSON the page receives, as a command's reply and as an
 * event. Publishing takes a snapshot from the context, serialises it and queues it for the main
 * window. Absent values are written as null and not left out, so the objects have the same members
 * each time.
 */
#include "app/compare/compare_state.h"

#include "app/session/app_context.h"
#include "json/json_writer.h"

namespace murmia::compare {

namespace {

void optional_text(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// The standard to_string has no 128-bit overload. Digits come out lowest first and are put in
// front: 120 gives 0, then 2, then 1. Zero needs its own case because the loop would leave the
// text empty.
std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

void write_slot(json::JsonWriter& w, const CompareSlot& slot) {
  w.begin_object();
  w.member("slotId", slot.slot_id);
  w.member("model", slot.model);
  w.member("status", slot.status);
  optional_text(w, "text", slot.text);
  optional_text(w, "error", slot.error);
  w.member_u64("attempt", slot.attempt);
  w.key("cost");
  if (slot.cost) {
    w.f64(*slot.cost);  // null when not finite
  } else {
    w.null();
  }
  w.key("latencyMs");
  if (slot.latency_ms) {
    // Written raw so it stays a JSON number, without quotes and without being narrowed to 64 bits.
    w.raw(u128_text(*slot.latency_ms));
  } else {
    w.null();
  }
  w.member_u64("clipNonce", slot.clip_nonce);
  optional_text(w, "runId", slot.run_id);
  w.end_object();
}

}  // namespace

std::string serialize_compare_state(const CompareState& state) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member_u64("revision", state.revision);
  w.member("recording", state.recording);
  w.member("running", state.running);
  w.member_u64("nonce", state.nonce);
  optional_text(w, "listenPath", state.listen_path);
  optional_text(w, "sttPath", state.stt_path);
  optional_text(w, "runId", state.run_id);
  w.key("slots");
  w.begin_array();
  for (const auto& slot : state.slots) write_slot(w, slot);
  w.end_array();
  w.end_object();
  return out;
}

void publish_compare_state(const platform::AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  // Without a context there is nothing to publish, so the call quietly does nothing.
  if (!ctx) return;
  const CompareState copy = ctx->comparison().snapshot_compare();
  // Delivery queues; a main window whose page is not loaded is no failure worth reporting.
  (void)app.emit_to("main", compare_state_event, serialize_compare_state(copy));
}

}  // namespace murmia::compare
