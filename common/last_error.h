// Why an export failed, told through the thread's last error.
//
// Every failed export leaves its cause in the thread's last error
// (GetLastError), as Windows functions do; the result codes stay as they
// are. The causes, set where each failure is known:
//   ERROR_INVALID_PARAMETER  a pointer the function must write is null
//   ERROR_TIMEOUT            the lock was not had within AccessLockTimeout,
//                            or it was freed by force from this caller
//                            (another caller's time-out) before its request
//   the platform's own code  the device could not be opened (CreateFileA's:
//                            ERROR_FILE_NOT_FOUND when no driver answers the
//                            path), a request failed (DeviceIoControl's), or
//                            the lock could not be waited for at all
//   ERROR_INVALID_DATA       the device answered every attempt with no bytes
// A success leaves the last error as the platform left it.
#pragma once

#include <windows.h>

namespace quarn {

// A cause that the platform reported as 0 is still a failure.
inline constexpr DWORD kUnknownFailure = ERROR_GEN_FAILURE;

// True for ERROR_SUCCESS; otherwise sets the thread's last error to cause
// and returns false.
inline bool Succeeded(DWORD cause)
{
    if (cause == ERROR_SUCCESS)
        return true;
    SetLastError(cause);
    return false;
}

// Sets the cause of a failure; returns false, or the given failure result.
inline bool FailedWith(DWORD cause)
{
    SetLastError(cause);
    return false;
}
inline int FailedWith(DWORD cause, int result)
{
    SetLastError(cause);
    return result;
}

// The thread's last error as the cause of a failure that just happened.
inline DWORD LastFailure()
{
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : kUnknownFailure;
}

}  // namespace quarn
