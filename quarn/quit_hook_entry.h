// The quit hook's entry: the procedure the platform calls for every message
// the loading thread retrieves. quit_hook_entry.cpp says why it is written
// as it is.
#pragma once

#include <windows.h>

extern "C" {

// The hook procedure to install. It counts the call as under way, runs
// QuitHookBody with the same arguments and returns its result, and the
// count drops only as the call leaves the library for good.
LRESULT CALLBACK QuitHookEntry(int code, WPARAM wParam, LPARAM lParam);

// Defined by the lifecycle: what the hook does.
LRESULT CALLBACK QuitHookBody(int code, WPARAM wParam, LPARAM lParam);

}  // extern "C"

namespace quarn {

// At load, before the hook is installed.
void PrepareQuitHookEntry();
// The calls of the hook under way (nested calls count each).
LONG QuitHookCallsUnderWay();

}  // namespace quarn
