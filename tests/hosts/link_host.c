/*
 * link_host: a host program of quarn.dll in plain C89, without the C run
 * time, so that the same source builds with MinGW and with an MSVC-ABI
 * toolchain. It reaches the seven exports one of three ways:
 *
 *   built with QUARN_HOST_LINKED: through an import library (libquarn.a or
 *   quarn.lib), the calls bound by the loader;
 *   otherwise LoadLibraryA and GetProcAddress, by name ("name") or by
 *   ordinal ("ordinal"), as the first argument says.
 *
 *   link_host [name|ordinal] VALUE
 *
 * It writes VALUE to EEPROM address 0x123, reads it back both ways, reads
 * the ports, and prints one line per call with its result.
 */
#include <windows.h>

#include <stdarg.h>

#include "quarn.h"

#define HOST_ADDRESS 0x123

typedef struct HostExports {
    QUARN_PFN_DoGetInDataPorts DoGetInDataPorts;
    QUARN_PFN_TestDriver TestDriver;
    QUARN_PFN_DoEEPROMWrite DoEEPROMWrite;
    QUARN_PFN_DoEEPROMRead DoEEPROMRead;
    QUARN_PFN_DoEEPROMRead2 DoEEPROMRead2;
    QUARN_PFN_DoEEPROMRead3 DoEEPROMRead3;
    QUARN_PFN_DoGetInDataPort DoGetInDataPort;
} HostExports;

static void Say(const char* format, ...)
{
    char line[256];
    DWORD written;
    int length;
    va_list args;
    va_start(args, format);
    length = wvsprintfA(line, format, args);
    va_end(args);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, NULL);
}

/* The arguments after the program's name, split at spaces. */
static int Arguments(char* words[], int most)
{
    char* at = GetCommandLineA();
    int count = 0;
    char end = ' ';
    if (*at == '"') {
        end = '"';
        ++at;
    }
    while (*at != '\0' && *at != end)
        ++at;
    if (*at == '"')
        ++at;
    for (;;) {
        while (*at == ' ' || *at == '\t')
            *at++ = '\0';
        if (*at == '\0' || count == most)
            return count;
        words[count++] = at;
        while (*at != '\0' && *at != ' ' && *at != '\t')
            ++at;
    }
}

static int Number(const char* text)
{
    int value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (*text++ - '0');
    return value;
}

#ifdef QUARN_HOST_LINKED
static int Resolve(HostExports* dll, const char* how)
{
    (void)how;
    dll->DoGetInDataPorts = DoGetInDataPorts;
    dll->TestDriver = TestDriver;
    dll->DoEEPROMWrite = DoEEPROMWrite;
    dll->DoEEPROMRead = DoEEPROMRead;
    dll->DoEEPROMRead2 = DoEEPROMRead2;
    dll->DoEEPROMRead3 = DoEEPROMRead3;
    dll->DoGetInDataPort = DoGetInDataPort;
    return 1;
}
#else
static int Same(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static FARPROC Find(HMODULE module, int byOrdinal, const char* name, WORD ordinal)
{
    return GetProcAddress(module, byOrdinal ? MAKEINTRESOURCEA(ordinal) : name);
}

static int Resolve(HostExports* dll, const char* how)
{
    HMODULE module = LoadLibraryA("quarn.dll");
    int byOrdinal = Same(how, "ordinal");
    if (module == NULL || !(byOrdinal || Same(how, "name")))
        return 0;
    dll->DoGetInDataPorts = (QUARN_PFN_DoGetInDataPorts)Find(module, byOrdinal, "DoGetInDataPorts", 1);
    dll->TestDriver = (QUARN_PFN_TestDriver)Find(module, byOrdinal, "TestDriver", 2);
    dll->DoEEPROMWrite = (QUARN_PFN_DoEEPROMWrite)Find(module, byOrdinal, "DoEEPROMWrite", 3);
    dll->DoEEPROMRead = (QUARN_PFN_DoEEPROMRead)Find(module, byOrdinal, "DoEEPROMRead", 4);
    dll->DoEEPROMRead2 = (QUARN_PFN_DoEEPROMRead2)Find(module, byOrdinal, "DoEEPROMRead2", 5);
    dll->DoEEPROMRead3 = (QUARN_PFN_DoEEPROMRead3)Find(module, byOrdinal, "DoEEPROMRead3", 6);
    dll->DoGetInDataPort = (QUARN_PFN_DoGetInDataPort)Find(module, byOrdinal, "DoGetInDataPort", 7);
    return dll->DoGetInDataPorts && dll->TestDriver && dll->DoEEPROMWrite && dll->DoEEPROMRead &&
           dll->DoEEPROMRead2 && dll->DoEEPROMRead3 && dll->DoGetInDataPort;
}
#endif

int main(void)
{
    char* words[2];
    HostExports dll;
    unsigned char value, byte, port1, port2, port3, mask, port;
    int count = Arguments(words, 2);
    int result;
#ifdef QUARN_HOST_LINKED
    if (count != 1) {
        Say("usage: link_host VALUE\r\n");
        return 2;
    }
    words[1] = words[0];
#else
    if (count != 2) {
        Say("usage: link_host name|ordinal VALUE\r\n");
        return 2;
    }
#endif
    if (!Resolve(&dll, words[0])) {
        Say("cannot reach the exports (%s)\r\n", words[0]);
        return 1;
    }
    value = (unsigned char)Number(words[1]);

    Say("TestDriver %d\r\n", dll.TestDriver());
    Say("DoEEPROMRead3 %d\r\n", dll.DoEEPROMRead3());
    Say("DoEEPROMWrite %d\r\n", dll.DoEEPROMWrite(HOST_ADDRESS, value));
    byte = 0;
    result = dll.DoEEPROMRead(HOST_ADDRESS, &byte);
    Say("DoEEPROMRead %d %d\r\n", result, byte);
    byte = 0;
    Say("DoEEPROMRead2 %d\r\n", dll.DoEEPROMRead2(HOST_ADDRESS, &byte));
    port1 = port2 = port3 = mask = 0;
    result = dll.DoGetInDataPorts(&port1, &port2, &port3, &mask);
    Say("DoGetInDataPorts %d %d %d %d %d\r\n", result, port1, port2, port3, mask);
    port = 0;
    result = dll.DoGetInDataPort(&port);
    Say("DoGetInDataPort %d %d\r\n", result, port);
    return 0;
}
