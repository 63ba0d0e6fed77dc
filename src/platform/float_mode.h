// The calling thread's handling of subnormal floats, for the audio filters.
#pragma once

#include <cstdint>

namespace murmia::platform {

// While it lives, the calling thread's floating-point unit reads subnormal inputs as zero and gives zero for
// results that would be subnormal; the thread's earlier mode comes back when it ends. A filter whose state decays
// towards zero over digital silence (a muted microphone gives exact zeros) otherwise works on subnormal numbers,
// which x86 processors take many times longer over; no such value is anything but zero in a 16-bit sample.
class SubnormalsAsZero {
 public:
  SubnormalsAsZero();
  ~SubnormalsAsZero();
  SubnormalsAsZero(const SubnormalsAsZero&) = delete;
  SubnormalsAsZero& operator=(const SubnormalsAsZero&) = delete;

 private:
  std::uint64_t saved_ = 0;
};

}  // namespace murmia::platform
