// The platform fact: kernel32 has no way to look at an event without
// waiting on it, and a wait on an auto-reset event takes it (a look would
// then be a take, and the set after it a release of another's lock).
// ntdll's NtQueryEvent answers an event's state without changing it, for a
// handle opened with EVENT_QUERY_STATE; it has been exported by ntdll since
// Windows NT 3.1 with this EventBasicInformation layout, and Wine 8
// implements it. It is looked up with GetProcAddress, so that a system
// without it leaves the state unknown instead of failing to start.
#include "tools/cli/event_state.h"

namespace quarncli {
namespace {

struct EventBasicInformation {
    int EventType;  // notification (manual reset) or synchronization (auto reset)
    LONG EventState;
};
constexpr int kEventBasicInformation = 0;
using NtQueryEventRoutine = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

NtQueryEventRoutine Routine()
{
    static const NtQueryEventRoutine routine = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<NtQueryEventRoutine>(
                                      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryEvent")));
    }();
    return routine;
}

}  // namespace

EventSeen QueryEventState(HANDLE event)
{
    const NtQueryEventRoutine query = Routine();
    if (query == nullptr || event == nullptr)
        return EventSeen::kUnknown;
    EventBasicInformation info{};
    ULONG length = 0;
    if (query(event, kEventBasicInformation, &info, sizeof(info), &length) < 0)
        return EventSeen::kUnknown;
    return info.EventState != 0 ? EventSeen::kSet : EventSeen::kNotSet;
}

}  // namespace quarncli
