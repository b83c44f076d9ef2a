// quarn_test_helper: the child process of tests that span processes.
//
//   quarn_test_helper echo ARGS...        print each argument on a line of its own
//   quarn_test_helper exit CODE           end with exit code CODE
//   quarn_test_helper open-device READY   open the device path, set event READY, then wait to be killed
//   quarn_test_helper hold-lock READY [exit]
//                                         take the library's access lock, set event READY, then wait to
//                                         be killed, or end at once, leaving the lock taken
#include "common/unique_resource.h"
#include "sim/protocol.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 3;

bool Signal(const char* eventName)
{
    quarn::UniqueHandle event(OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName));
    return event && SetEvent(event.Get());
}

int OpenDevice(const char* ready)
{
    quarn::UniqueFile device(CreateFileA(SIM_DEVICE_PATH_A, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!device) {
        std::printf("open failed: %lu\n", GetLastError());
        return kFailed;
    }
    if (!Signal(ready))
        return kFailed;
    Sleep(INFINITE);
    return 0;
}

// The lock event as the library creates it: auto-reset, initially free.
int HoldLock(const char* ready, bool thenExit)
{
    quarn::UniqueHandle lock(CreateEventA(nullptr, FALSE, TRUE, "KelvorinDLLEvent"));
    if (!lock || WaitForSingleObject(lock.Get(), 30000) != WAIT_OBJECT_0) {
        std::printf("cannot take the lock: %lu\n", GetLastError());
        return kFailed;
    }
    if (!Signal(ready))
        return kFailed;
    if (!thenExit)
        Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Plain \n line ends, as the tests compare output byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2)
        return kUsage;
    const std::string_view command = argv[1];
    if (command == "echo") {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    if (command == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (command == "open-device" && argc == 3)
        return OpenDevice(argv[2]);
    if (command == "hold-lock" && (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "exit")))
        return HoldLock(argv[2], argc == 4);
    std::fprintf(stderr, "quarn_test_helper: unknown command\n");
    return kUsage;
}
