// The quit hook's entry: the procedure the platform calls for every message
// the loading thread retrieves. quit_hook_entry.cpp says why it is written
// as it is.
#pragma once

#include <windows.h>

extern "C" {

// The hook procedure to install. It counts the call as under way, runs
// QuitHookBody with the message, and then leaves the library for good: the
// count drops in the platform's code, which goes on into CallNextHookEx with
// the hook's own arguments, and CallNextHookEx returns to the hook's caller
// with its result. No frame of the library stays under the later hooks.
LRESULT CALLBACK QuitHookEntry(int code, WPARAM wParam, LPARAM lParam);

// Defined by the lifecycle: what the hook does before it passes the message
// on (lParam is the MSG being retrieved).
void WINAPI QuitHookBody(LPARAM lParam);

}  // extern "C"

namespace quarn {

// The hook handle that the entry passes to CallNextHookEx; set once the
// hook is installed.
void SetQuitHookNext(HHOOK hook);
// The calls of the hook that are still inside the library's code.
LONG QuitHookCallsUnderWay();

}  // namespace quarn
