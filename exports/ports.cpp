// DoGetInDataPorts and DoGetInDataPort: the device's input ports.
#include "common/last_error.h"
#include "exports/transaction.h"

using namespace quarn;

extern "C" int QUARN_CALL DoGetInDataPorts(unsigned char* port1, unsigned char* port2, unsigned char* port3,
                                           unsigned char* portMask)
{
    // portMask is written on every success: without it, fail before
    // anything is sent rather than crash the host.
    if (portMask == nullptr)
        return FailedWith(ERROR_INVALID_PARAMETER, kResultFailure);

    // Port k is delivered when the reply holds it and its pointer is not
    // null. The mask is read and written back at each step, not gathered:
    // callers may pass one byte for several of the pointers.
    const bool answered =
        LockedRequest(FuncGetInDataPorts, 0, 0, kPortsReplyLength, [&](const ReplyBuffer& reply, LONG length) {
            *portMask = 0;
            if (length > 0 && port1 != nullptr) {
                *port1 = reply[0];
                *portMask |= kPort1Delivered;
            }
            if (length > 1 && port2 != nullptr) {
                *port2 = reply[1];
                *portMask |= kPort2Delivered;
            }
            if (length > 2 && port3 != nullptr) {
                *port3 = reply[2];
                *portMask |= kPort3Delivered;
            }
        });
    return answered ? kResultSuccess : kResultFailure;
}

extern "C" int QUARN_CALL DoGetInDataPort(unsigned char* port)
{
    // The other ports and the mask go to one scratch byte that nobody reads;
    // port is written from the first reply byte before any of them.
    unsigned char scratch;
    return DoGetInDataPorts(port, &scratch, &scratch, &scratch);
}
