// Platform fact: under Wine, GetThreadTimes gives a thread's time in the
// 10 ms ticks that Linux reports for it, so a thread that wakes 20 times a
// second for some microseconds shows none at all (and files under Z:\proc
// are opened by the wineserver, so /proc/thread-self is the server's). A
// 32-bit program under Wine is an i386 Linux process, whose kernel keeps
// each thread's CPU time in nanoseconds: clock_gettime with
// CLOCK_THREAD_CPUTIME_ID, reached with the i386 system call instruction.
// That is done only where ntdll says it is Wine's (it exports
// wine_get_version); on Windows the instruction would fault, and
// GetThreadTimes (in the system's timer ticks) is what there is.
#include "bench/thread_cpu_time.h"

#include <windows.h>

namespace quarnbench {
namespace {

bool UnderWine()
{
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

#if defined(__i386__)
// The kernel's CPU clock of the calling thread, in ms; negative on failure.
double LinuxThreadCpuMs()
{
    constexpr long kClockGettime = 265;       // i386 __NR_clock_gettime
    constexpr long kThreadCpuClock = 3;       // CLOCK_THREAD_CPUTIME_ID
    struct {
        long seconds;
        long nanoseconds;
    } time = {0, 0};
    long result;
    asm volatile("int $0x80" : "=a"(result) : "a"(kClockGettime), "b"(kThreadCpuClock), "c"(&time) : "memory");
    return result == 0 ? time.seconds * 1e3 + time.nanoseconds / 1e6 : -1;
}
#endif

}  // namespace

double ThreadCpuMs()
{
#if defined(__i386__)
    if (UnderWine()) {
        const double ms = LinuxThreadCpuMs();
        if (ms >= 0)
            return ms;
    }
#endif
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    const auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

}  // namespace quarnbench
