// Owners for the platform's handles: one small type per way of closing.
//
// Each traits type knows what "empty" means for its handle (NULL for events,
// mutexes and threads, INVALID_HANDLE_VALUE for files and devices), so no
// call site has to remember it. Resetting an owner keeps the thread's last
// error, so a failure can still be inspected after the clean-up.
#pragma once

#include <windows.h>

#include <utility>

namespace quarn {

template <typename Traits>
class UniqueResource {
public:
    using Value = typename Traits::Value;

    UniqueResource() noexcept = default;
    explicit UniqueResource(Value value) noexcept : value_(value) {}
    UniqueResource(UniqueResource&& other) noexcept : value_(other.Release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { Reset(); }

    Value Get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Traits::Empty(); }

    // Gives up ownership without closing.
    Value Release() noexcept { return std::exchange(value_, Traits::Empty()); }

    void Reset(Value value = Traits::Empty()) noexcept
    {
        Value old = std::exchange(value_, value);
        if (old != Traits::Empty()) {
            const DWORD error = GetLastError();
            Traits::Close(old);
            SetLastError(error);
        }
    }

private:
    Value value_ = Traits::Empty();
};

// Events, mutexes, threads, sections: empty is NULL.
struct KernelHandleTraits {
    using Value = HANDLE;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept { CloseHandle(value); }
};

// Files and devices opened with CreateFile: empty is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Value = HANDLE;
    static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Value value) noexcept { CloseHandle(value); }
};

// A mapped view of a section, seen as a T: empty is NULL.
template <typename T>
struct ViewTraits {
    using Value = T*;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept { UnmapViewOfFile(value); }
};

// A message hook: empty is NULL.
struct HookTraits {
    using Value = HHOOK;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept { UnhookWindowsHookEx(value); }
};

// A waitable timer: cancelled before it is closed, so that it is never left
// ticking for whoever still holds a handle to it. Empty is NULL.
struct WaitableTimerTraits {
    using Value = HANDLE;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept
    {
        CancelWaitableTimer(value);
        CloseHandle(value);
    }
};

// Pages of this process's own, reserved and committed together with
// VirtualAlloc and released together. Empty is NULL.
struct VirtualMemoryTraits {
    using Value = void*;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept { VirtualFree(value, 0, MEM_RELEASE); }
};

// A library loaded with LoadLibrary: empty is NULL.
struct ModuleTraits {
    using Value = HMODULE;
    static constexpr Value Empty() noexcept { return nullptr; }
    static void Close(Value value) noexcept { FreeLibrary(value); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueFile = UniqueResource<FileHandleTraits>;
template <typename T>
using UniqueView = UniqueResource<ViewTraits<T>>;
using UniqueHook = UniqueResource<HookTraits>;
using UniqueWaitableTimer = UniqueResource<WaitableTimerTraits>;
using UniqueVirtualMemory = UniqueResource<VirtualMemoryTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;

}  // namespace quarn
