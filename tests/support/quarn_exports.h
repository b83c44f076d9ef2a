// The library's exports resolved by name from a loaded quarn.dll, and the
// way a host's message loop stops its receive pump.
#pragma once

#include "include/quarn.h"
#include "tests/support/windows.h"

#include <windows.h>

namespace quarntest {

struct QuarnExports {
    QUARN_PFN_DoGetInDataPorts DoGetInDataPorts = nullptr;
    QUARN_PFN_DoGetInDataPort DoGetInDataPort = nullptr;
    QUARN_PFN_DoEEPROMRead DoEEPROMRead = nullptr;
    QUARN_PFN_DoEEPROMRead2 DoEEPROMRead2 = nullptr;
    QUARN_PFN_DoEEPROMWrite DoEEPROMWrite = nullptr;
    QUARN_PFN_TestDriver TestDriver = nullptr;
    QUARN_PFN_DoEEPROMRead3 DoEEPROMRead3 = nullptr;

    // Resolves every export; false when one is missing.
    bool Resolve(const QuarnLibrary& library) { return Resolve(library.Module()); }
    bool Resolve(HMODULE module)
    {
        Look(module, "DoGetInDataPorts", DoGetInDataPorts);
        Look(module, "DoGetInDataPort", DoGetInDataPort);
        Look(module, "DoEEPROMRead", DoEEPROMRead);
        Look(module, "DoEEPROMRead2", DoEEPROMRead2);
        Look(module, "DoEEPROMWrite", DoEEPROMWrite);
        Look(module, "TestDriver", TestDriver);
        Look(module, "DoEEPROMRead3", DoEEPROMRead3);
        return DoGetInDataPorts && DoGetInDataPort && DoEEPROMRead && DoEEPROMRead2 && DoEEPROMWrite &&
               TestDriver && DoEEPROMRead3;
    }

private:
    template <typename Pointer>
    static void Look(HMODULE module, const char* name, Pointer& pointer)
    {
        pointer = reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};

// Stops the library's receive pump the way a host's message loop does: the
// loading thread (this one) retrieves WM_QUIT.
inline void RetrieveQuit(UINT how = PM_REMOVE)
{
    PostQuitMessage(0);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, how);
    if (how == PM_NOREMOVE)
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
}

}  // namespace quarntest
