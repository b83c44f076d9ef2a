// quarn_demo: a host program's view of quarn.dll. Loads the library, probes
// the driver, reads the input ports and writes and reads back an EEPROM byte.
#include "include/quarn.h"

#include <windows.h>

#include <cstdio>

namespace {

template <typename Function>
Function Lookup(HMODULE dll, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace

int main()
{
    HMODULE dll = LoadLibraryA("quarn.dll");
    if (dll == nullptr) {
        std::printf("cannot load quarn.dll (error %lu)\n", GetLastError());
        return 1;
    }
    const auto testDriver = Lookup<QUARN_PFN_TestDriver>(dll, "TestDriver");
    const auto getPorts = Lookup<QUARN_PFN_DoGetInDataPorts>(dll, "DoGetInDataPorts");
    const auto write = Lookup<QUARN_PFN_DoEEPROMWrite>(dll, "DoEEPROMWrite");
    const auto read2 = Lookup<QUARN_PFN_DoEEPROMRead2>(dll, "DoEEPROMRead2");
    if (!testDriver || !getPorts || !write || !read2) {
        std::printf("quarn.dll lacks an export\n");
        return 1;
    }

    int status = 0;
    const int probe = testDriver();
    std::printf("TestDriver: %d (%s)\n", probe, probe == QUARN_DRIVER_REACHABLE ? "driver reachable" : "no driver");
    if (probe != QUARN_DRIVER_REACHABLE) {
        FreeLibrary(dll);
        return 1;
    }

    unsigned char p1 = 0, p2 = 0, p3 = 0, mask = 0;
    if (getPorts(&p1, &p2, &p3, &mask) == QUARN_SUCCESS)
        std::printf("DoGetInDataPorts: ports 0x%02x 0x%02x 0x%02x, delivered mask %u\n", p1, p2, p3, mask);
    else
        std::printf("DoGetInDataPorts failed\n"), status = 1;

    const unsigned short address = 0x10;
    unsigned char byte = 0;
    const int before = read2(address, &byte);
    if (before == QUARN_READ2_FAILURE) {
        std::printf("DoEEPROMRead2 failed\n");
        FreeLibrary(dll);
        return 1;
    }
    const unsigned char value = static_cast<unsigned char>(before + 1);
    const int written = write(address, value);
    const int after = read2(address, &byte);
    std::printf("EEPROM[0x%02x]: was 0x%02x; DoEEPROMWrite(0x%02x) = %d; DoEEPROMRead2 = 0x%02x: %s\n", address,
                before, value, written, after, written == QUARN_SUCCESS && after == value ? "ok" : "MISMATCH");
    if (written != QUARN_SUCCESS || after != value)
        status = 1;

    FreeLibrary(dll);
    return status;
}
