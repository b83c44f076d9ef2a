// A fixture for tests that use the simulated device: it starts every test
// from a reset device and resets it again afterwards.
#pragma once

#include "sim/client/sim_control.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarntest {

// The serial reads the simulated device has answered so far.
inline unsigned long SerialReads(quarnsim::SimControl& sim)
{
    const auto stats = sim.Stats();
    return stats ? stats->requests[SIM_FUNC_RS232_READ] : 0;
}

// True when a pump drains: more than a few serial reads within a while.
inline bool Pumping(quarnsim::SimControl& sim, DWORD timeoutMs = 3000)
{
    const unsigned long before = SerialReads(sim);
    return WaitUntil([&] { return SerialReads(sim) - before > 5; }, timeoutMs);
}

// True once a stream has ended and a pump has published every byte the
// device handed out: the device has nothing waiting, and a serial read began
// after that. (A pump publishes a reply only after the device has handed it
// out, and before its next request, which may come only at its next tick:
// a reader that looks the moment the device is empty may miss the last
// reply.)
inline bool StreamEndedAndPublished(quarnsim::SimControl& sim, DWORD timeoutMs)
{
    unsigned long reads = 0;
    const bool empty = WaitUntil(
        [&] {
            const auto stats = sim.Stats();
            reads = stats ? stats->requests[SIM_FUNC_RS232_READ] : 0;
            return stats && stats->stream_rate == 0 && stats->waiting == 0;
        },
        timeoutMs);
    return empty && WaitUntil([&] { return SerialReads(sim) > reads; }, timeoutMs);
}

class SimTest : public testing::Test {
protected:
    void SetUp() override
    {
        sim_ = quarnsim::SimControl::Open();
        ASSERT_TRUE(sim_) << "the simulated device's control channel cannot be opened";
        ASSERT_TRUE(sim_->Reset());
    }

    void TearDown() override
    {
        if (sim_)
            sim_->Reset();
    }

    quarnsim::SimControl& Sim() { return *sim_; }

    SIM_STATS Stats()
    {
        auto stats = sim_->Stats();
        EXPECT_TRUE(stats) << "stats: error " << sim_->LastError();
        return stats.value_or(SIM_STATS{});
    }

private:
    std::optional<quarnsim::SimControl> sim_;
};

}  // namespace quarntest
