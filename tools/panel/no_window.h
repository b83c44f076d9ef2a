// What quarnpanel says when it cannot open its window, which is the case
// above all when there is no display to show it on (Wine without DISPLAY,
// a service's session on Windows).
#pragma once

#include <windows.h>

namespace qp {

// The exit code of a panel that could not open its window.
constexpr int kExitNoWindow = 1;

// Says why the window could not be opened (error: the last error of the
// failed call) on standard error, or the console quarnpanel was started
// from when it has none, and in a message box where one can be shown.
void ReportNoWindow(DWORD error);

}  // namespace qp
