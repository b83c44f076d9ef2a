/* A host of quarn.dll as a Visual Studio project has it: add include\ to
   the include path and quarn.lib to the linker's input. It uses Win32 only,
   no C run time. From the kit's folder:
     MinGW:            i686-w64-mingw32-gcc examples/msvc/ports.c -I include -L lib -lquarn -o ports.exe
     clang + lld-link: clang --target=i686-pc-windows-msvc -fuse-ld=lld examples/msvc/ports.c -I include lib/quarn.lib -luser32 -o ports.exe
     Visual Studio:    cl /I include examples\msvc\ports.c lib\quarn.lib user32.lib */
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
