// A process-wide slot of the library.
//
// Its value is set up at compile time and is never destroyed by the module's
// static clean-up: what a slot holds is closed by the library's own unload
// routine, or deliberately left open there for a pump thread that outlives
// the unload.
#pragma once

namespace quarn {

template <typename T>
class ProcessSlot {
public:
    constexpr ProcessSlot() : value_() {}
    ~ProcessSlot() {}
    ProcessSlot(const ProcessSlot&) = delete;
    ProcessSlot& operator=(const ProcessSlot&) = delete;

    T* operator->() { return &value_; }
    T& operator*() { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace quarn
