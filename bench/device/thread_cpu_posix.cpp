/*
 * Reads the thread's CPU clock, which stands still while it sleeps.
 */
#include <time.h>

#include "thread_cpu.h"

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
