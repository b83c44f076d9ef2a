// The system timer's resolution raised for the pump's tick through winmm,
// which is loaded for it at run time: only where the platform has no
// high-resolution waitable timer. timer_resolution.cpp says why.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <atomic>

namespace quarn {

// Owns winmm and the raised resolution, on the pump thread alone.
class RaisedTimerResolution {
public:
    RaisedTimerResolution() = default;
    // Lowers the resolution and frees winmm, if they are still held.
    ~RaisedTimerResolution();
    RaisedTimerResolution(const RaisedTimerResolution&) = delete;
    RaisedTimerResolution& operator=(const RaisedTimerResolution&) = delete;

    // Loads winmm and raises the resolution to kPumpTimerResolution; without
    // winmm nothing is raised and the tick comes at the system's resolution.
    // inLoader is true while this thread waits in or runs the loader.
    void Raise(std::atomic<bool>& inLoader);
    // Lowers the resolution again; winmm stays loaded.
    void Lower();
    // Gives winmm up, for the thread's end to free once it runs no more code
    // of this library (null when it was never loaded).
    HMODULE ReleaseLibrary() { return winmm_.Release(); }

private:
    using PeriodRoutine = UINT(WINAPI*)(UINT);
    UniqueModule winmm_;
    PeriodRoutine endPeriod_ = nullptr;
};

}  // namespace quarn
