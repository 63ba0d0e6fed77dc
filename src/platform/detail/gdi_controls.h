// GDI's and the layered windows' test controls (platform/testing/gdi_probe.h reads them): the record both backends
// keep of what the program asked of GDI and the window manager, and the failures a test armed in front of those
// calls, the same on both; the simulation keeps it beside its own GDI, Windows beside the system's. Only the objects
// alive are each backend's own answer. The program never reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdi.h"

namespace murmia::platform::detail {

struct Frame {
  Point at;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;  // premultiplied, top-down
};
struct TextCall {
  std::u16string text;
  Rect rect;
  std::uint32_t flags = 0;
  std::int32_t font_height = 0;
  std::uint32_t colour = 0;
};
enum class GdiCall : std::uint8_t { create_dc, create_dib, create_font, update_layered_window, set_window_pos, dwm };

using AttributeCalls = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The calls a test reads back and the failures it armed. Each backend records a call where its own GDI takes it (a
// faulted call is recorded or not as that backend's call is); every member takes the record's own lock.
class GdiRecord {
 public:
  // The next `times` calls of the kind fail with `code` (times < 0: every call, until cleared).
  void arm(GdiCall call, std::uint32_t code, int times) {
    std::lock_guard lock(mutex_);
    faults_[call] = Fault{code, times};
  }
  // Takes one armed failure of the call: the code the backend sets as the thread's last error.
  std::optional<std::uint32_t> take_fault(GdiCall call) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(call);
    if (it == faults_.end() || it->second.times == 0) return std::nullopt;
    if (it->second.times > 0) --it->second.times;
    return it->second.code;
  }

  void window_pos(Hwnd window, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    window_pos_[window].push_back(flags);
  }
  void blur(Hwnd window) {
    std::lock_guard lock(mutex_);
    ++blur_[window];
  }
  void attribute(Hwnd window, std::uint32_t attribute, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    attributes_[window].emplace_back(attribute, value);
  }
  void frame(Hwnd window, Frame frame) {
    std::lock_guard lock(mutex_);
    frames_[window] = std::move(frame);
    ++frame_counts_[window];
  }
  void text(TextCall call) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(call));
  }

  // The window's last picture; empty when it has none.
  Frame last_frame(Hwnd window) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(window);
    return it == frames_.end() ? Frame{} : it->second;
  }
  // Calls visit(window, frame) with every window's last picture, under the record's lock.
  template <typename Visit>
  void visit_frames(Visit visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& [window, frame] : frames_) visit(window, frame);
  }
  std::size_t frame_count(Hwnd window) const {
    std::lock_guard lock(mutex_);
    auto it = frame_counts_.find(window);
    return it == frame_counts_.end() ? 0 : it->second;
  }
  std::vector<TextCall> text_calls() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<std::uint32_t> window_pos_calls(Hwnd window) const {
    std::lock_guard lock(mutex_);
    auto it = window_pos_.find(window);
    return it == window_pos_.end() ? std::vector<std::uint32_t>{} : it->second;
  }
  std::size_t blur_calls(Hwnd window) const {
    std::lock_guard lock(mutex_);
    auto it = blur_.find(window);
    return it == blur_.end() ? 0 : it->second;
  }
  AttributeCalls window_attribute_calls(Hwnd window) const {
    std::lock_guard lock(mutex_);
    auto it = attributes_.find(window);
    return it == attributes_.end() ? AttributeCalls{} : it->second;
  }

  // Forgets the calls and the failures.
  void clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    window_pos_.clear();
    blur_.clear();
    attributes_.clear();
    frames_.clear();
    frame_counts_.clear();
    texts_.clear();
  }

 private:
  struct Fault {
    std::uint32_t code = 0;
    int times = 0;
  };
  mutable std::mutex mutex_;
  std::map<GdiCall, Fault> faults_;
  std::map<Hwnd, std::vector<std::uint32_t>> window_pos_;
  std::map<Hwnd, std::size_t> blur_;
  std::map<Hwnd, AttributeCalls> attributes_;
  std::map<Hwnd, Frame> frames_;
  std::map<Hwnd, std::size_t> frame_counts_;
  std::vector<TextCall> texts_;
};

// The one record of the process, which the backend's GDI writes and the test controls read.
inline GdiRecord& gdi_record() {
  static GdiRecord* record = new GdiRecord();
  return *record;
}

// Answered by the backend: the GDI objects the program made and has not deleted yet.
std::size_t gdi_live_objects();
// Forgets what the backend keeps for the test controls beside the record (the record itself stays).
void gdi_reset_backend();

}  // namespace murmia::platform::detail
