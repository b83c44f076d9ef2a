// What the benchmark program and the reference pump share: the clock, the
// device's request path as a host reaches it without the library, the names
// of the benchmark's own kernel objects, and CPU time read from the host
// system.
#pragma once

#include "common/constants.h"
#include "common/unique_resource.h"
#include "tests/support/ring_reader.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnbench {

// The device, the lock and the ring are named as the library names them
// (common/constants.h); the ring is read and written through the support
// library's RingReader.

// ---- The benchmark's own objects ----------------------------------------------

// The reference pump writes a ring of the same layout under a name of its
// own, so that it never disturbs the library's ring or its readers.
inline constexpr char kReferenceRingName[] = "QuarnBenchReferenceRing";
inline constexpr char kReferenceStopName[] = "QuarnBenchReferenceStop";
inline constexpr char kReferenceReadyName[] = "QuarnBenchReferenceReady";
// What the reference pump tells about itself, in a section of its own.
inline constexpr char kReferenceInfoName[] = "QuarnBenchReferenceInfo";
inline constexpr int kTickGapBins = 64;
inline constexpr double kTickGapBinMs = 0.5;
struct ReferenceInfo {
    long hostPid;  // the pump thread's host process and thread ids
    long hostTid;
    long drains;   // ticks served
    long tickGaps[kTickGapBins];  // time between ticks, in bins of kTickGapBinMs; the last bin holds the rest
};

// ---- Clock --------------------------------------------------------------------

// The performance counter: one clock for every process of the machine.
inline LONGLONG Ticks()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline double TicksPerSecond()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return frequency;
}

inline double Seconds(LONGLONG from, LONGLONG to) { return static_cast<double>(to - from) / TicksPerSecond(); }
inline double Milliseconds(LONGLONG from, LONGLONG to) { return Seconds(from, to) * 1000.0; }
inline LONGLONG TicksAfterMs(double ms) { return Ticks() + static_cast<LONGLONG>(ms * TicksPerSecond() / 1000.0); }

// ---- The request path without the library -------------------------------------

inline quarn::UniqueFile OpenDevice()
{
    return quarn::UniqueFile(CreateFileA(quarn::kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
}

// One request on an open device; the count of reply bytes, or -1 on failure.
inline long Request(HANDLE device, std::uint8_t code, std::uint16_t first, std::uint16_t second, BYTE* reply,
                    DWORD room)
{
    BYTE packet[5] = {code, static_cast<BYTE>(first), static_cast<BYTE>(first >> 8), static_cast<BYTE>(second),
                      static_cast<BYTE>(second >> 8)};
    DWORD returned = 0;
    if (!DeviceIoControl(device, quarn::kDeviceControlCode, packet, sizeof(packet), reply, room, &returned, nullptr))
        return -1;
    return static_cast<long>(returned);
}

// What a host does without the library: open the device path, one request,
// close.
inline long RawRequest(std::uint8_t code, std::uint16_t first, std::uint16_t second, BYTE* reply, DWORD room)
{
    quarn::UniqueFile device = OpenDevice();
    if (!device)
        return -1;
    return Request(device.Get(), code, first, second, reply, room);
}

// The access lock: the named auto-reset event, created free if nobody has it.
inline quarn::UniqueHandle OpenAccessLock()
{
    return quarn::UniqueHandle(CreateEventA(nullptr, FALSE, TRUE, quarn::kAccessLockName));
}

using quarntest::RingDistance;
using quarntest::RingReader;

// ---- CPU time, from the host system ----------------------------------------------

// Wine's GetThreadTimes counts in the host's clock ticks (10 ms), far too
// coarse for a drain of a few hundred microseconds. The host keeps each
// thread's run time in nanoseconds in /proc/PID/task/TID/schedstat; Wine
// threads are host threads, and the host's /proc is reachable through the
// prefix's Z: drive.
struct HostIds {
    long pid;
    long tid;
};
// The calling thread's host process and thread ids (Linux system calls).
HostIds CurrentHostIds();
// Run time in ns of a host thread; -1 when it cannot be read.
long long HostThreadCpuNs(long pid, long tid);
// The host thread ids of a host process.
std::vector<long> HostThreads(long pid);
// The host process id of the prefix's wineserver, which opens files for its
// clients: a client's /proc/self is the server.
long WineserverHostPid();

// ---- Small statistics -------------------------------------------------------------

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The p-th percentile (0 to 100), nearest rank.
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * values.size() + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

}  // namespace quarnbench
