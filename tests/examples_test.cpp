// The README's example programs, built from examples/ as the README tells,
// run against the simulated device.
#include "tests/support/child_process.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace {

using quarntest::ChildProcess;
using quarntest::RunProgram;
using quarntest::SimTest;

TEST_F(SimTest, CExampleWritesAndReadsTheEeprom)
{
    // Clearing the cell first means that the 0x42 found below can only come from this run, not
    // from an earlier write.
    ASSERT_TRUE(Sim().EepromSet(0x10, 0x00));
    const auto result = RunProgram("example_c", {});
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_NE(result.output.find("EEPROM[0x10] = 0x42"), std::string::npos) << result.output;
    EXPECT_EQ(Sim().EepromGet(0x10), 0x42);
}

TEST_F(SimTest, CppExampleReadsThePortsAndALineFromTheRing)
{
    ASSERT_TRUE(Sim().SetPorts(3, 141, 59));
    auto child = ChildProcess::Start("example_cpp", {});
    // The loop below dereferences the child, so a failed start has to end the test here.
    ASSERT_TRUE(child);
    // The line is fed until the program has seen it: it starts reading at the
    // position it finds once it runs.
    const std::string line = "hello from the serial line\n";
    std::optional<DWORD> exitCode;
    // An empty optional means the program is still running. The loop tests for presence, not
    // value, so an exit code of 0 ends it too. After 100 waits without an exit it gives up.
    for (int i = 0; i < 100 && !(exitCode = child->Wait(200)); ++i)
        ASSERT_TRUE(Sim().Feed(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    ASSERT_TRUE(exitCode) << child->Output();
    EXPECT_EQ(*exitCode, 0u) << child->Output();
    EXPECT_NE(child->Output().find("ports 3 141 59"), std::string::npos) << child->Output();
    EXPECT_NE(child->Output().find("received: hello from the serial line"), std::string::npos) << child->Output();
}

TEST_F(SimTest, MsvcExampleReadsAPortAndAnEepromByte)
{
    ASSERT_TRUE(Sim().SetPorts(77, 0, 0));
    // 201 has its top bit set: handled as a signed char it would print as -55.
    ASSERT_TRUE(Sim().EepromSet(0x10, 201));
    const auto result = RunProgram("example_msvc", {});
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    // The whole output is compared, so extra text fails too. Text-mode output on Windows turns \n
    // into \r\n.
    EXPECT_EQ(result.output, "port1 = 77, EEPROM[0x10] = 201\r\n");
}

TEST_F(SimTest, TableExampleCallsAllSevenFunctionsLookedUpByName)
{
    // Three different values make swapped ports show up in the output.
    ASSERT_TRUE(Sim().SetPorts(9, 8, 7));
    ASSERT_TRUE(Sim().EepromSet(0x20, 0x00));
    const auto result = RunProgram("example_table", {});
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    // Mask 7 is binary 111, one bit per port delivered; 126 is 0x7E in decimal, so both reads must
    // agree.
    EXPECT_NE(result.output.find("ports 9 8 7 (mask 7), port1 9, EEPROM[0x20] = 0x7E, DoEEPROMRead2 = 126"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(Sim().EepromGet(0x20), 0x7E);
}

}  // namespace
