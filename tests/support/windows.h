// Small platform helpers for the test programs.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarntest {

// The folder of the running program, with a trailing backslash: the build
// puts the DLL, the helpers and the tools there as well.
std::string ExeDirectory();

// A name for a kernel object that no other test process uses.
std::string UniqueName(const char* role);

// Polls for a top-level window of the class and caption until it appears.
HWND WaitForWindow(const char* windowClass, const char* caption, DWORD timeoutMs);

// The handles this process has open. (GetProcessHandleCount is not to be
// trusted everywhere: this asks each possible handle value.)
int CountHandles();
// The handles this process has open, in order of their values.
std::vector<HANDLE> OpenHandles();
// The handles of now that were not in before, each as "type name", for a
// failure message.
std::string DescribeHandlesSince(const std::vector<HANDLE>& before);

// What the kernel says of the object behind a handle: its type ("Event",
// "Mutant", "Timer", ...; under Wine one kind of the windowing system has an
// empty name) and its full name (empty when it has none). Nothing when the
// question fails.
std::optional<std::wstring> ObjectTypeName(HANDLE handle);
std::optional<std::wstring> ObjectName(HANDLE handle);
// Whether the handle's object is the one named name (an ASCII name, in
// whatever namespace: its full name ends in a backslash and name).
bool IsNamedObject(HANDLE handle, std::string_view name);

// This process's own memory that can be executed, of it what can also be
// written, and the mappings of images (modules, and views like the
// library's second view of its file).
struct ExecutableMemory {
    int regions = 0;
    int writable = 0;
    int images = 0;
};

ExecutableMemory ScanExecutableMemory();

// Milliseconds since an arbitrary start, for measuring waits.
inline ULONGLONG NowMs() { return GetTickCount64(); }

// Polls condition every few milliseconds until it holds or timeoutMs pass.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeoutMs)
{
    const ULONGLONG deadline = NowMs() + timeoutMs;
    for (;;) {
        if (condition())
            return true;
        if (NowMs() >= deadline)
            return false;
        Sleep(5);
    }
}

// quarn.dll (or another build of it under another file name), loaded from
// beside the running program and freed on destruction.
class QuarnLibrary {
public:
    explicit QuarnLibrary(const std::string& fileName = "quarn.dll");
    ~QuarnLibrary();
    QuarnLibrary(const QuarnLibrary&) = delete;
    QuarnLibrary& operator=(const QuarnLibrary&) = delete;

    static std::string Path(const std::string& fileName = "quarn.dll");
    HMODULE Module() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }
    // FreeLibrary now; true when it succeeded.
    bool Unload();
    // Forgets the module without freeing it (someone else did or will).
    void Release() { module_ = nullptr; }

    template <typename Function>
    Function* Get(const char* name) const
    {
        return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_ = nullptr;
};

}  // namespace quarntest
