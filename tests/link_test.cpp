// Host programs that link quarn.dll each way a host can: through
// libquarn.a (MinGW), through quarn.lib (an MSVC-ABI program, clang and
// lld-link, which calls the decorated stdcall names that MSVC code uses),
// and through GetProcAddress by name and by ordinal. Each runs as its own
// process against the simulated device and calls all seven exports.
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using quarntest::SimTest;

constexpr unsigned long kHostAddress = 0x123;  // what link_host writes

struct LinkCase {
    const char* name;
    const char* program;
    const char* how;  // the argument that picks the way, or none
    int value;        // the byte that this way writes, one per case
};

const LinkCase kLinkCases[] = {
    {"mingw_import_library", "link_host_mingw", nullptr, 0x11},
    {"msvc_import_library", "link_host_msvc", nullptr, 0x22},
    {"by_name", "link_host_dynamic", "name", 0x33},
    {"by_ordinal", "link_host_dynamic", "ordinal", 0x44},
};

QUARN_CASE_PRINTS_ITS_NAME(LinkCase)

class LinkTest : public SimTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, CallsEveryExportOfTheRealLibrary)
{
    const LinkCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const int value = c.value;
    ASSERT_TRUE(Sim().SetPorts(value + 1, value + 2, value + 3));
    ASSERT_TRUE(Sim().EepromSet(kHostAddress, value ^ 0xFF));
    std::vector<std::string> args;
    if (c.how)
        args.push_back(c.how);
    args.push_back(std::to_string(value));

    const quarntest::RunResult run = quarntest::RunProgram(c.program, args);
    ASSERT_TRUE(run.exitCode) << "did not end";
    EXPECT_EQ(*run.exitCode, 0u) << "" << run.output;
    const std::string v = std::to_string(value);
    const std::string expected = "TestDriver 200\r\nDoEEPROMRead3 200\r\nDoEEPROMWrite 0\r\n"
                                 "DoEEPROMRead 0 " + v + "\r\nDoEEPROMRead2 " + v + "\r\n"
                                 "DoGetInDataPorts 0 " + std::to_string(value + 1) + " " +
                                 std::to_string(value + 2) + " " + std::to_string(value + 3) + " 7\r\n"
                                 "DoGetInDataPort 0 " + std::to_string(value + 1) + "\r\n";
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(Sim().EepromGet(kHostAddress), value) << "the write reached the device";
}

INSTANTIATE_TEST_SUITE_P(Ways, LinkTest, testing::ValuesIn(kLinkCases),
                         quarntest::CaseName());

}  // namespace
