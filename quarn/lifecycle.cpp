#include "quarn/lifecycle.h"

#include "device/access_lock.h"

namespace quarn {

void LibraryAttach()
{
    CreateAccessLock();
}

void LibraryDetach()
{
    CloseAccessLock();
}

}  // namespace quarn
