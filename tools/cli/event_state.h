// Whether an event is set, asked without waiting on it.
#pragma once

#include <windows.h>

namespace quarncli {

// The access right that the query needs (winnt.h's EVENT_QUERY_STATE, which
// mingw-w64's headers leave out).
inline constexpr DWORD kEventQueryState = 0x0001;

enum class EventSeen { kSet, kNotSet, kUnknown };

// The handle needs kEventQueryState. kUnknown when the system has no such
// query or it failed.
EventSeen QueryEventState(HANDLE event);

}  // namespace quarncli
