// The comparison record's wire form, its snapshots and its publication to the main window.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/compare/compare_state.h"
#include "app/session/session_fixture.h"

namespace murmia::compare {
namespace {

using session::testing::SessionTest;

// Pins down the exact JSON text of a comparison state, then how snapshots, clearing and
// publication treat its revision. Whole texts are compared, so a renamed, moved or dropped member
// fails a test. Taking a snapshot raises the revision in the live record and copies it, and
// publishing sends such a raised state to the main window. The revision must therefore never fall,
// not even when the rest of the state is cleared.
constexpr const char* first_snapshot =
    R"({"revision":1,"recording":false,"running":false,"nonce":0,"listenPath":null,"sttPath":null,"runId":null,"slots":[]})";

// Text, error, cost, latency and attempt are left at their defaults, which the expected texts show
// as null and 0.
CompareSlot running_slot() {
  CompareSlot slot;
  slot.slot_id = "5f0c9a7e-1b2d-4c3e-8f4a-6b7c8d9e0f1a";
  slot.model = "openai/gpt-4o-transcribe";
  slot.status = "running";
  slot.clip_nonce = 3;
  slot.run_id = "0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b";
  return slot;
}

TEST(CompareStateJson, FirstSnapshotOfAFreshRecordIsExact) {
  CompareState state;
  // The snapshot changes its argument: the live record's revision rises along with the copy's,
  // from 0 to 1 here.
  const CompareState copy = snapshot_compare_state(state);
  EXPECT_EQ(serialize_compare_state(copy), first_snapshot);
  EXPECT_EQ(state.revision, 1u) << "the live record carries the raised revision";
}

TEST(CompareStateJson, SlotsAndStateFieldsAreWrittenInMemberOrder) {
  struct Case {
    const char* name;
    void (*shape)(CompareState&);
    std::string expected_slot;  // the slot object, or the whole text when it starts with '{"revision"'
  };
  const std::string ids = R"("slotId":"5f0c9a7e-1b2d-4c3e-8f4a-6b7c8d9e0f1a","model":"openai/gpt-4o-transcribe",)";
  const std::string tail = R"("clipNonce":3,"runId":"0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b"})";
  const Case cases[] = {
      {"Running", [](CompareState&) {},
       "{" + ids + R"("status":"running","text":null,"error":null,"attempt":0,"cost":null,"latencyMs":null,)" + tail},
      {"DoneWithEscapes",
       [](CompareState& s) {
         auto& slot = s.slots[0];
         slot.status = "done";
         slot.text = std::string("say \"hi\"\n\\ \x01\x1f\t\b\f\r é/") + std::string(1, '\0');
         slot.attempt = 2;
         slot.cost = 0.000125;
         slot.latency_ms = 1234;
       },
       "{" + ids +
           R"("status":"done","text":"say \"hi\"\n\\ \u0001\u001f\t\b\f\r é/\u0000","error":null,"attempt":2,)"
           R"("cost":0.000125,"latencyMs":1234,)" +
           tail},
      {"NaNCost",
       [](CompareState& s) {
         s.slots[0].status = "error";
         s.slots[0].error = "RateLimited";
         // JSON has no form for NaN or infinity, so such a cost is written as null, the same as no
         // cost at all.
         s.slots[0].cost = std::nan("");
       },
       "{" + ids + R"("status":"error","text":null,"error":"RateLimited","attempt":0,"cost":null,"latencyMs":null,)" +
           tail},
      {"InfiniteCost", [](CompareState& s) { s.slots[0].cost = -std::numeric_limits<double>::infinity(); },
       "{" + ids + R"("status":"running","text":null,"error":null,"attempt":0,"cost":null,"latencyMs":null,)" + tail},
      {"LargestLatency",
       [](CompareState& s) {
         // All 128 bits set is 2^128 - 1. Its 39 digits must be written out in full, with no
         // narrowing to 64 bits or to a double.
         s.slots[0].latency_ms = ~static_cast<unsigned __int128>(0);
         s.slots[0].attempt = std::numeric_limits<std::uint32_t>::max();
       },
       "{" + ids +
           R"("status":"running","text":null,"error":null,"attempt":4294967295,"cost":null,)"
           R"("latencyMs":340282366920938463463374607431768211455,)" +
           tail},
      {"ZeroLatencyAndWholeCost",
       [](CompareState& s) {
         // A latency of 0 is a value and must not turn into null.
         s.slots[0].latency_ms = 0;
         // A whole cost keeps its decimal point: 2.0, not 2.
         s.slots[0].cost = 2.0;
       },
       "{" + ids + R"("status":"running","text":null,"error":null,"attempt":0,"cost":2.0,"latencyMs":0,)" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompareState state;
    state.nonce = 3;
    state.slots.push_back(running_slot());
    c.shape(state);
    // The revision stays 0 here: writing the text does not raise it, only a snapshot does.
    EXPECT_EQ(serialize_compare_state(state),
              R"({"revision":0,"recording":false,"running":false,"nonce":3,"listenPath":null,"sttPath":null,)"
              R"("runId":null,"slots":[)" +
                  c.expected_slot + "]}");
  }
}

TEST(CompareStateJson, PathsAndRunIdAreEscapedTexts) {
  CompareState state;
  state.revision = 7;
  state.recording = true;
  state.running = true;
  // This is 2^53 - 1, the largest value up to which a JavaScript number holds every integer
  // exactly.
  state.nonce = 9007199254740991;
  state.listen_path = "C:\\data\\audio\\model-compare.1.listen.wav";
  state.stt_path = "/tmp/\"q\"/model-compare.1.stt.wav";
  state.run_id = "r";
  EXPECT_EQ(serialize_compare_state(state),
            R"({"revision":7,"recording":true,"running":true,"nonce":9007199254740991,)"
            R"("listenPath":"C:\\data\\audio\\model-compare.1.listen.wav",)"
            R"("sttPath":"/tmp/\"q\"/model-compare.1.stt.wav","runId":"r","slots":[]})");
}

TEST(CompareStateSnapshot, RevisionRisesAndSaturates) {
  struct Case {
    const char* name;
    std::uint64_t before;
    std::uint64_t after;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // At the top the revision stays where it is. Wrapping round to 0 would make the newest state
  // look older than those before it.
  const Case cases[] = {{"FromZero", 0, 1}, {"Ordinary", 41, 42}, {"LastStep", max - 1, max}, {"AtTheTop", max, max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompareState state;
    state.revision = c.before;
    state.slots.push_back(running_slot());
    const CompareState copy = snapshot_compare_state(state);
    EXPECT_EQ(copy.revision, c.after);
    EXPECT_EQ(state.revision, c.after);
    ASSERT_EQ(copy.slots.size(), 1u);
    EXPECT_EQ(copy.slots[0].slot_id, state.slots[0].slot_id);
  }
}

TEST(CompareStateSnapshot, ClearKeepsRevisionAndClipNumber) {
  CompareState state;
  state.revision = 12;
  state.nonce = 5;
  state.recording = state.running = true;
  state.listen_path = "l";
  state.stt_path = "s";
  state.run_id = "r";
  state.slots.push_back(running_slot());
  // Revision 12 and clip number 5 survive while the rest goes back to its empty form, so the next
  // snapshot is 13 and still counts as newer.
  clear_compare_state(state);
  EXPECT_EQ(serialize_compare_state(state),
            R"({"revision":12,"recording":false,"running":false,"nonce":5,"listenPath":null,"sttPath":null,)"
            R"("runId":null,"slots":[]})");
}

class ComparePublication : public SessionTest {};

TEST_F(ComparePublication, SendsAnObjectToTheMainWindowOnlyWithRisingRevisions) {
  // Set to something other than 0 so that the payload shows it was taken from the live record.
  ctx->comparison().set_compare_nonce(4);
  publish_compare_state(app);
  publish_compare_state(app);
  const auto sent = events->named(compare_state_event);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& e : sent) EXPECT_EQ(e.target, "main");
  EXPECT_EQ(sent[0].payload,
            R"({"revision":1,"recording":false,"running":false,"nonce":4,"listenPath":null,"sttPath":null,)"
            R"("runId":null,"slots":[]})");
  EXPECT_TRUE(sent[1].payload.starts_with(R"({"revision":2,)")) << sent[1].payload;
  // The second publication's revision stays in the live record, so the next one continues from 2.
  EXPECT_EQ(ctx->comparison().compare_record().revision, 2u);
}

}  // namespace
}  // namespace murmia::compare
