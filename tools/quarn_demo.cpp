// quarn_demo: a host program's view of quarn.dll. Loads the library, probes
// the driver, reads the input ports, writes and reads back an EEPROM byte, and
// reads serial bytes from the shared receive ring that the library fills.
// The serial bytes come from the simulated device, through its control
// channel.
#include "include/quarn.h"
#include "sim/client/sim_control.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

// Gives null when the DLL has no export of that name, so the result must be checked before it is
// called. Function must match the export's real signature, as the casts check nothing.
template <typename Function>
Function Lookup(HMODULE dll, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace

// Returns 0 only when each step succeeded. A failure to load, probe or first read the EEPROM ends
// the run; a later mismatch or a failed port read only sets status, and the remaining steps still
// run.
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
    // The result carries either the byte or the failure code, so it stays an int until the code
    // has been ruled out.
    const int before = read2(address, &byte);
    if (before == QUARN_READ2_FAILURE) {
        std::printf("DoEEPROMRead2 failed\n");
        FreeLibrary(dll);
        return 1;
    }
    // A value that differs from the old one shows that the write took effect. The cast wraps it:
    // 0xFF becomes 0x00. The cell is not restored, so each successful run leaves it changed.
    const unsigned char value = static_cast<unsigned char>(before + 1);
    const int written = write(address, value);
    const int after = read2(address, &byte);
    std::printf("EEPROM[0x%02x]: was 0x%02x; DoEEPROMWrite(0x%02x) = %d; DoEEPROMRead2 = 0x%02x: %s\n", address,
                before, value, written, after, written == QUARN_SUCCESS && after == value ? "ok" : "MISMATCH");
    if (written != QUARN_SUCCESS || after != value)
        status = 1;

    // The ring, mapped by name as any reader program maps it.
    quarn::UniqueHandle section(OpenFileMappingA(FILE_MAP_READ, FALSE, "KelvorinUSBRS232FileMappedHandleName"));
    quarn::UniqueView<const unsigned char> view(
        section ? static_cast<const unsigned char*>(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, 100017)) : nullptr);
    const unsigned char* ring = view.Get();
    auto sim = quarnsim::SimControl::Open();
    if (ring != nullptr && sim) {
        // Another thread moves the position while this one looks, so each call loads it afresh and
        // atomically.
        const auto position = [ring] {
            return std::atomic_ref<const long>(*reinterpret_cast<const long*>(ring + 100012)).load();
        };
        // Taken before Feed, or bytes that had already arrived would be missed.
        const long from = position();
        const std::string line = "hello from the serial line";
        sim->Feed(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        // The position wraps at 100001: from 99990, the 26 bytes of the line end at 100016 %
        // 100001 = 15.
        const long want = static_cast<long>((from + line.size()) % 100001);
        // Waits up to about two seconds. Running out is not handled here: the text then comes out
        // short and the comparison below reports it.
        for (int i = 0; i < 200 && position() != want; ++i)
            Sleep(10);
        std::string received;
        // Reads from the old position up to, but not including, the current one, stepping from
        // 100000 back to 0.
        for (long at = from; at != position(); at = (at + 1) % 100001)
            received += static_cast<char>(ring[at]);
        std::printf("ring: position %ld -> %ld, received \"%s\": %s\n", from, position(), received.c_str(),
                    received == line ? "ok" : "MISMATCH");
        if (received != line)
            status = 1;
    } else {
        std::printf("ring or simulated device not available\n");
        status = 1;
    }
    // ring points into this view, so nothing may read through it from here on.
    view.Reset();
    section.Reset();
    FreeLibrary(dll);
    return status;
}
