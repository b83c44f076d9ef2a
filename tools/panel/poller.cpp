#include "tools/panel/poller.h"

#include "tools/panel/worker_thread.h"

#include "quarn.h"
#include "quarn_ring.h"

#include <algorithm>

namespace qp {

namespace {

constexpr ULONGLONG kProbePeriodMs = 1000;
// How long the probe waits for the lock to be free before it probes. The
// pump holds it for a millisecond or so every 10 ms; a lock held longer
// than this has a holder at work, which the probe must not disturb.
constexpr DWORD kProbeLockWaitMs = 100;

// The names of the library's lock and ring owner mutex: its contract,
// written in its README.
constexpr char kLockName[] = "KelvorinDLLEvent";
constexpr char kOwnerMutexName[] = "KelvorinUSBRS232MutexHandleName";

}  // namespace

Poller::Poller(HWND notify, UINT message, FailureLog& failures)
    : notify_(notify), message_(message), failures_(failures)
{
    stop_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    wake_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    lockEvent_.Reset(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kLockName));
    ownerMutex_.Reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kOwnerMutexName));
}

Poller::~Poller() { Stop(); }

void Poller::Start() { thread_.Reset(StartWorker(this)); }

bool Poller::Stop(DWORD timeoutMs)
{
    SetEvent(stop_.Get());
    return !thread_ || WaitForSingleObject(thread_.Get(), timeoutMs) == WAIT_OBJECT_0;
}

void Poller::SetRate(unsigned perSecond)
{
    perSecond = std::clamp(perSecond, 1u, 50u);
    intervalMs_.store(1000 / perSecond);
    SetEvent(wake_.Get());
}

void Poller::RefreshNow()
{
    refresh_.store(true);
    SetEvent(wake_.Get());
}

PollView Poller::View() const
{
    std::lock_guard guard(lock_);
    return view_;
}

void Poller::Changed() { PostMessageW(notify_, message_, 0, 0); }

void Poller::Run()
{
    ULONGLONG nextPorts = 0;
    ULONGLONG nextProbe = 0;
    const HANDLE waits[2] = {stop_.Get(), wake_.Get()};
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (refresh_.exchange(false))
            nextPorts = nextProbe = now;
        if (now >= nextProbe) {
            Probe();
            LookAtRingWriter();
            nextProbe = now + kProbePeriodMs;
            Changed();
        }
        if (now >= nextPorts) {
            ReadPorts();
            nextPorts = GetTickCount64() + intervalMs_.load();
        }
        now = GetTickCount64();
        const ULONGLONG next = std::min(nextPorts, nextProbe);
        const DWORD wait = next > now ? static_cast<DWORD>(next - now) : 0;
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (woke == WAIT_OBJECT_0)
            return;
        if (woke == WAIT_OBJECT_0 + 1)
            nextPorts = std::min(nextPorts, GetTickCount64());  // a new rate counts from now
    }
}

void Poller::ReadPorts()
{
    std::uint8_t ports[3] = {};
    std::uint8_t mask = 0;
    const CallResult call = CallPorts(slot_, ports, &mask);
    {
        std::lock_guard guard(lock_);
        view_.portsFailed = call.result != QUARN_SUCCESS;
        view_.portsFailure = view_.portsFailed ? call : CallResult{};
        if (!view_.portsFailed) {
            // A port the reply did not hold keeps its last value; its lamps
            // say so by the mask.
            for (int i = 0; i < 3; ++i)
                if (mask & (1u << i))
                    view_.ports[i] = ports[i];
            view_.mask = mask;
            view_.portsValid = true;
            view_.portsAtMs = GetTickCount64();
        }
    }
    if (call.result != QUARN_SUCCESS)
        failures_.Record(L"reading the ports", call);
    Changed();
}

// TestDriver frees a held lock whose holder it cannot see running, and a
// lock that names no holder: one taken by an older library, or by a program
// that takes the named event itself, which may well be at work. So the
// panel probes only when it has just found the lock free: it takes the lock
// itself for a moment (waiting up to kProbeLockWaitMs), gives it back, and
// probes at once. A lock held longer is left alone, and the probe waits for
// the next second. (A lock left by a holder of this library that died is
// taken over by the library's own waiters, the panel's port reads among
// them; one that names no holder is freed by the 20 s time-out.)
void Poller::Probe()
{
    if (lockEvent_) {
        const DWORD waited = WaitForSingleObject(lockEvent_.Get(), kProbeLockWaitMs);
        if (waited == WAIT_TIMEOUT) {
            std::lock_guard guard(lock_);
            view_.probeDeferred = true;
            return;
        }
        if (waited == WAIT_OBJECT_0)
            SetEvent(lockEvent_.Get());
    }
    const CallResult call = CallTestDriver(slot_);
    std::lock_guard guard(lock_);
    view_.probeDeferred = false;
    view_.lastProbeMs = GetTickCount64();
    view_.reach = call.result == QUARN_DRIVER_REACHABLE ? Reach::Reachable : Reach::Unreachable;
}

// The ring's writer holds the owner mutex for as long as it writes. Looking
// without waiting: a mutex that some thread holds answers WAIT_TIMEOUT;
// a free one is taken by this look and given back at once (no pump waits
// for it then, or the platform would have handed it over already). This
// runs on the worker, never on the thread that loaded the library, which
// holds the mutex itself when this process created it.
void Poller::LookAtRingWriter()
{
    if (!ownerMutex_)
        ownerMutex_.Reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kOwnerMutexName));
    int writer = -1;
    if (ownerMutex_) {
        const DWORD looked = WaitForSingleObject(ownerMutex_.Get(), 0);
        if (looked == WAIT_TIMEOUT) {
            writer = 1;
        } else if (looked == WAIT_OBJECT_0 || looked == WAIT_ABANDONED) {
            ReleaseMutex(ownerMutex_.Get());
            writer = 0;
        }
    }
    std::lock_guard guard(lock_);
    view_.ringWriter = writer;
}

}  // namespace qp
