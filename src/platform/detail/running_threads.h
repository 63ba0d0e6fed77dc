// The count of threads at work that the thread wrapper keeps for the tests' wait for detached threads: every
// thread started by spawn counts from its start until its body returned, except a runtime pool's worker while it
// sits idle waiting for a job (it holds nothing of the program then).
#pragma once

namespace murmia::platform::detail {

// Called by a pool worker as it starts and stops waiting for a job.
void count_idle_worker(bool idle);

}  // namespace murmia::platform::detail
