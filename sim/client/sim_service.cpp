// Installing, starting and stopping the simulated device's driver service.
#include "sim/client/sim_control.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <iterator>

namespace quarnsim {
namespace {

// The service functions report failure with a null handle, not INVALID_HANDLE_VALUE, and their
// handles need CloseServiceHandle rather than CloseHandle.
struct ServiceHandleTraits {
    using Value = SC_HANDLE;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept { CloseServiceHandle(value); }
};
using UniqueService = quarn::UniqueResource<ServiceHandleTraits>;

constexpr unsigned long kStartTimeoutMs = 15000;
constexpr unsigned long kStopTimeoutMs = 15000;

// Call it right after the Win32 call that failed, since it reads GetLastError. It returns false so
// that a caller can fail and return in one statement.
bool Fail(std::string& error, const std::string& what)
{
    error = what + ": " + ErrorText(GetLastError());
    return false;
}

std::string InstalledDriverPath()
{
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, MAX_PATH);
    return std::string(system) + "\\drivers\\" + SIM_DRIVER_FILE_A;
}

// A file that cannot be opened counts as different, which sends InstallDriver down the replacing
// path. With both end iterators given, files of unequal length compare unequal without reading
// past the shorter one.
bool SameContents(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// A kernel driver image: readable (unreadable tells when it is not), and a
// PE file (the MZ and PE marks).
bool LooksLikeDriver(const std::string& path, std::string& error, bool& unreadable)
{
    quarn::UniqueFile file(
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    unsigned char header[0x400] = {};
    DWORD got = 0;
    unreadable = !file || !ReadFile(file.Get(), header, sizeof header, &got, nullptr);
    if (unreadable)
        return Fail(error, "cannot read " + path);
    DWORD peAt = 0;
    if (got >= 0x40)
        std::memcpy(&peAt, header + 0x3C, sizeof peAt);
    if (got < 0x40 || header[0] != 'M' || header[1] != 'Z' || peAt > got - 4 ||
        std::memcmp(header + peAt, "PE\0\0", 4) != 0) {
        error = path + " is not a driver image (no PE header)";
        return false;
    }
    return true;
}

UniqueService OpenManager()
{
    return UniqueService(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

bool QueryState(SC_HANDLE service, DWORD& state)
{
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
        return false;
    state = status.dwCurrentState;
    return true;
}

// A failed query ends the loop, and the last state seen decides. The initial 0 is no valid service
// state, so a first query that fails yields false.
bool WaitForState(SC_HANDLE service, DWORD wanted, unsigned long timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    DWORD state = 0;
    while (QueryState(service, state) && state != wanted) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(20);
    }
    return state == wanted;
}

// A driver that already runs counts as started. Success means that the control channel opens, not
// merely that the service manager accepted the start.
bool Start(SC_HANDLE service, std::string& error)
{
    if (!StartServiceA(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return Fail(error, "cannot start the simulated device");
    if (!WaitForDriver(kStartTimeoutMs)) {
        error = "the simulated device did not come up";
        return false;
    }
    return true;
}

// A service that is not active passes on to the wait, which then sees SERVICE_STOPPED at once. The
// wait is needed because the driver's unload first lets delayed replies finish and saves the
// EEPROM.
bool Stop(SC_HANDLE service, std::string& error)
{
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return Fail(error, "cannot stop the simulated device");
    if (!WaitForState(service, SERVICE_STOPPED, kStopTimeoutMs)) {
        error = "the simulated device did not stop";
        return false;
    }
    return true;
}

// Empty on failure, with error already set, so callers only return false. The service handle stays
// usable after the manager's handle closes here.
UniqueService OpenSimService(std::string& error)
{
    UniqueService manager = OpenManager();
    if (!manager) {
        Fail(error, "cannot open the service manager");
        return {};
    }
    UniqueService service(OpenServiceA(manager.Get(), SIM_SERVICE_NAME_A, SERVICE_ALL_ACCESS));
    if (!service)
        Fail(error, "the simulated device is not installed (run: quarnsim install quarnsim.sys)");
    return service;
}

}  // namespace

bool InstallDriver(const std::string& sysPath, std::string& error, InstallReport* report)
{
    InstallReport unused;
    InstallReport& told = report ? *report : unused;
    told = {};
    // Nothing changes before the new image is known to be usable: a failed
    // install leaves a running device running, with its state.
    if (!LooksLikeDriver(sysPath, error, told.unreadable))
        return false;
    UniqueService manager = OpenManager();
    if (!manager)
        return Fail(error, "cannot open the service manager");

    const std::string target = InstalledDriverPath();
    UniqueService service(OpenServiceA(manager.Get(), SIM_SERVICE_NAME_A, SERVICE_ALL_ACCESS));
    if (service && SameContents(sysPath, target))
        return Start(service.Get(), error);

    const std::string staged = target + ".new", backup = target + ".old";
    if (!CopyFileA(sysPath.c_str(), staged.c_str(), FALSE))
        return Fail(error, "cannot copy " + sysPath + " to " + staged);
    DWORD state = SERVICE_STOPPED;
    const bool wasRunning = service && QueryState(service.Get(), state) && state != SERVICE_STOPPED;
    // A running driver keeps its image: stop it before replacing the file.
    if (service && !Stop(service.Get(), error)) {
        DeleteFileA(staged.c_str());
        return false;
    }
    const bool hadImage = GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    // Puts the image that was there back and starts it again when it ran.
    auto restore = [&](const std::string& why) {
        error = why;
        DeleteFileA(staged.c_str());
        if (hadImage && MoveFileExA(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) && wasRunning) {
            std::string again;
            if (Start(service.Get(), again))
                error += "; the device that ran before runs again";
            else
                error += "; the device that ran before did not start again: " + again;
        }
        return false;
    };
    if (hadImage && !MoveFileExA(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Fail(error, "cannot move " + target + " aside");
        return restore(error);
    }
    if (!MoveFileExA(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Fail(error, "cannot replace " + target);
        return restore(error);
    }
    if (!service) {
        // Auto start: the driver comes back whenever the prefix's wineserver
        // starts again, so programs of the prefix always find the device.
        service.Reset(CreateServiceA(manager.Get(), SIM_SERVICE_NAME_A, "Quarn simulated device", SERVICE_ALL_ACCESS,
                                     SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, target.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service)
            return Fail(error, "cannot register the simulated device");
        told.registered = true;
    }
    if (!Start(service.Get(), error)) {
        std::string stopped;
        Stop(service.Get(), stopped);
        return restore(error);
    }
    DeleteFileA(backup.c_str());
    return true;
}

bool UninstallDriver(std::string& error)
{
    UniqueService service = OpenSimService(error);
    if (!service || !Stop(service.Get(), error))
        return false;
    if (!DeleteService(service.Get()))
        return Fail(error, "cannot remove the simulated device's service");
    // The service manager removes a deleted service only once its last open handle is closed.
    service.Reset();
    const std::string target = InstalledDriverPath();
    // A file that is already gone counts as removed. The service no longer exists at this point,
    // so the message says which half is done.
    if (!DeleteFileA(target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return Fail(error, "the service is removed, but not " + target);
    return true;
}

bool StartDriver(std::string& error)
{
    UniqueService service = OpenSimService(error);
    // When the service cannot be opened, error already holds the reason. Starting a running device
    // succeeds, as does stopping a stopped one in StopDriver.
    return service && Start(service.Get(), error);
}

bool StopDriver(std::string& error)
{
    UniqueService service = OpenSimService(error);
    return service && Stop(service.Get(), error);
}

bool DriverInstalled()
{
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    return manager && UniqueService(OpenServiceA(manager.Get(), SIM_SERVICE_NAME_A, SERVICE_QUERY_STATUS));
}

}  // namespace quarnsim
