// The calling thread's CPU time (bench/thread_cpu_time.cpp).
#pragma once

namespace quarnbench {

// User and kernel time of the calling thread so far, in ms.
double ThreadCpuMs();

}  // namespace quarnbench
