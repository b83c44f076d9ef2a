/* A host linked through the kit's CMake package or pkg-config file: reads
   the ports and an EEPROM byte and prints the version it was built with. */
#include <windows.h>

#include "quarn.h"

int main(void)
{
    char line[128];
    DWORD written;
    unsigned char port, byte;
    int length;
    if (TestDriver() != QUARN_DRIVER_REACHABLE || DoGetInDataPort(&port) != QUARN_SUCCESS ||
        DoEEPROMRead(0x33, &byte) != QUARN_SUCCESS)
        return 1;
    length = wsprintfA(line, "quarn %s (%d): port1 %u, EEPROM[0x33] 0x%02X\r\n", QUARN_VERSION_STRING, QUARN_VERSION,
                       port, byte);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, NULL);
    return 0;
}
