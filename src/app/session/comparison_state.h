// A part of the shared context (app_context.h): the model comparison.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

// Raises the record's revision (it stays at the largest value once there) and answers a copy carrying it: the one
// way a copy leaves for the page, so a page that keeps the highest revision it saw never goes back.
CompareState snapshot_compare_state(CompareState& state);
// Forgets the clip and the latest run. The revision and the clip number stay, so the next clip still takes a fresh
// number.
void clear_compare_state(CompareState& state);

// The model comparison: its published state, its clip capture, its cancel and its busy flag.
class ComparisonState {
 public:
  explicit ComparisonState(std::uint64_t clip_counter)
      : compare_(rank::compare, "compare", CompareState{.nonce = clip_counter}) {}

  // A copy of the record as it is, the revision left alone (for a check; the page is sent snapshots).
  CompareState compare_record() { return compare_.get(); }
  // A snapshot for the page (snapshot_compare_state).
  CompareState snapshot_compare() {
    auto compare = compare_.lock();
    return snapshot_compare_state(*compare);
  }
  // The current clip's number, and whether a clip records or a run transcribes.
  std::uint64_t compare_nonce() { return compare_.lock()->nonce; }
  bool compare_recording() { return compare_.lock()->recording; }
  bool compare_running() { return compare_.lock()->running; }
  // The upload copy the next run sends, if a clip was committed.
  std::optional<std::string> compare_stt_path() { return compare_.lock()->stt_path; }
  // A copy of the latest run's results.
  std::vector<CompareSlot> compare_slots() { return compare_.lock()->slots; }
  // The bare names of the audio files the record names, which a retention pass and the orphan clean-up keep: the
  // two clip copies (a run's upload copy takes the clip's place once the run made it), the current clip's three
  // files by its number and the current run's copy by its id.
  std::vector<std::string> compare_protected_names();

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
  // Commits clip `nonce` into its two copies and answers the snapshot, all in one hold, while the state still
  // waits for that clip and `closing()` is false; nothing changes otherwise.
  template <class Closing>
  std::optional<CompareState> commit_compare_clip_if(std::uint64_t nonce, std::string listen_path, std::string stt_path,
                                                     Closing&& closing) {
    auto compare = compare_.lock();
    if (compare->nonce != nonce || !compare->recording || std::forward<Closing>(closing)()) return std::nullopt;
    compare->recording = false;
    compare->listen_path = std::move(listen_path);
    compare->stt_path = std::move(stt_path);
    return snapshot_compare_state(*compare);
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

  // A run begins over the current clip: it runs as `run_id`, its upload copy at `stt_path` takes the clip's place
  // for the next run, and one running slot per model (`slot_ids` beside `models`) replaces the latest results.
  void begin_compare_run(const std::string& run_id, std::string stt_path, const std::vector<std::string>& models,
                         const std::vector<std::string>& slot_ids) {
    auto compare = compare_.lock();
    compare->running = true;
    compare->run_id = run_id;
    compare->stt_path = std::move(stt_path);
    std::vector<CompareSlot> slots;
    for (std::size_t i = 0; i < models.size() && i < slot_ids.size(); ++i) {
      slots.push_back(CompareSlot{.slot_id = slot_ids[i],
                                  .model = models[i],
                                  .status = "running",
                                  .clip_nonce = compare->nonce,
                                  .run_id = run_id});
    }
    compare->slots = std::move(slots);
  }
  // Applies `update(slot)` to the slot `slot_id` in the record's hold; nothing when the slot is gone.
  template <class Update>
  void update_compare_slot(std::string_view slot_id, Update&& update) {
    auto compare = compare_.lock();
    auto slot = std::find_if(compare->slots.begin(), compare->slots.end(),
                             [&](const CompareSlot& s) { return s.slot_id == slot_id; });
    if (slot != compare->slots.end()) std::forward<Update>(update)(*slot);
  }
  // The slots still running are marked cancelled.
  void mark_running_compare_slots_cancelled() {
    auto compare = compare_.lock();
    for (auto& slot : compare->slots) {
      if (slot.status == "running") slot.status = "cancelled";
    }
  }
  // The run ended; the second answers the snapshot taken in the same hold.
  void end_compare_run() { compare_.lock()->running = false; }
  CompareState end_compare_run_snapshot() {
    auto compare = compare_.lock();
    compare->running = false;
    return snapshot_compare_state(*compare);
  }

  // Forgets the clip and the latest run (clear_compare_state).
  void clear_compare() {
    auto compare = compare_.lock();
    clear_compare_state(*compare);
  }
  // The clear of the comparison begins unless a clip records, a run or a clear is busy or `files_in_use()` says a
  // comparison file is in use: it cancels the running comparison, marks the comparison busy (the caller gives the
  // mark back when the files are removed) and forgets the clip and the latest run, all in one hold of the record.
  // False when refused, nothing changed.
  template <class FilesInUse>
  bool begin_compare_clear_unless(FilesInUse&& files_in_use) {
    auto compare = compare_.lock();
    if (compare->recording || compare_busy() || std::forward<FilesInUse>(files_in_use)()) return false;
    cancel_compare_run();
    compare_busy_.exchange(true);
    clear_compare_state(*compare);
    return true;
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

  // Test set-up of the record.
  void set_compare_record(CompareState record) { *compare_.lock() = std::move(record); }
  void set_compare_nonce(std::uint64_t nonce) { compare_.lock()->nonce = nonce; }
  void set_compare_recording(bool on) { compare_.lock()->recording = on; }

 private:
  Guarded<CompareState> compare_;
  CaptureSlot compare_capture_{rank::capture_slot, "compare_capture"};
  Guarded<std::optional<platform::CancelSignal>> compare_cancel_{rank::audio_files_in_use, "compare_cancel"};
  ContextFlag compare_busy_;
};

}  // namespace murmia::session
