// The platform facts. A waitable timer ticks at the system's timer
// resolution (15.6 ms by default on Windows), not at the period asked for,
// unless it is a high-resolution timer (Windows 10 version 1803 and later)
// or the process has raised the resolution with timeBeginPeriod, which lives
// in winmm. Under Wine each load and unload of winmm leaves 12 registry key
// handles in the process, so a library that imports winmm leaks them at
// every load and unload of its own. And LoadLibrary, GetProcAddress and
// FreeLibrary take the loader's lock, which an unload holds while it waits
// for the pump.
//
// So winmm is loaded only where the tick needs it, by the pump thread (never
// inside the loader's notifications), with a mark that tells an unload that
// the pump may be held in the loader until the unload returns; and it is
// freed by the thread's end (FreeLibraryAndExitThread, common/platform_stubs.h)
// after the pump's done event, when no code of this library runs any more:
// a FreeLibrary before that would hold the pump, and with it every unload,
// for the loader's lock.
#include "pump/timer_resolution.h"

#include "common/constants.h"

#include <mmsystem.h>

#include <cstddef>
#include <utility>

namespace quarn {
namespace {

// winmm from the system's directory, never from the host's.
UniqueModule LoadWinmm()
{
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    constexpr wchar_t kName[] = L"\\winmm.dll";
    if (length == 0 || length + sizeof(kName) / sizeof(kName[0]) > MAX_PATH)
        return UniqueModule();
    for (std::size_t i = 0; i < sizeof(kName) / sizeof(kName[0]); ++i)
        path[length + i] = kName[i];
    return UniqueModule(LoadLibraryW(path));
}

}  // namespace

RaisedTimerResolution::~RaisedTimerResolution()
{
    Lower();
}

void RaisedTimerResolution::Raise(std::atomic<bool>& inLoader)
{
    inLoader = true;
    winmm_ = LoadWinmm();
    PeriodRoutine beginPeriod = nullptr;
    if (winmm_) {
        beginPeriod = reinterpret_cast<PeriodRoutine>(
            reinterpret_cast<void*>(GetProcAddress(winmm_.Get(), "timeBeginPeriod")));
        endPeriod_ = reinterpret_cast<PeriodRoutine>(
            reinterpret_cast<void*>(GetProcAddress(winmm_.Get(), "timeEndPeriod")));
    }
    inLoader = false;
    if (beginPeriod == nullptr || endPeriod_ == nullptr || beginPeriod(kPumpTimerResolution) != TIMERR_NOERROR)
        endPeriod_ = nullptr;
}

void RaisedTimerResolution::Lower()
{
    if (endPeriod_ != nullptr)
        std::exchange(endPeriod_, nullptr)(kPumpTimerResolution);
}

}  // namespace quarn
