#include "tests/support/windows.h"

#include <atomic>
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

QuarnLibrary::QuarnLibrary() : module_(LoadLibraryA(Path().c_str())) {}

QuarnLibrary::~QuarnLibrary()
{
    Unload();
}

std::string QuarnLibrary::Path()
{
    return ExeDirectory() + "quarn.dll";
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
