// Where the pump thread begins: in the second view of the library's file,
// never inside the loaded image while an unload may be taking the image
// away. thread_start.cpp says why and how.
#pragma once

#include <windows.h>

struct ThreadStartData;

namespace quarn {

// Whether a thread has begun to run this library's code. Decided once, by
// the thread as it begins or by a stop that comes before it.
enum class StartStage : LONG { kNotBegun = 0, kRunning = 1, kCancelled = 2 };

// The start of one thread that is to run entry(argument) in this library.
class ThreadStart {
public:
    // Empty only when not even its data could be had.
    static ThreadStart Make(LPTHREAD_START_ROUTINE entry, void* argument);

    ThreadStart() = default;
    ThreadStart(ThreadStart&& other) noexcept { *this = static_cast<ThreadStart&&>(other); }
    ThreadStart& operator=(ThreadStart&& other) noexcept;
    ThreadStart(const ThreadStart&) = delete;
    ThreadStart& operator=(const ThreadStart&) = delete;
    ~ThreadStart();

    explicit operator bool() const { return data_ != nullptr; }

    // What CreateThread is given.
    LPTHREAD_START_ROUTINE Routine() const { return routine_; }
    LPVOID Parameter() const { return data_; }

    // True when the thread begins outside the image, so that a stop that
    // comes before it begins can cancel it even under an unload. False
    // where there is no second view of the file: the thread then begins in
    // the image, which must stay mapped for it.
    bool OutsideImage() const { return outsideImage_; }

    // For a thread that has not yet begun: it is kept from ever running
    // entry, and ends on its own as soon as it begins. True when that was
    // decided here; from then on the thread owns its data, and this object
    // owns nothing. False when the thread has begun.
    bool CancelBeforeBegun();

private:
    ThreadStartData* data_ = nullptr;
    LPTHREAD_START_ROUTINE routine_ = nullptr;
    bool outsideImage_ = false;
};

}  // namespace quarn
