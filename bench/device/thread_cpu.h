// The processor time the calling thread has used, in seconds.
#pragma once

double thread_cpu_seconds();
