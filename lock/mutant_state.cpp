// The platform fact: kernel32 has no way to look at a mutex without taking
// it, and a wait that takes an abandoned mutex takes its ownership (and the
// duty to release it). ntdll's NtQueryMutant answers the mutex's count,
// whether the caller owns it and whether it was abandoned, without taking
// it. It has been exported by ntdll since Windows NT 3.1 with this
// MutantBasicInformation layout, and Wine 8 implements it (an abandoned
// mutex reports AbandonedState until a wait takes it). It is resolved with
// GetProcAddress, so a system without it leaves the lock to the time-out's
// rule instead of failing to load.
//
// Weighed and set aside: taking the mutex with a zero wait to see whether
// it was abandoned (the taker would own it without the event, which lets a
// second holder in once the event is set); keeping a second mutex per
// thread (a handle per thread, and no way to ask about another process's).
#include "lock/mutant_state.h"

#include <atomic>

namespace quarn {
namespace {

struct MutantBasicInformation {
    LONG CurrentCount;  // 1 free; 0 or less owned (a recursive owner counts down)
    BOOLEAN OwnedByCaller;
    BOOLEAN AbandonedState;
};
constexpr int kMutantBasicInformation = 0;
using NtQueryMutantRoutine = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Resolved at the first look (two threads that resolve it together find
// the same address). Only a waiter whose slice ran out or a probe looks, so
// an uncontended take never pays for it.
NtQueryMutantRoutine Routine()
{
    static std::atomic<NtQueryMutantRoutine> routine{nullptr};
    static std::atomic<bool> resolved{false};
    if (!resolved.load(std::memory_order_acquire)) {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        routine = ntdll == nullptr ? nullptr
                                   : reinterpret_cast<NtQueryMutantRoutine>(
                                         reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryMutant")));
        resolved.store(true, std::memory_order_release);
    }
    return routine.load(std::memory_order_relaxed);
}

}  // namespace

MutexSeen QueryMutant(HANDLE mutex)
{
    const NtQueryMutantRoutine query = Routine();
    if (query == nullptr || mutex == nullptr)
        return MutexSeen::kUnknown;
    MutantBasicInformation info{};
    ULONG length = 0;
    if (query(mutex, kMutantBasicInformation, &info, sizeof(info), &length) < 0)
        return MutexSeen::kUnknown;
    if (info.AbandonedState)
        return MutexSeen::kAbandoned;
    if (info.CurrentCount > 0)
        return MutexSeen::kFree;
    return info.OwnedByCaller ? MutexSeen::kOwnedByThisThread : MutexSeen::kOwned;
}

}  // namespace quarn
