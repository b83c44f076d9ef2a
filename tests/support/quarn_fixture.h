// A fixture for tests of the library's exports: a reset simulated device and
// quarn.dll freshly loaded into the test process, its exports resolved by
// name.
#pragma once

#include "include/quarn.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quarntest {

// The lock's name, as the library's contract gives it.
inline constexpr char kAccessLockName[] = "KelvorinDLLEvent";

// The access lock seen from outside the library, through its name.
class LockEvent {
public:
    // Creates the event free if no process has it yet, as the library does.
    LockEvent() : event_(CreateEventA(nullptr, FALSE, TRUE, kAccessLockName)) {}
    explicit operator bool() const { return static_cast<bool>(event_); }

    bool Take(DWORD timeoutMs = 0) const { return WaitForSingleObject(event_.Get(), timeoutMs) == WAIT_OBJECT_0; }
    void Release() const { SetEvent(event_.Get()); }
    // Looks without changing the state: a free lock is taken and freed again.
    bool IsHeld() const
    {
        if (!Take())
            return true;
        Release();
        return false;
    }

private:
    quarn::UniqueHandle event_;
};

struct QuarnExports {
    QUARN_PFN_DoGetInDataPorts DoGetInDataPorts = nullptr;
    QUARN_PFN_DoGetInDataPort DoGetInDataPort = nullptr;
    QUARN_PFN_DoEEPROMRead DoEEPROMRead = nullptr;
    QUARN_PFN_DoEEPROMRead2 DoEEPROMRead2 = nullptr;
    QUARN_PFN_DoEEPROMWrite DoEEPROMWrite = nullptr;
    QUARN_PFN_TestDriver TestDriver = nullptr;
    QUARN_PFN_DoEEPROMRead3 DoEEPROMRead3 = nullptr;

    // Resolves every export; false when one is missing.
    bool Resolve(const QuarnLibrary& library) { return Resolve(library.Module()); }
    bool Resolve(HMODULE module)
    {
        Look(module, "DoGetInDataPorts", DoGetInDataPorts);
        Look(module, "DoGetInDataPort", DoGetInDataPort);
        Look(module, "DoEEPROMRead", DoEEPROMRead);
        Look(module, "DoEEPROMRead2", DoEEPROMRead2);
        Look(module, "DoEEPROMWrite", DoEEPROMWrite);
        Look(module, "TestDriver", TestDriver);
        Look(module, "DoEEPROMRead3", DoEEPROMRead3);
        return DoGetInDataPorts && DoGetInDataPort && DoEEPROMRead && DoEEPROMRead2 && DoEEPROMWrite &&
               TestDriver && DoEEPROMRead3;
    }

private:
    template <typename Pointer>
    static void Look(HMODULE module, const char* name, Pointer& pointer)
    {
        pointer = reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};

// Stops the library's receive pump the way a host's message loop does: the
// loading thread (this one) retrieves WM_QUIT.
inline void RetrieveQuit(UINT how = PM_REMOVE)
{
    PostQuitMessage(0);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, how);
    if (how == PM_NOREMOVE)
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
}

// Loads the library on the test's thread. Tests of the exports stop its
// receive pump at once, so that only their own requests reach the device;
// tests of the pump keep it (KeepPump).
class QuarnTest : public SimTest {
protected:
    virtual bool KeepPump() const { return false; }
    // Runs before the library is loaded.
    virtual void BeforeLoad() {}

    void SetUp() override
    {
        SimTest::SetUp();
        if (HasFatalFailure())
            return;
        BeforeLoad();
        if (HasFatalFailure())
            return;
        library_ = std::make_unique<QuarnLibrary>();
        ASSERT_TRUE(*library_) << "cannot load " << QuarnLibrary::Path() << ": error " << GetLastError();
        ASSERT_TRUE(dll_.Resolve(*library_)) << "an export is missing";
        if (!KeepPump()) {
            RetrieveQuit();
            ASSERT_TRUE(Sim().Reset());  // what the pump asked before it stopped
        }
    }

    void TearDown() override
    {
        library_.reset();
        SimTest::TearDown();
    }

    const QuarnExports& Dll() const { return dll_; }
    QuarnLibrary& Library() { return *library_; }

    // The serial reads that reached the device since the test began.
    std::vector<SIM_REQUEST_RECORD> SerialRequests()
    {
        std::vector<SIM_REQUEST_RECORD> records;
        if (auto history = Sim().History())
            for (unsigned long i = 0; i < history->count; ++i)
                if (history->records[i].packet[0] == SIM_FUNC_RS232_READ)
                    records.push_back(history->records[i]);
        return records;
    }

    // The requests the device received since the test began, leaving out
    // the serial reads that the library's receive pump sends on its own.
    std::vector<SIM_REQUEST_RECORD> Requests()
    {
        std::vector<SIM_REQUEST_RECORD> records;
        if (auto history = Sim().History())
            for (unsigned long i = 0; i < history->count; ++i)
                if (history->records[i].packet[0] != SIM_FUNC_RS232_READ)
                    records.push_back(history->records[i]);
        return records;
    }

private:
    std::unique_ptr<QuarnLibrary> library_;
    QuarnExports dll_;
};

}  // namespace quarntest
