// A part of the shared context (app_context.h): the microphone's other users.
#pragma once

#include "app/session/context_records.h"

namespace murmia::session {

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

}  // namespace murmia::session
