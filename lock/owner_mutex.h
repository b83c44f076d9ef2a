// The generations' owner mutexes, as this process holds them: one handle a
// generation, opened (or created, not owned) the first time a thread of the
// process needs it, and kept until the unload, so that a thread that still
// waits on, owns or releases an earlier generation's mutex never meets a
// closed handle.
#pragma once

#include <windows.h>

namespace quarn {

// Null when the mutex could not be had. Opens the next generations' as well
// when this process has not seen the generation before.
HANDLE OwnerMutexOf(ULONG generation);
// At unload.
void CloseOwnerMutexes();

}  // namespace quarn
