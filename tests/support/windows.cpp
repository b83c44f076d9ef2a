#include "tests/support/windows.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace quarntest {

std::string ExeDirectory()
{
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

std::string UniqueName(const char* role)
{
    static std::atomic<unsigned> counter{0};
    char name[128];
    std::snprintf(name, sizeof(name), "quarn-test-%s-%lu-%u", role, GetCurrentProcessId(), counter++);
    return name;
}

HWND WaitForWindow(const char* windowClass, const char* caption, DWORD timeoutMs)
{
    const ULONGLONG deadline = NowMs() + timeoutMs;
    for (;;) {
        if (HWND window = FindWindowA(windowClass, caption))
            return window;
        if (NowMs() >= deadline)
            return nullptr;
        Sleep(20);
    }
}

int CountHandles()
{
    int count = 0;
    DWORD flags = 0;
    for (std::uintptr_t value = 4; value < 0x10000; value += 4)
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    return count;
}

QuarnLibrary::QuarnLibrary(const std::string& fileName) : module_(LoadLibraryA(Path(fileName).c_str())) {}

QuarnLibrary::~QuarnLibrary()
{
    Unload();
}

std::string QuarnLibrary::Path(const std::string& fileName)
{
    return ExeDirectory() + fileName;
}

bool QuarnLibrary::Unload()
{
    if (module_ == nullptr)
        return false;
    const bool freed = FreeLibrary(module_) != FALSE;
    module_ = nullptr;
    return freed;
}

}  // namespace quarntest
