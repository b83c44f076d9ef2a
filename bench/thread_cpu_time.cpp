// Platform fact: under Wine, GetThreadTimes gives a thread's time in the
// 10 ms ticks that Linux reports for it, so a thread that wakes 20 times a
// second for some microseconds shows none at all; Linux's scheduler keeps
// each thread's time on the CPU in nanoseconds in /proc/thread-self/schedstat
// (its first number), which a program under Wine reads through the Z: drive
// (the open runs on the calling thread). On Windows, where there is no such
// file, GetThreadTimes is what there is (in the system's timer ticks).
#include "bench/thread_cpu_time.h"

#include <windows.h>

#include <cstdio>

namespace quarnbench {

double ThreadCpuMs()
{
    if (std::FILE* file = std::fopen("Z:\\proc\\thread-self\\schedstat", "r")) {
        unsigned long long ns = 0;
        const bool read = std::fscanf(file, "%llu", &ns) == 1;
        std::fclose(file);
        if (read)
            return static_cast<double>(ns) / 1e6;
    }
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    const auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

}  // namespace quarnbench
