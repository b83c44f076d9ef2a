// What holds up quarnctl's calls, told from outside the library (its lock's
// record, the lock's event, the ring; tools/cli/lock_look.h): with
// --verbose, lines on stderr before and while each call of the library
// waits, and a failed call's result and cause after it; the lock command
// shows the same once.
#pragma once

#include "tools/quarnctl/console.h"

#include <windows.h>

#include <string>

namespace quarnctl {

// --verbose: starts the watch, which from then on tells on stderr what
// holds up each call and what becomes of the ring's owner and its pump.
void StartVerbose();
bool Verbose();
// Stops the watch (before the process ends).
void StopVerbose();

// One call of the library under the watch. The thread's last error is kept
// across the watch's own work, so that the caller reads the library's.
class WatchedCall {
public:
    explicit WatchedCall(std::string what);
    // The call returned result; failed when it is not its success.
    void Done(int result, bool failed);
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    std::string what_;
};

// Runs call (a library call returning int) under the watch, its name what.
template <typename Call>
int Watched(const std::string& what, int success, Call call)
{
    if (!Verbose())
        return call();
    WatchedCall watch(what);
    const int result = call();
    const DWORD cause = GetLastError();
    watch.Done(result, result != success);
    SetLastError(cause);
    return result;
}

// quarnctl lock [--json]
int LockCommand(const Args& args);

}  // namespace quarnctl
