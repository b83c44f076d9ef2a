// What the benchmark program and the reference pump share: the clock, the
// device's request path as a host reaches it without the library, the ring
// layout, the names of the benchmark's own kernel objects, and CPU time read
// from the host system.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnbench {

// ---- The device, as the contract describes it --------------------------------

inline constexpr char kDevicePath[] = "\\\\.\\VOD309ORU_0";
inline constexpr DWORD kDeviceControlCode = 0x808;
inline constexpr std::uint8_t kFuncPorts = 7;
inline constexpr std::uint8_t kFuncEEPROMRead = 8;
inline constexpr std::uint8_t kFuncEEPROMWrite = 9;
inline constexpr std::uint8_t kFuncSerialRead = 14;
inline constexpr DWORD kReplyRoomMost = 255;  // the most reply room a request is offered
inline constexpr DWORD kSerialHeader = 1;     // a serial reply's count byte

inline constexpr char kAccessLockName[] = "KelvorinDLLEvent";
inline constexpr DWORD kAccessLockTimeout = 20000;  // ms

// ---- The shared ring's layout -------------------------------------------------

inline constexpr char kLibraryRingName[] = "KelvorinUSBRS232FileMappedHandleName";
inline constexpr long kRingSize = 100001;
inline constexpr DWORD kRingSectionSize = 100017;
inline constexpr DWORD kRingWritePosOffset = 100012;
inline constexpr DWORD kPumpPeriodMs = 10;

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
    return quarn::UniqueFile(CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
}

// One request on an open device; the count of reply bytes, or -1 on failure.
inline long Request(HANDLE device, std::uint8_t code, std::uint16_t first, std::uint16_t second, BYTE* reply,
                    DWORD room)
{
    BYTE packet[5] = {code, static_cast<BYTE>(first), static_cast<BYTE>(first >> 8), static_cast<BYTE>(second),
                      static_cast<BYTE>(second >> 8)};
    DWORD returned = 0;
    if (!DeviceIoControl(device, kDeviceControlCode, packet, sizeof(packet), reply, room, &returned, nullptr))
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
    return quarn::UniqueHandle(CreateEventA(nullptr, FALSE, TRUE, kAccessLockName));
}

// ---- A ring, mapped by name ------------------------------------------------------

class RingView {
public:
    // Creates the section (the reference pump) or opens it (a reader).
    static RingView Create(const char* name);
    static RingView Open(const char* name);

    explicit operator bool() const { return static_cast<bool>(view_); }
    BYTE* Data() const { return static_cast<BYTE*>(view_.Get()); }
    long Position() const
    {
        return std::atomic_ref<long>(*reinterpret_cast<long*>(Data() + kRingWritePosOffset))
            .load(std::memory_order_acquire);
    }
    void Publish(long position) const
    {
        std::atomic_ref<long>(*reinterpret_cast<long*>(Data() + kRingWritePosOffset))
            .store(position, std::memory_order_release);
    }

private:
    quarn::UniqueHandle mapping_;
    quarn::UniqueView<void> view_;
};

inline long RingDistance(long from, long to) { return (to - from + kRingSize) % kRingSize; }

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
