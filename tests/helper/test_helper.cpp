// quarn_test_helper: the child process of tests that span processes.
//
//   quarn_test_helper echo ARGS...        print each argument on a line of its own
//   quarn_test_helper exit CODE           end with exit code CODE
//   quarn_test_helper open-device READY   open the device path, set event READY, then wait to be killed
//   quarn_test_helper device-request B0 B1 B2 B3 B4
//                                         send the 5-byte request to the device path (one reply
//                                         byte offered), print "ok COUNT" or "error CODE"
//   quarn_test_helper hold-lock READY [exit]
//                                         take the library's access lock, set event READY, then wait to
//                                         be killed, or end at once, leaving the lock taken
//   quarn_test_helper run STEP...         run the steps in order:
//       load             load quarn.dll (from beside this program) on this thread
//       load-on-thread   load it on a thread of its own, which then ends
//       load-as:NAME     load another build of the library, NAME.dll beside this program
//       probe            call the library's TestDriver and print "probe RESULT"
//       unload           FreeLibrary
//       quit             retrieve WM_QUIT on this thread
//       signal:NAME      set the named event NAME
//       wait:NAME        wait for the named event NAME
//       sleep:MS         sleep MS milliseconds, or sleep:forever
//       exit:CODE        end the process with ExitProcess(CODE)
//       hook:WHAT        install a WH_GETMESSAGE hook of the host's own on this thread (before
//                        loading, it is older than the library's) that, on WM_QUIT, does WHAT:
//                        exit (ExitProcess(9)), block (waits for good) or unload (FreeLibrary)
//       worker-exit:MS   start a thread that ends the process with ExitProcess(8) after MS ms
//       print:TEXT       print TEXT on a line
//       read:ADDR        call the library's DoEEPROMRead(ADDR) and print its result and byte
//       hammer:N         start N threads that call the library's DoEEPROMRead2 without a pause
//       loop-read:MS     call the library's DoEEPROMRead(4) over and over for MS ms, then print
//                        "calls N failed F longest MS" (the longest call's time)
//       take-lock        take the access lock's event alone, as an older library's holder does
//       free-lock        set it again
#include "common/constants.h"
#include "common/unique_resource.h"
#include "sim/protocol.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 3;

bool Signal(const char* eventName)
{
    quarn::UniqueHandle event(OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName));
    return event && SetEvent(event.Get());
}

bool WaitFor(const char* eventName)
{
    quarn::UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, eventName));
    return event && WaitForSingleObject(event.Get(), 120000) == WAIT_OBJECT_0;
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

int DeviceRequest(char** bytes)
{
    quarn::UniqueFile device(CreateFileA(SIM_DEVICE_PATH_A, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    unsigned char packet[SIM_PACKET_SIZE];
    for (unsigned i = 0; i < SIM_PACKET_SIZE; ++i)
        packet[i] = static_cast<unsigned char>(std::strtoul(bytes[i], nullptr, 0));
    unsigned char reply = 0;
    DWORD count = 0;
    if (!device || !DeviceIoControl(device.Get(), SIM_IOCTL_DEVICE_REQUEST, packet, sizeof(packet), &reply,
                                    sizeof(reply), &count, nullptr)) {
        std::printf("error %lu\n", GetLastError());
        return kFailed;
    }
    std::printf("ok %lu\n", count);
    return 0;
}

// The lock event as the library creates it: auto-reset, initially free.
int HoldLock(const char* ready, bool thenExit)
{
    quarn::UniqueHandle lock(CreateEventA(nullptr, FALSE, TRUE, quarn::kAccessLockName));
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

std::string LibraryPath(const std::string& name = "quarn.dll")
{
    char path[MAX_PATH] = {};
    std::string folder(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    return folder.substr(0, folder.find_last_of("\\/") + 1) + name;
}

HMODULE gLibrary = nullptr;

DWORD WINAPI LoadAndEnd(LPVOID)
{
    gLibrary = LoadLibraryA(LibraryPath().c_str());
    return 0;
}

// What the host's own hook does at WM_QUIT.
std::string gHookAction;
HHOOK gHostHook = nullptr;

LRESULT CALLBACK HostHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (reinterpret_cast<const MSG*>(lParam)->message == WM_QUIT) {
        std::fflush(stdout);
        if (gHookAction == "exit")
            ExitProcess(9);
        if (gHookAction == "block")
            Sleep(INFINITE);
        if (gHookAction == "unload" && gLibrary != nullptr)
            FreeLibrary(std::exchange(gLibrary, nullptr));
    }
    return CallNextHookEx(gHostHook, code, wParam, lParam);
}

DWORD WINAPI ExitAfter(LPVOID ms)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(ms)));
    std::fflush(stdout);
    ExitProcess(8);
}

using Read2 = int(WINAPI*)(int, unsigned char*);
Read2 gRead2 = nullptr;

DWORD WINAPI Hammer(LPVOID)
{
    for (;;) {
        unsigned char value = 0;
        gRead2(4, &value);
    }
}

// Runs one step; false (with a message) when it failed.
bool Step(std::string_view step)
{
    const std::size_t colon = step.find(':');
    const std::string verb(step.substr(0, colon));
    const std::string arg(colon == std::string_view::npos ? "" : step.substr(colon + 1));
    if (verb == "load") {
        gLibrary = LoadLibraryA(LibraryPath().c_str());
        return gLibrary != nullptr;
    }
    if (verb == "load-as") {
        gLibrary = LoadLibraryA(LibraryPath(arg + ".dll").c_str());
        return gLibrary != nullptr;
    }
    if (verb == "probe") {
        using Probe = int(WINAPI*)();
        const auto probe = gLibrary != nullptr
                               ? reinterpret_cast<Probe>(reinterpret_cast<void*>(GetProcAddress(gLibrary, "TestDriver")))
                               : nullptr;
        if (probe == nullptr)
            return false;
        std::printf("probe %d\n", probe());
        return true;
    }
    if (verb == "load-on-thread") {
        quarn::UniqueHandle thread(CreateThread(nullptr, 0, LoadAndEnd, nullptr, 0, nullptr));
        return thread && WaitForSingleObject(thread.Get(), 30000) == WAIT_OBJECT_0 && gLibrary != nullptr;
    }
    if (verb == "unload")
        return gLibrary != nullptr && FreeLibrary(gLibrary);
    if (verb == "quit") {
        PostQuitMessage(0);
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
        return message.message == WM_QUIT;
    }
    if (verb == "signal")
        return Signal(arg.c_str());
    if (verb == "wait")
        return WaitFor(arg.c_str());
    if (verb == "sleep") {
        Sleep(arg == "forever" ? INFINITE : static_cast<DWORD>(std::atol(arg.c_str())));
        return true;
    }
    if (verb == "hook") {
        gHookAction = arg;
        gHostHook = SetWindowsHookExA(WH_GETMESSAGE, HostHook, nullptr, GetCurrentThreadId());
        return gHostHook != nullptr;
    }
    if (verb == "worker-exit") {
        quarn::UniqueHandle thread(CreateThread(nullptr, 0, ExitAfter,
                                                reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(std::atol(arg.c_str()))),
                                                0, nullptr));
        return static_cast<bool>(thread);
    }
    if (verb == "print") {
        std::printf("%s\n", arg.c_str());
        std::fflush(stdout);
        return true;
    }
    if (verb == "read") {
        using Read = int(WINAPI*)(int, unsigned char*);
        const auto read = gLibrary != nullptr
                              ? reinterpret_cast<Read>(reinterpret_cast<void*>(GetProcAddress(gLibrary, "DoEEPROMRead")))
                              : nullptr;
        unsigned char value = 0;
        if (read == nullptr)
            return false;
        const int result = read(std::atoi(arg.c_str()), &value);
        std::printf("read %d %u\n", result, value);
        return true;
    }
    if (verb == "hammer") {
        gRead2 = gLibrary != nullptr
                     ? reinterpret_cast<Read2>(reinterpret_cast<void*>(GetProcAddress(gLibrary, "DoEEPROMRead2")))
                     : nullptr;
        if (gRead2 == nullptr)
            return false;
        for (int t = std::atoi(arg.c_str()); t > 0; --t)
            if (!quarn::UniqueHandle(CreateThread(nullptr, 0, Hammer, nullptr, 0, nullptr)))
                return false;
        return true;
    }
    if (verb == "loop-read") {
        using Read = int(WINAPI*)(int, unsigned char*);
        const auto read = gLibrary != nullptr
                              ? reinterpret_cast<Read>(reinterpret_cast<void*>(GetProcAddress(gLibrary, "DoEEPROMRead")))
                              : nullptr;
        if (read == nullptr)
            return false;
        const ULONGLONG end = GetTickCount64() + std::atol(arg.c_str());
        unsigned long calls = 0, failed = 0;
        ULONGLONG longest = 0;
        while (GetTickCount64() < end) {
            unsigned char value = 0;
            const ULONGLONG start = GetTickCount64();
            failed += read(4, &value) != 0;
            ++calls;
            longest = std::max(longest, GetTickCount64() - start);
        }
        std::printf("calls %lu failed %lu longest %llu\n", calls, failed, longest);
        return true;
    }
    if (verb == "take-lock" || verb == "free-lock") {
        // The event as the library creates it; kept open between the steps.
        static HANDLE lock = CreateEventA(nullptr, FALSE, TRUE, quarn::kAccessLockName);
        if (lock == nullptr)
            return false;
        return verb == "free-lock" ? SetEvent(lock) != FALSE : WaitForSingleObject(lock, 30000) == WAIT_OBJECT_0;
    }
    if (verb == "exit") {
        std::fflush(stdout);
        ExitProcess(static_cast<UINT>(std::atoi(arg.c_str())));
    }
    return false;
}

int Run(int count, char** steps)
{
    for (int i = 0; i < count; ++i)
        if (!Step(steps[i])) {
            std::printf("step %s failed: error %lu\n", steps[i], GetLastError());
            return kFailed;
        }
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
    if (command == "device-request" && argc == 2 + static_cast<int>(SIM_PACKET_SIZE))
        return DeviceRequest(argv + 2);
    if (command == "hold-lock" && (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "exit")))
        return HoldLock(argv[2], argc == 4);
    if (command == "run")
        return Run(argc - 2, argv + 2);
    std::fprintf(stderr, "quarn_test_helper: unknown command\n");
    return kUsage;
}
