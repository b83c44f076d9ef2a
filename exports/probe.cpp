// TestDriver and DoEEPROMRead3: is the device's driver reachable?
#include "lock/access_lock.h"
#include "device/device_link.h"

using namespace quarn;

namespace {

int ProbeDriver()
{
    // The handle is the probe's own and closes before it returns: nothing a
    // request in progress uses is touched.
    if (!OpenDeviceLink())
        return kDriverUnreachable;
    // A reachable driver also frees a lock left taken by a holder that no
    // longer runs, so that the next caller has it without a time-out. A live
    // holder keeps it.
    FreeAccessLockOfGoneHolder();
    return kDriverReachable;
}

}  // namespace

extern "C" int QUARN_CALL TestDriver()
{
    return ProbeDriver();
}

extern "C" int QUARN_CALL DoEEPROMRead3()
{
    return ProbeDriver();
}
