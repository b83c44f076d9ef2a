// A fixture for tests of the library's exports: a reset simulated device and
// quarn.dll freshly loaded into the test process, its exports resolved by
// name.
#pragma once

#include "include/quarn.h"
#include "tests/support/named_objects.h"
#include "tests/support/quarn_exports.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quarntest {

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
