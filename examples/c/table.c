/* A C host that loads quarn.dll at run time and looks up all seven
   functions into one table, by name, with no import library: the form for a
   host that must start, and say so, where the library is missing. It builds
   without a warning under -Wall -Wextra, as C and as C++. From the kit's
   folder:
     MinGW:            i686-w64-mingw32-gcc -Wall -Wextra examples/c/table.c -I include -o table.exe
     clang + lld-link: clang --target=i686-pc-windows-msvc -fuse-ld=lld -Wall -Wextra examples/c/table.c -I include -o table.exe
     Visual Studio:    cl /W4 /I include examples\c\table.c */
#include <windows.h>

#include <stdio.h>

#include "quarn.h"

typedef struct QuarnTable {
    QUARN_PFN_DoGetInDataPorts DoGetInDataPorts;
    QUARN_PFN_TestDriver TestDriver;
    QUARN_PFN_DoEEPROMWrite DoEEPROMWrite;
    QUARN_PFN_DoEEPROMRead DoEEPROMRead;
    QUARN_PFN_DoEEPROMRead2 DoEEPROMRead2;
    QUARN_PFN_DoEEPROMRead3 DoEEPROMRead3;
    QUARN_PFN_DoGetInDataPort DoGetInDataPort;
} QuarnTable;

/* Fills the table from the loaded library; 0 when a function is missing
   (not this library, or not this version of it). */
static int LoadTable(HMODULE dll, QuarnTable* table)
{
    table->DoGetInDataPorts = QUARN_GET_PROC(dll, DoGetInDataPorts);
    table->TestDriver = QUARN_GET_PROC(dll, TestDriver);
    table->DoEEPROMWrite = QUARN_GET_PROC(dll, DoEEPROMWrite);
    table->DoEEPROMRead = QUARN_GET_PROC(dll, DoEEPROMRead);
    table->DoEEPROMRead2 = QUARN_GET_PROC(dll, DoEEPROMRead2);
    table->DoEEPROMRead3 = QUARN_GET_PROC(dll, DoEEPROMRead3);
    table->DoGetInDataPort = QUARN_GET_PROC(dll, DoGetInDataPort);
    return table->DoGetInDataPorts && table->TestDriver && table->DoEEPROMWrite && table->DoEEPROMRead &&
           table->DoEEPROMRead2 && table->DoEEPROMRead3 && table->DoGetInDataPort;
}

int main(void)
{
    QuarnTable quarn;
    unsigned char port1, port2, port3, mask, port, value;
    int status = 1;
    HMODULE dll = LoadLibraryA("quarn.dll");
    if (dll == NULL) {
        fprintf(stderr, "quarn.dll cannot be loaded (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    if (!LoadTable(dll, &quarn)) {
        fprintf(stderr, "quarn.dll lacks a function of quarn.h\n");
    } else if (quarn.TestDriver() != QUARN_DRIVER_REACHABLE || quarn.DoEEPROMRead3() != QUARN_DRIVER_REACHABLE) {
        fprintf(stderr, "the device's driver cannot be reached\n");
    } else if (quarn.DoGetInDataPorts(&port1, &port2, &port3, &mask) != QUARN_SUCCESS ||
               quarn.DoGetInDataPort(&port) != QUARN_SUCCESS || quarn.DoEEPROMWrite(0x20, 0x7E) != QUARN_SUCCESS ||
               quarn.DoEEPROMRead(0x20, &value) != QUARN_SUCCESS) {
        fprintf(stderr, "a call to the device failed\n");
    } else {
        unsigned char again;
        int read2 = quarn.DoEEPROMRead2(0x20, &again); /* the byte, or QUARN_READ2_FAILURE */
        printf("ports %u %u %u (mask %u), port1 %u, EEPROM[0x20] = 0x%02X, DoEEPROMRead2 = %d\n", port1, port2, port3,
               mask, port, value, read2);
        status = 0;
    }
    FreeLibrary(dll);
    return status;
}
