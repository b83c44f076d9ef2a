/* A host of quarn.dll built with MSVC: add include\ to the include path and
   quarn.lib to the linker's input (Win32 only, no C run time needed):
     cl /I include ports.c quarn.lib user32.lib */
#include <windows.h>

#include "quarn.h"

int main(void)
{
    char text[64];
    DWORD written;
    unsigned char port, byte;
    int length, eeprom;
    if (TestDriver() != QUARN_DRIVER_REACHABLE || DoGetInDataPort(&port) != QUARN_SUCCESS)
        return 1;
    eeprom = DoEEPROMRead2(0x10, &byte); /* the byte, or QUARN_READ2_FAILURE */
    length = wsprintfA(text, "port1 = %u, EEPROM[0x10] = %d\r\n", port, eeprom);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)length, &written, NULL);
    return 0;
}
