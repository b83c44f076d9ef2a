// quarn.dll: the entry point.
#include "quarn/lifecycle.h"

#include <windows.h>

// Dispatches on the reason alone and never fails a load: whatever attach
// achieved, the exports report their own failures.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        quarn::LibraryAttach();
        break;
    case DLL_PROCESS_DETACH:
        quarn::LibraryDetach();
        break;
    default:
        break;  // thread notifications do nothing
    }
    return TRUE;
}
