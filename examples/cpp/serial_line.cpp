// A C++ host of quarn.dll: reads the input ports, then waits for a line on
// the device's serial channel and prints it (MinGW):
//   i686-w64-mingw32-g++ -std=c++17 serial_line.cpp -I include -L lib -lquarn -static -o serial_line.exe
#include "quarn.h"
#include "quarn_ring.h"

#include <cstdio>
#include <string>

int main()
{
    unsigned char port1, port2, port3, mask;
    if (DoGetInDataPorts(&port1, &port2, &port3, &mask) == QUARN_SUCCESS)
        std::printf("ports %u %u %u\n", port1, port2, port3);

    // The library is loaded, so the ring's section exists and a pump fills it.
    QuarnRing ring;
    if (QuarnRingOpen(&ring) != QUARN_RING_OK)
        return 1;
    std::string line;
    unsigned char bytes[256];
    while (line.find('\n') == std::string::npos && QuarnRingWait(&ring, 10000))
        line.append(reinterpret_cast<const char*>(bytes), QuarnRingRead(&ring, bytes, sizeof bytes));
    QuarnRingClose(&ring);
    std::printf("received: %s", line.c_str());
    return line.empty() ? 1 : 0;
}
