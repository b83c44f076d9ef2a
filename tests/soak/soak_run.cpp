// The run's one object, its clock and moments, the faults it notes, and the
// windows of time that excuse a failure.
#include "tests/soak/soak_run.h"
#include "tests/soak/soak_ring.h"

#include "sim/pattern.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace soak {

Run gRun;

LONGLONG MsToTicks(LONGLONG ms)
{
    return ms * gRun.shared->frequency / 1000;
}

LONGLONG TicksToMs(LONGLONG ticks)
{
    return ticks * 1000 / gRun.shared->frequency;
}

LONGLONG SinceStartMs(LONGLONG at)
{
    return TicksToMs(at - gRun.shared->startedAt);
}

// A moment of the run, as a replay needs it: the last action begun before it.
std::string Moment(LONGLONG at)
{
    const LONGLONG ms = SinceStartMs(at);
    int last = -1;
    for (int i = 0; i < static_cast<int>(gRun.schedule.size()); ++i) {
        const LONGLONG began = gRun.actionBegan[i].load();
        if (began == 0 || began > at)
            break;
        last = i;
    }
    char text[256];
    if (last < 0)
        std::snprintf(text, sizeof(text), "at %lld ms, before the first action", ms);
    else
        std::snprintf(text, sizeof(text), "at %lld ms, after action #%d (%s, due at %u ms, begun at %lld ms)", ms,
                      last, Describe(gRun.schedule[last]).c_str(), gRun.schedule[last].atMs,
                      SinceStartMs(gRun.actionBegan[last].load()));
    return text;
}

void NoteFault(const std::string& what, LONGLONG at)
{
    std::lock_guard<std::mutex> hold(gRun.faultsMutex);
    gRun.faultNotes.push_back(what + " " + Moment(at));
}

LONG OpenWindow(WindowKind kind, LONGLONG start, LONGLONG end)
{
    const LONG index = gRun.shared->windowCount;
    if (index >= kMaxWindows)
        return -1;
    Window& w = gRun.shared->windows[index];
    w.start = start;
    Store64(w.end, end);
    w.kind = kind;
    w.action = gRun.actionsDone;
    MemoryBarrier();
    gRun.shared->windowCount = index + 1;
    return index;
}

void CloseWindow(LONG index, LONGLONG end)
{
    if (index >= 0)
        Store64(gRun.shared->windows[index].end, end);
}

// Windows of any of the kinds in mask overlapping [from, to + tail]; for a
// pump's failed drain, only those that can have failed it.
bool AnyWindow(unsigned mask, LONGLONG from, LONGLONG to, LONGLONG tail, bool failingDrains)
{
    const LONG count = std::min<LONG>(LONG{gRun.shared->windowCount}, kMaxWindows);
    for (LONG i = 0; i < count; ++i) {
        const Window& w = gRun.shared->windows[i];
        const LONGLONG end = Load64(w.end);
        if (failingDrains && gRun.keepsThePumpDraining[i])
            continue;
        if ((mask & (1u << w.kind)) && w.start <= to && (end == kOpenEnd || end + tail >= from))
            return true;
    }
    return false;
}

}  // namespace soak
