/* A C host of quarn.dll, linked through its import library: writes an
   EEPROM byte and reads it back. From the kit's folder:
     MinGW:            i686-w64-mingw32-gcc examples/c/eeprom.c -I include -L lib -lquarn -o eeprom.exe
     clang + lld-link: clang --target=i686-pc-windows-msvc -fuse-ld=lld examples/c/eeprom.c -I include lib/quarn.lib -o eeprom.exe
     Visual Studio:    cl /I include examples\c\eeprom.c lib\quarn.lib */
#include <stdio.h>

#include "quarn.h"

int main(void)
{
    unsigned char value;
    if (TestDriver() != QUARN_DRIVER_REACHABLE) {
        fprintf(stderr, "the device's driver cannot be reached\n");
        return 1;
    }
    if (DoEEPROMWrite(0x10, 0x42) != QUARN_SUCCESS || DoEEPROMRead(0x10, &value) != QUARN_SUCCESS) {
        fprintf(stderr, "the EEPROM cannot be written or read\n");
        return 1;
    }
    printf("EEPROM[0x10] = 0x%02X\n", value);
    return 0;
}
