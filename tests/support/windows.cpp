#include "tests/support/windows.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace quarntest {

std::string ExeDirectory()
{
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    // With no separator in the path, npos + 1 wraps to 0 and the folder is empty.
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
        // Tested after the search, so a timeout of 0 still looks once.
        if (NowMs() >= deadline)
            return nullptr;
        Sleep(20);
    }
}

std::vector<HANDLE> OpenHandles()
{
    std::vector<HANDLE> handles;
    DWORD flags = 0;
    for (std::uintptr_t value = 4; value < 0x10000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            handles.push_back(reinterpret_cast<HANDLE>(value));
    return handles;
}

int CountHandles()
{
    return static_cast<int>(OpenHandles().size());
}

namespace {

// NtQueryObject's answer of one class: a UNICODE_STRING first (the type's
// name, or the object's); empty when the question fails.
std::optional<std::wstring> QueryObjectString(HANDLE handle, int informationClass)
{
    alignas(8) BYTE buffer[1024] = {};
    if (NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(informationClass), buffer, sizeof(buffer),
                      nullptr) < 0)
        return std::nullopt;
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer);
    // Length counts bytes, not characters: 10 bytes make the five of "Event". The text lies inside
    // buffer, so it must be copied out before returning.
    return text->Buffer != nullptr ? std::wstring(text->Buffer, text->Length / sizeof(wchar_t)) : std::wstring();
}

constexpr int kObjectNameInformation = 1;
constexpr int kObjectTypeInformation = 2;

}  // namespace

std::optional<std::wstring> ObjectTypeName(HANDLE handle)
{
    return QueryObjectString(handle, kObjectTypeInformation);
}

std::optional<std::wstring> ObjectName(HANDLE handle)
{
    return QueryObjectString(handle, kObjectNameInformation);
}

std::string DescribeHandlesSince(const std::vector<HANDLE>& before)
{
    const auto narrow = [](const std::wstring& text) {
        std::string ascii;
        for (const wchar_t c : text)
            ascii += c < 0x80 ? static_cast<char>(c) : '?';
        return ascii;
    };
    std::string text;
    for (const HANDLE handle : OpenHandles()) {
        if (std::find(before.begin(), before.end(), handle) != before.end())
            continue;
        text += " [" + narrow(ObjectTypeName(handle).value_or(L"?")) + " " +
                narrow(ObjectName(handle).value_or(std::wstring())) + "]";
    }
    return text;
}

bool IsNamedObject(HANDLE handle, std::string_view name)
{
    const std::wstring full = ObjectName(handle).value_or(std::wstring());
    // Room for the backslash too, which also keeps at - 1 from wrapping. For
    // "\BaseNamedObjects\abc" (21 characters) and "abc", at is 18 and the backslash is at 17.
    if (full.size() < name.size() + 1)
        return false;
    const std::size_t at = full.size() - name.size();
    return full[at - 1] == L'\\' && std::equal(name.begin(), name.end(), full.begin() + at,
                                               [](char a, wchar_t b) { return static_cast<wchar_t>(a) == b; });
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
    // Cleared even when the free fails, so the destructor cannot free a second time.
    module_ = nullptr;
    return freed;
}

ExecutableMemory ScanExecutableMemory()
{
    constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kWritableExecutable = PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    ExecutableMemory found;
    MEMORY_BASIC_INFORMATION region{};
    // Each step starts where the last region ended; VirtualQuery fails past the user address
    // space, which ends the walk.
    for (auto* at = static_cast<const BYTE*>(nullptr);
         VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State != MEM_COMMIT)
            continue;
        if (region.Protect & kWritableExecutable)
            ++found.writable;  // anywhere: an image's pages too
        if (region.Type == MEM_PRIVATE && (region.Protect & kExecutable))
            ++found.regions;
        // An image spans several regions of differing protection; only its first starts at the
        // allocation base, so each mapping counts once.
        if (region.Type == MEM_IMAGE && region.BaseAddress == region.AllocationBase)
            ++found.images;
    }
    return found;
}

}  // namespace quarntest
