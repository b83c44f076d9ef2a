/*
 * Stands in for DeviceIoControl in a library's import table and records the peak number of calls
 * in progress at once. Each call raises gInFlight on entry and lowers it after the real call
 * returns. The state is global because the fake is a plain function that receives no object.
 */
#include "tests/support/lock_fakes.h"

#include <atomic>

namespace quarntest {
namespace {

std::atomic<int> gInFlight{0};
std::atomic<int> gMostInFlight{0};
ImportPatch* gRealDeviceIoControl = nullptr;

BOOL WINAPI CountingDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                    LPDWORD returned, LPOVERLAPPED overlapped)
{
    const int now = ++gInFlight;
    // A failed exchange reloads most, so the loop ends once this count or a higher one is stored.
    for (int most = gMostInFlight.load(); now > most && !gMostInFlight.compare_exchange_weak(most, now);) {
    }
    Sleep(1);  // a request takes a moment, as at a real device
    const BOOL result = gRealDeviceIoControl->Original<decltype(DeviceIoControl)>()(device, code, in, inSize, out,
                                                                                    outSize, returned, overlapped);
    --gInFlight;
    return result;
}

}  // namespace

InFlightCounter::InFlightCounter(HMODULE library)
    : patch_(library, "kernel32.dll", "DeviceIoControl", reinterpret_cast<void*>(&CountingDeviceIoControl))
{
    gInFlight = 0;
    gMostInFlight = 0;
    gRealDeviceIoControl = &patch_;
}

InFlightCounter::~InFlightCounter() = default;

int InFlightCounter::Most() const
{
    return gMostInFlight.load();
}

}  // namespace quarntest
