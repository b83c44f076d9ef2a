// quarnpanel: a window onto the device behind quarn.dll, for the people at
// the bench. quarn.dll is linked through its import library, as any host
// links it, so the library is loaded (and its pump started) by the loader
// on this, the window's, thread.
#include "tools/panel/no_window.h"
#include "tools/panel/panel_window.h"

#include <windows.h>
#include <commctrl.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_UPDOWN_CLASS |
                                                      ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    HWND window = qp::CreatePanelWindow(instance, show);
    if (window == nullptr) {
        qp::ReportNoWindow(GetLastError());
        return qp::kExitNoWindow;
    }
    HACCEL accelerators = qp::CreatePanelAccelerators();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Accelerators first, then the dialog keys (Tab, Shift+Tab,
        // mnemonics, Esc) across the window's controls.
        if (TranslateAcceleratorW(window, accelerators, &message))
            continue;
        if (IsWindow(window) && IsDialogMessageW(window, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyAcceleratorTable(accelerators);
    // A worker still inside a call (a lock wait, the library's error box)
    // after this is left to the process's end.
    qp::StopPanelWorkers(3000);
    return static_cast<int>(message.wParam);
}
