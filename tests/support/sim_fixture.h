// A fixture for tests that use the simulated device: it starts every test
// from a reset device and resets it again afterwards.
#pragma once

#include "sim/client/sim_control.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarntest {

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
