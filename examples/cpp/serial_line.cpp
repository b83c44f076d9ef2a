// A C++ host of quarn.dll: reads the input ports, then waits for a line on
// the device's serial channel and prints it. From the kit's folder:
//   MinGW:            i686-w64-mingw32-g++ examples/cpp/serial_line.cpp -I include -L lib -lquarn -static -o serial_line.exe
//   clang + lld-link: clang++ --target=i686-pc-windows-msvc -fuse-ld=lld examples/cpp/serial_line.cpp -I include lib/quarn.lib -o serial_line.exe
//   Visual Studio:    cl /EHsc /I include examples\cpp\serial_line.cpp lib\quarn.lib
#include "quarn.h"
#include "quarn_ring.h"

#include <stdio.h>
#include <string.h>

namespace {

// The ring reader as an owner: the section is unmapped however the scope
// ends.
class Ring {
public:
    Ring() : opened_(QuarnRingOpen(&ring_) == QUARN_RING_OK) {}
    ~Ring()
    {
        if (opened_)
            QuarnRingClose(&ring_);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    bool Opened() const { return opened_; }
    bool Wait(DWORD timeoutMs) { return QuarnRingWait(&ring_, timeoutMs) != 0; }
    long Read(char* into, long room) { return QuarnRingRead(&ring_, into, room); }

private:
    QuarnRing ring_;
    bool opened_;
};

}  // namespace

int main()
{
    unsigned char port1, port2, port3, mask;
    if (DoGetInDataPorts(&port1, &port2, &port3, &mask) == QUARN_SUCCESS)
        printf("ports %u %u %u\n", port1, port2, port3);

    // The library is loaded, so the ring's section exists and a pump fills it.
    Ring ring;
    if (!ring.Opened())
        return 1;
    char line[256] = {};
    long length = 0;
    const long room = static_cast<long>(sizeof line) - 1;
    while (length < room && !memchr(line, '\n', static_cast<size_t>(length)) && ring.Wait(10000))
        length += ring.Read(line + length, room - length);
    printf("received: %s", line);
    return length == 0 ? 1 : 0;
}
