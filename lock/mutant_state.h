// Whether a mutex is free, owned or abandoned, asked without taking it.
#pragma once

#include "lock/lock_rules.h"

#include <windows.h>

namespace quarn {

// kFree, kOwned, kOwnedByThisThread or kAbandoned; kUnknown when the
// system has no such query or it failed.
MutexSeen QueryMutant(HANDLE mutex);

}  // namespace quarn
