// The panel's one main window: the status strip, the ports, the EEPROM and
// the serial panes. It makes no device call itself; its workers do, and
// tell it by posted messages what changed.
#pragma once

#include <windows.h>

namespace qp {

// Registers the classes and creates the window (shown). Null on failure.
HWND CreatePanelWindow(HINSTANCE instance, int show);

// The accelerators: F5 refresh, Ctrl+S save.
HACCEL CreatePanelAccelerators();

// Ends the workers after the message loop, each with a bound; false when
// one was still inside a call of the library.
bool StopPanelWorkers(DWORD timeoutMs);

}  // namespace qp
