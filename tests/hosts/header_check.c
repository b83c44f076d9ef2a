/* Both public headers in one translation unit, compiled as strict C89 and
   (as header_check.cpp) as C++98: every declaration must be valid there. */
#include "quarn.h"
#include "quarn_ring.h"

int HeaderCheck(void)
{
    QuarnRing ring;
    QUARN_PFN_TestDriver probe = TestDriver;
    long position = -1;
    if (QuarnRingOpen(&ring) == QUARN_RING_OK) {
        unsigned char bytes[16];
        position = QuarnRingWritePosition(&ring) + QuarnRingRead(&ring, bytes, sizeof bytes);
        QuarnRingWait(&ring, 0);
        QuarnRingClose(&ring);
    }
    return probe() == QUARN_DRIVER_REACHABLE && position >= 0;
}

int main(void)
{
    return HeaderCheck() ? 0 : 1;
}
