// The single-producer single-consumer ring between the stream's data callback and the capture thread. A push into
// a full ring stores nothing; the caller counts what was lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace murmia::audio::detail {

class CaptureQueue {
 public:
  // None when the slots cannot be allocated.
  static std::unique_ptr<CaptureQueue> create(std::size_t capacity) {
    std::unique_ptr<float[]> slots;
    if (capacity > 0) {
      slots.reset(new (std::nothrow) float[capacity]);
      if (!slots) return nullptr;
    }
    return std::unique_ptr<CaptureQueue>(new (std::nothrow) CaptureQueue(std::move(slots), capacity));
  }

  std::size_t capacity() const { return capacity_; }

  // Producer: stores a prefix of `samples` that fits and answers how many were stored.
  std::size_t push(std::span<const float> samples) {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t room = capacity_ - static_cast<std::size_t>(w - r);
    const std::size_t n = std::min(room, samples.size());
    for (std::size_t i = 0; i < n; ++i) slots_[static_cast<std::size_t>((w + i) % capacity_)] = samples[i];
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // Consumer: appends every available sample to `out` in push order (or drops them when `out` is null).
  std::size_t drain(std::vector<float>* out) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(w - r);
    if (out && n > 0) {
      const auto start = static_cast<std::size_t>(r % capacity_);
      const std::size_t first = std::min(n, capacity_ - start);
      out->insert(out->end(), slots_.get() + start, slots_.get() + start + first);
      out->insert(out->end(), slots_.get(), slots_.get() + (n - first));
    }
    read_.store(w, std::memory_order_release);
    return n;
  }

 private:
  CaptureQueue(std::unique_ptr<float[]> slots, std::size_t capacity) : slots_(std::move(slots)), capacity_(capacity) {}

  std::unique_ptr<float[]> slots_;
  std::size_t capacity_;
  alignas(64) std::atomic<std::uint64_t> write_{0};  // samples ever stored
  alignas(64) std::atomic<std::uint64_t> read_{0};   // samples ever taken
};

}  // namespace murmia::audio::detail
