// The status strip's word on a call of the panel's own that waits: who
// holds the device lock, read from outside the library
// (tools/cli/lock_look.h).
#pragma once

#include "tools/cli/lock_look.h"

#include <string>

namespace qp {

// "lock held by host.exe (pid 1234) for 2.10 s" and
// the like; looked at when asked (while a call waits, at the status
// strip's pace).
std::wstring HolderLine(quarncli::LockLook& look);

}  // namespace qp
