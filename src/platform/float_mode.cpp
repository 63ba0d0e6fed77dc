#include "platform/float_mode.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace murmia::platform {

#if defined(__SSE2__) || defined(_M_X64)
namespace {
// MXCSR: flush results to zero (bit 15), read inputs as zero (bit 6).
constexpr unsigned subnormals_as_zero = 0x8040;
}  // namespace
SubnormalsAsZero::SubnormalsAsZero() : saved_(_mm_getcsr()) {
  _mm_setcsr(static_cast<unsigned>(saved_) | subnormals_as_zero);
}
SubnormalsAsZero::~SubnormalsAsZero() { _mm_setcsr(static_cast<unsigned>(saved_)); }
#elif defined(__aarch64__)
SubnormalsAsZero::SubnormalsAsZero() {
  std::uint64_t fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  saved_ = fpcr;
  // FPCR.FZ (bit 24) flushes both inputs and results.
  asm volatile("msr fpcr, %0" : : "r"(fpcr | (std::uint64_t{1} << 24)));
}
SubnormalsAsZero::~SubnormalsAsZero() { asm volatile("msr fpcr, %0" : : "r"(saved_)); }
#else
SubnormalsAsZero::SubnormalsAsZero() = default;
SubnormalsAsZero::~SubnormalsAsZero() = default;
#endif

}  // namespace murmia::platform
