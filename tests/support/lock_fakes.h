// Fakes of the platform calls through which the library uses the lock, for
// tests that must see the lock work from inside the library.
#pragma once

#include "tests/support/import_patch.h"

#include <windows.h>

namespace quarntest {

// Counts the library's requests that are at the device at once, through
// its import of DeviceIoControl (each request takes a millisecond more, as
// at a real device): while the lock works, never more than one. One
// counter at a time.
class InFlightCounter {
public:
    explicit InFlightCounter(HMODULE library);
    ~InFlightCounter();
    InFlightCounter(const InFlightCounter&) = delete;
    InFlightCounter& operator=(const InFlightCounter&) = delete;

    bool Applied() const { return patch_.Applied(); }
    // The most requests that were at the device together.
    int Most() const;

private:
    ImportPatch patch_;
};

}  // namespace quarntest
