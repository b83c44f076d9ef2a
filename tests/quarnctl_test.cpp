// quarnctl run as a technician runs it, against the simulated device: what
// each command prints and does, its exit codes, and the one clear line of
// each failure. Bad arguments must not reach the device.
#include "sim/pattern.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quarntest::RunProgram;
using quarntest::RunResult;
using quarntest::SimTest;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kOk = 0, kDeviceFailed = 1, kUsage = 2, kFileFailed = 3, kVerifyFailed = 4;

RunResult Quarnctl(const Args& args, DWORD timeoutMs = 60000)
{
    return RunProgram("quarnctl", args, timeoutMs);
}

// The first line of the output that starts with '{': the JSON object.
std::string JsonLine(const std::string& output)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{')
            return line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    return "";
}

std::string TempPath(const char* name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + quarntest::UniqueName(name);
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class QuarnctlTest : public SimTest {
protected:
    unsigned long DeviceRequests()
    {
        const SIM_STATS stats = Stats();
        return stats.requests[SIM_FUNC_IN_PORTS] + stats.requests[SIM_FUNC_EEPROM_READ] + stats.requests[SIM_FUNC_EEPROM_WRITE];
    }
};

struct BadArgsCase {
    const char* name;
    Args args;
    DWORD exitCode;
    const char* message;  // a part of the one line it must print
};

void PrintTo(const BadArgsCase& c, std::ostream* os)
{
    *os << c.name;
}

const BadArgsCase kBadArgs[] = {
    {"no_command", {}, kUsage, "no command given"},
    {"unknown_command", {"frobnicate"}, kUsage, "unknown command 'frobnicate'"},
    {"probe_with_argument", {"probe", "now"}, kUsage, "probe takes no arguments"},
    {"address_over_0xFFFF", {"eeprom", "read", "0x10000"}, kUsage, "ADDR must be an address from 0 to 0xFFFF"},
    {"address_not_a_number", {"eeprom", "read", "ten"}, kUsage, "not 'ten'"},
    {"count_beyond_0xFFFF", {"eeprom", "read", "0xFFFF", "2"}, kUsage, "go beyond address 0xFFFF"},
    {"count_zero", {"eeprom", "read", "0", "0"}, kUsage, "COUNT must be"},
    {"byte_over_0xFF", {"eeprom", "write", "5", "1", "0x100"}, kUsage, "BYTE must be from 0 to 0xFF"},
    {"write_without_bytes", {"eeprom", "write", "5"}, kUsage, "at least one BYTE"},
    {"write_beyond_0xFFFF", {"eeprom", "write", "65535", "1", "2"}, kUsage, "go beyond address 0xFFFF"},
    {"dump_to_before_from", {"eeprom", "dump", "--from", "0x20", "--to", "0x10"}, kUsage, "lies before --from"},
    {"dump_from_over_0xFFFF", {"eeprom", "dump", "--from", "70000"}, kUsage, "--from must be an address"},
    {"dump_unknown_option", {"eeprom", "dump", "--size", "4"}, kUsage, "unknown option '--size'"},
    {"dump_option_without_value", {"eeprom", "dump", "--to"}, kUsage, "--to needs a value"},
    {"unknown_eeprom_action", {"eeprom", "erase"}, kUsage, "unknown eeprom action 'erase'"},
    {"load_unreadable_file", {"eeprom", "load", "Z:\\no\\such\\file.bin"}, kFileFailed,
     "cannot read Z:\\no\\such\\file.bin"},
    {"load_at_over_0xFFFF", {"eeprom", "load", "x.bin", "--at", "0x10000"}, kUsage, "--at must be an address"},
    {"monitor_zero_seconds", {"monitor", "--seconds", "0"}, kUsage, "--seconds must be"},
};

class QuarnctlBadArguments : public QuarnctlTest, public testing::WithParamInterface<BadArgsCase> {};

TEST_P(QuarnctlBadArguments, ExitWithTheirCodeAndOneClearLineBeforeTheDevice)
{
    const BadArgsCase& c = GetParam();
    const RunResult result = Quarnctl(c.args);
    ASSERT_TRUE(result.exitCode) << c.name << ": did not end";
    EXPECT_EQ(*result.exitCode, c.exitCode) << c.name << ": " << result.output;
    EXPECT_EQ(result.output.rfind("quarnctl: ", 0), 0u) << c.name << " said: " << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << " said: " << result.output;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << c.name << ": one line, not "
                                                                                 << result.output;
    EXPECT_EQ(DeviceRequests(), 0u) << c.name << ": bad arguments reached the device";
}

INSTANTIATE_TEST_SUITE_P(Commands, QuarnctlBadArguments, testing::ValuesIn(kBadArgs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarnctlTest, HelpForTheToolAndEachCommand)
{
    for (const Args& args : {Args{"--help"}, Args{"probe", "--help"}, Args{"ports", "--help"},
                             Args{"eeprom", "--help"}, Args{"eeprom", "dump", "--help"}, Args{"monitor", "--help"}}) {
        const RunResult result = Quarnctl(args);
        ASSERT_TRUE(result.exitCode);
        EXPECT_EQ(*result.exitCode, kOk) << args[0];
        EXPECT_NE(result.output.find("usage: quarnctl " + (args[0] == "--help" ? "COMMAND" : args[0])),
                  std::string::npos)
            << result.output;
    }
    EXPECT_EQ(DeviceRequests(), 0u);
}

TEST_F(QuarnctlTest, ProbeAndPorts)
{
    ASSERT_TRUE(Sim().SetPorts(0x12, 0xA5, 0x07));
    RunResult result = Quarnctl({"probe", "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_EQ(JsonLine(result.output), R"({"reachable":true,"result":200})");
    result = Quarnctl({"ports"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_NE(result.output.find("port1 0x12 (18)\nport2 0xA5 (165)\nport3 0x07 (7)\n"), std::string::npos)
        << result.output;
    result = Quarnctl({"ports", "--json"});
    EXPECT_EQ(JsonLine(result.output), R"({"port1":18,"port2":165,"port3":7})");
}

TEST_F(QuarnctlTest, UnpluggedDeviceIsNamedAsTheCause)
{
    ASSERT_EQ(RunProgram("quarnsim", {"unplug"}).exitCode, kOk);
    for (const Args& args : {Args{"probe"}, Args{"ports"}, Args{"eeprom", "read", "5"},
                             Args{"eeprom", "write", "5", "1"}, Args{"eeprom", "dump"}}) {
        const RunResult result = Quarnctl(args);
        ASSERT_TRUE(result.exitCode);
        EXPECT_EQ(*result.exitCode, kDeviceFailed) << args[0] << ": " << result.output;
        EXPECT_NE(result.output.find("quarnctl: cannot reach the device's driver"), std::string::npos)
            << args[0] << ": " << result.output;
    }
}

TEST_F(QuarnctlTest, WriteThenReadBackInDecimalAndHex)
{
    RunResult result = Quarnctl({"eeprom", "write", "0x100", "1", "0x02", "255"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_EQ(Sim().EepromGet(0x100), 1);
    EXPECT_EQ(Sim().EepromGet(0x101), 2);
    EXPECT_EQ(Sim().EepromGet(0x102), 255);
    result = Quarnctl({"eeprom", "read", "256", "3", "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_EQ(JsonLine(result.output), R"({"address":256,"values":[1,2,255]})");
    result = Quarnctl({"eeprom", "read", "0x101"});
    EXPECT_NE(result.output.find("0x0101 0x02"), std::string::npos) << result.output;
}

TEST_F(QuarnctlTest, AddressTheDeviceRefusesIsADeviceFailureAtThatAddress)
{
    const RunResult result = Quarnctl({"eeprom", "read", "0x07FF", "2"});
    EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
    EXPECT_NE(result.output.find("quarnctl: the device failed to read EEPROM address 0x0800"), std::string::npos)
        << result.output;
}

TEST_F(QuarnctlTest, DumpShowsOffsetsBytesAndText)
{
    const char text[] = "Hello, EEPROM!\x01\x7f";
    for (unsigned long i = 0; i < 16; ++i)
        ASSERT_TRUE(Sim().EepromSet(0x30 + i, static_cast<std::uint8_t>(text[i])));
    ASSERT_TRUE(Sim().EepromSet(0x40, 0xFF));
    ASSERT_TRUE(Sim().EepromSet(0x41, 0x41));
    const RunResult result = Quarnctl({"eeprom", "dump", "--from", "0x30", "--to", "0x41"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_NE(result.output.find("00000030  48 65 6C 6C 6F 2C 20 45  45 50 52 4F 4D 21 01 7F  |Hello, EEPROM!..|\n"
                                 "00000040  FF 41                                             |.A|\n"),
              std::string::npos)
        << result.output;
}

// Without --to the dump ends where the device refuses: the whole EEPROM.
TEST_F(QuarnctlTest, DumpToAFileHoldsTheWholeEeprom)
{
    ASSERT_TRUE(Sim().EepromSet(0, 0x5A));
    ASSERT_TRUE(Sim().EepromSet(2047, 0xC3));
    const std::string path = TempPath("dump");
    const RunResult result = Quarnctl({"eeprom", "dump", "--out", path, "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_EQ(JsonLine(result.output), R"({"from":0,"to":2047,"bytes":2048,"file":")" +
                                           [&] {
                                               std::string escaped;
                                               for (char c : path)
                                                   escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
                                               return escaped;
                                           }() + "\"}");
    const Bytes dumped = ReadBytes(path);
    ASSERT_EQ(dumped.size(), 2048u);
    EXPECT_EQ(dumped[0], 0x5A);
    EXPECT_EQ(dumped[2047], 0xC3);
    EXPECT_EQ(dumped[1000], *Sim().EepromGet(1000));
    DeleteFileA(path.c_str());
}

TEST_F(QuarnctlTest, LoadWritesTheFileAndVerifies)
{
    const std::string path = TempPath("load");
    const Bytes bytes = {9, 8, 7, 6, 5, 0, 255};
    WriteBytes(path, bytes);
    const RunResult result = Quarnctl({"eeprom", "load", path, "--at", "0x200", "--verify"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(Sim().EepromGet(0x200 + i), bytes[i]) << i;
    DeleteFileA(path.c_str());
}

// The device echoes every write but stores none of them: only reading back
// shows it.
TEST_F(QuarnctlTest, VerifyMismatchNamesTheAddressAndBothBytes)
{
    const std::string path = TempPath("verify");
    WriteBytes(path, {0x11, 0x22});
    ASSERT_TRUE(Sim().EepromSet(0x40, 0xEE));
    ASSERT_EQ(RunProgram("quarnsim", {"fault", "nostore", "1000000"}).exitCode, kOk);
    const RunResult result = Quarnctl({"eeprom", "load", path, "--at", "0x40", "--verify"});
    EXPECT_EQ(result.exitCode, kVerifyFailed) << result.output;
    EXPECT_NE(result.output.find("quarnctl: verify failed at EEPROM address 0x0040: wrote 0x11, read back 0xEE"),
              std::string::npos)
        << result.output;
    DeleteFileA(path.c_str());
}

// The monitor, started while the device receives a stream, delivers
// consecutive bytes of it and stops at its byte limit.
TEST_F(QuarnctlTest, MonitorDeliversTheStreamUpToItsLimit)
{
    ASSERT_TRUE(Sim().Stream(2000, 20));
    const RunResult result = Quarnctl({"monitor", "--bytes", "600", "--seconds", "30", "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    const std::string json = JsonLine(result.output);
    const std::string prefix = R"({"bytes":600,"overruns":0,"lost":0,"data":")";
    ASSERT_EQ(json.substr(0, prefix.size()), prefix) << json;
    const std::string hex = json.substr(prefix.size(), 1200);
    Bytes got;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        got.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(got.size(), 600u);
    // Where in the stream it began: the pattern's bytes tell their position.
    unsigned long start = 0;
    while (start < 40000 && !(SimPatternByte(start) == got[0] && SimPatternByte(start + 1) == got[1] &&
                              SimPatternByte(start + 2) == got[2] && SimPatternByte(start + 3) == got[3]))
        ++start;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        mismatches += got[i] != SimPatternByte(start + static_cast<unsigned long>(i));
    EXPECT_EQ(mismatches, 0u) << "from stream position " << start;
    EXPECT_NE(result.output.find("quarnctl monitor: 600 bytes, no overrun"), std::string::npos) << result.output;
}

TEST_F(QuarnctlTest, MonitorStopsAfterItsSecondsWithNothingReceived)
{
    const std::string path = TempPath("monitor");
    const ULONGLONG start = quarntest::NowMs();
    const RunResult result = Quarnctl({"monitor", "--seconds", "1", "--hex", "--out", path});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_GE(quarntest::NowMs() - start, 1000u);
    EXPECT_NE(result.output.find("quarnctl monitor: 0 bytes, no overrun"), std::string::npos) << result.output;
    EXPECT_TRUE(ReadBytes(path).empty());
    DeleteFileA(path.c_str());
}

}  // namespace
