// Where the pump thread begins and how it ends: never inside this library's
// image while an unload may be taking the image away. thread_start.cpp says
// why and how.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <utility>

namespace quarn {

// Whether a thread has begun to run this library's code. Decided once, by
// the thread as it begins or by a stop that comes before it.
enum class StartStage : LONG { kNotBegun = 0, kRunning = 1, kCancelled = 2 };

// The start of one thread that is to run entry(argument) in this library.
class ThreadStart {
public:
    // Empty only when not even ordinary memory could be had.
    static ThreadStart Make(LPTHREAD_START_ROUTINE entry, void* argument);

    ThreadStart() = default;
    ThreadStart(ThreadStart&& other) noexcept { *this = std::move(other); }
    ThreadStart& operator=(ThreadStart&& other) noexcept;
    ThreadStart(const ThreadStart&) = delete;
    ThreadStart& operator=(const ThreadStart&) = delete;
    ~ThreadStart();

    explicit operator bool() const { return static_cast<bool>(memory_) || heapData_ != nullptr; }

    // What CreateThread is given.
    LPTHREAD_START_ROUTINE Routine() const { return routine_; }
    LPVOID Parameter() const { return data_; }

    // True when the thread begins outside the image, so that a stop that
    // comes before it begins can cancel it even under an unload. False
    // where the platform gives no executable memory (Arbitrary Code Guard):
    // the thread then begins in the image, which must stay mapped for it.
    bool OutsideImage() const { return static_cast<bool>(memory_); }

    // For a thread that has not yet begun: it is kept from ever running
    // entry, and ends on its own as soon as it begins. True when that was
    // decided here; from then on the thread owns what it begins in, and this
    // object owns nothing. False when the thread has begun.
    bool CancelBeforeBegun();

    // What the thread begins with (thread_start.cpp lays it out).
    struct Data;

private:
    UniqueVirtualMemory memory_;  // the code page and the data page after it
    Data* heapData_ = nullptr;    // the data alone, where there is no code page
    Data* data_ = nullptr;
    LPTHREAD_START_ROUTINE routine_ = nullptr;
};

// The pump thread's last act: sets its done event and ends the thread
// without returning into this library, so that whoever waits for the event
// may let the library go the moment it is set.
[[noreturn]] void SetEventAndExitThread(HANDLE done);

}  // namespace quarn
