// quarn.dll: the entry point.
#include "quarn/lifecycle.h"

#include <windows.h>

// Never fails a load: whatever attach achieved, the exports report their own
// failures. The reserved argument tells the end of the process (non-null)
// from an unload.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        quarn::LibraryAttach();
        break;
    case DLL_PROCESS_DETACH:
        quarn::LibraryDetach(reserved != nullptr);
        break;
    default:
        break;  // thread notifications do nothing
    }
    return TRUE;
}
