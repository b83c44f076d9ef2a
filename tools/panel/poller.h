// The worker that watches the device: the input ports at the chosen rate,
// and once a second whether the driver can be reached and whether a
// process writes the serial ring. What it finds is kept here for the
// window, which it tells with a posted message.
#pragma once

#include "common/unique_resource.h"
#include "tools/panel/device_calls.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qp {

enum class Reach { Unknown, Reachable, Unreachable };

struct PollView {
    Reach reach = Reach::Unknown;
    bool probeDeferred = false;       // the lock was held at the last probe time: not probed
    ULONGLONG lastProbeMs = 0;        // GetTickCount64 of the last probe made
    int ringWriter = -1;              // 1 a process writes the ring, 0 none, -1 not known
    bool portsValid = false;
    bool portsFailed = false;         // the last read failed: the ports are not known
    CallResult portsFailure;          // that read, for its cause
    std::uint8_t ports[3] = {};
    std::uint8_t mask = 0;            // which ports the last good read delivered
    ULONGLONG portsAtMs = 0;
};

class Poller {
public:
    // notify gets message whenever the view changes.
    Poller(HWND notify, UINT message, FailureLog& failures);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void Start();
    // Asks the worker to end and waits up to timeoutMs; false when it is
    // still inside a call of the library (a 20 s lock wait, its error box).
    bool Stop(DWORD timeoutMs = INFINITE);
    // Polls a second, 1 to 50.
    void SetRate(unsigned perSecond);
    // Probe and read the ports now (F5).
    void RefreshNow();

    PollView View() const;
    const CallSlot& Slot() const { return slot_; }

    // The worker's thread.
    void Run();

private:
    void ReadPorts();
    void Probe();
    void LookAtRingWriter();
    void Changed();

    HWND notify_;
    UINT message_;
    FailureLog& failures_;
    CallSlot slot_;
    std::atomic<unsigned> intervalMs_{100};
    std::atomic<bool> refresh_{false};
    quarn::UniqueHandle stop_;
    quarn::UniqueHandle wake_;
    quarn::UniqueHandle lockEvent_;   // the library's lock, looked at before each probe
    quarn::UniqueHandle ownerMutex_;  // the ring's owner mutex, looked at once a second
    quarn::UniqueHandle thread_;
    mutable std::mutex lock_;
    PollView view_;
};

}  // namespace qp
