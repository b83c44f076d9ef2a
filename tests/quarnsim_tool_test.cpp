// The quarnsim tool, run as a user runs it: its exit codes, its messages,
// and what each command does to the simulated device.
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quarntest::RunProgram;
using quarntest::SimTest;
using Args = std::vector<std::string>;

// Each test runs the quarnsim program as a child process and judges it by its exit code, its text
// and the state of the device afterwards. That state is read over the control channel (Sim(),
// Stats()) or with Request(), which talks to the device as a host does. Refused command lines come
// from one table that feeds a parameterized test, while commands that must succeed go through
// ExpectOk(). The service tests at the end stop and remove the device, so they use a fixture of
// their own that installs it again after each test.
constexpr DWORD kUsage = 2;
// A well-formed command that could not be carried out, such as an address past the EEPROM's end or
// stats with the device stopped.
constexpr DWORD kFailed = 1;
// A named file that cannot be read; feed and install share this code.
constexpr DWORD kFileFailed = 3;

struct BadArgsCase {
    const char* name;
    Args args;
    DWORD exitCode;
    const char* message;  // a part of what it must say
};

QUARN_CASE_PRINTS_ITS_NAME(BadArgsCase)

class QuarnsimBadArguments : public SimTest, public testing::WithParamInterface<BadArgsCase> {};

// Runs one refused command line and then looks at the device, since a command must check all its
// arguments before it acts: "fault fail 0" may not set the mode and only then reject the count.
TEST_P(QuarnsimBadArguments, ExitNonZeroWithAClearMessage)
{
    const BadArgsCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const quarntest::RunResult result = RunProgram("quarnsim", c.args);
    // The exit code is empty when the program did not end in time, so this must stop the test
    // before the next line dereferences it.
    ASSERT_TRUE(result.exitCode) << "did not end";
    EXPECT_EQ(*result.exitCode, c.exitCode) << "" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << "said: " << result.output;
    // The problem and the command's usage line; not the whole help.
    if (c.exitCode == kUsage) {
        // One newline ends the problem and one ends the usage line; a third would mean that more
        // help was printed.
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 2) << "" << result.output;
        // The leading newline pins the usage text to the start of the second line.
        EXPECT_NE(result.output.find("\nusage: quarnsim "), std::string::npos) << "" << result.output;
    }
    EXPECT_EQ(Stats().fault_mode, 0u) << "a refused command changed the device";
    EXPECT_EQ(Stats().rx_capacity, SIM_RX_CAPACITY) << "a refused command changed the device";
}

// Rows with kUsage must also pass the two-line check; the others only need their code and message.
// "eeprom get 4000" is such a row: 4000 is a valid number, so the command line is accepted and it
// is the address that fails. For rxbuffer, 65537 is one more than the largest size, which a later
// test sets.
const BadArgsCase kBadArgs[] = {
    {"no_command", {}, kUsage, "no command given"},
    {"unknown_command", {"frobnicate"}, kUsage, "unknown command 'frobnicate'"},
    {"ports_two_values", {"ports", "1", "2"}, kUsage, "three values"},
    {"ports_value_too_big", {"ports", "1", "2", "256"}, kUsage, "from 0 to 255"},
    {"ports_not_a_number", {"ports", "1", "x", "3"}, kUsage, "from 0 to 255"},
    {"eeprom_no_action", {"eeprom"}, kUsage, "eeprom get ADDR"},
    {"eeprom_get_not_a_number", {"eeprom", "get", "five"}, kUsage, "ADDR must be"},
    {"eeprom_set_value_too_big", {"eeprom", "set", "1", "300"}, kUsage, "VALUE must be"},
    {"eeprom_get_beyond", {"eeprom", "get", "4000"}, kFailed, "beyond the EEPROM"},
    {"stream_no_rate", {"stream"}, kUsage, "RATE"},
    {"stream_bad_rate", {"stream", "-5"}, kUsage, "RATE must be"},
    {"stream_zero_seconds", {"stream", "100", "0"}, kUsage, "SECONDS must be"},
    {"fault_no_mode", {"fault"}, kUsage, "MODE"},
    {"fault_unknown_mode", {"fault", "sometimes"}, kUsage, "MODE must be"},
    {"fault_count_zero", {"fault", "fail", "0"}, kUsage, "COUNT must be"},
    {"fault_short_too_long", {"fault", "short:300"}, kUsage, "short:N"},
    {"fault_delay_not_a_number", {"fault", "delay:soon"}, kUsage, "delay:MS"},
    {"fault_clear_with_count", {"fault", "clear", "2"}, kUsage, "no COUNT"},
    {"feed_two_files", {"feed", "a", "b"}, kUsage, "at most one FILE"},
    {"feed_missing_file", {"feed", "Z:\\no\\such\\file.bin"}, kFileFailed, "cannot read Z:\\no\\such\\file.bin: "},
    {"octal_looking_value_is_decimal", {"ports", "1", "2", "0400"}, kUsage, "from 0 to 255"},
    {"hex_without_digits", {"rxbuffer", "0x"}, kUsage, "BYTES must be"},
    {"install_two_files", {"install", "a.sys", "b.sys"}, kUsage, "install takes the path"},
    {"uninstall_with_argument", {"uninstall", "now"}, kUsage, "uninstall takes no arguments"},
    {"stats_with_argument", {"stats", "now"}, kUsage, "no arguments"},
    {"plug_with_argument", {"plug", "in"}, kUsage, "no arguments"},
    {"rxbuffer_no_bytes", {"rxbuffer"}, kUsage, "rxbuffer takes BYTES"},
    {"rxbuffer_zero", {"rxbuffer", "0"}, kUsage, "BYTES must be"},
    {"rxbuffer_too_big", {"rxbuffer", "65537"}, kUsage, "BYTES must be"},
    {"rxbuffer_not_a_number", {"rxbuffer", "big"}, kUsage, "BYTES must be"},
};

INSTANTIATE_TEST_SUITE_P(Commands, QuarnsimBadArguments, testing::ValuesIn(kBadArgs),
                         quarntest::CaseName());

// One request to the device, as a host sends it; the reply bytes, or empty.
std::vector<unsigned char> Request(std::vector<unsigned char> packet, DWORD room)
{
    // Opened anew for each request and closed on return, so no host handle outlives the call.
    quarn::UniqueFile device(CreateFileA(SIM_DEVICE_PATH_A, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    // room is the reply space offered to the device, which sees it as part of the request: the
    // requests command lists it.
    std::vector<unsigned char> reply(room);
    DWORD count = 0;
    // A failed open or request gives an empty vector, so a comparison with the expected bytes
    // fails in the test itself. A successful reply of no bytes looks the same.
    if (!device || !DeviceIoControl(device.Get(), SIM_IOCTL_DEVICE_REQUEST, packet.data(),
                                    static_cast<DWORD>(packet.size()), reply.data(), room, &count, nullptr))
        return {};
    // Cut to what the device wrote, so a short reply differs from the expected bytes in size too.
    reply.resize(count);
    return reply;
}

// Returns void because ASSERT_TRUE needs it, hence the output by pointer. A failed ASSERT here
// leaves only this helper: the calling test goes on, with *output unchanged. args must hold at
// least the command, which the failure text names.
void ExpectOk(const Args& args, std::string* output = nullptr)
{
    const quarntest::RunResult result = RunProgram("quarnsim", args);
    ASSERT_TRUE(result.exitCode);
    EXPECT_EQ(*result.exitCode, 0u) << args[0] << ": " << result.output;
    if (output != nullptr)
        *output = result.output;
}

TEST_F(SimTest, QuarnsimPortsAndEeprom)
{
    // Read as octal, "010" would set 8; the expected reply has 10 for both it and 0x0A.
    ExpectOk({"ports", "010", "0x0A", "0"});
    EXPECT_EQ(Request({SIM_FUNC_IN_PORTS, 0, 0, 0, 0}, 3), (std::vector<unsigned char>{10, 10, 0}))
        << "a leading 0 is decimal, as in quarnctl";
    // Read back at the end of the test, so the EEPROM commands in between must leave the ports
    // alone.
    ExpectOk({"ports", "0x10", "32", "255"});
    // Set in hex here and read below as 127, the same address in decimal.
    ExpectOk({"eeprom", "set", "0x7F", "200"});
    EXPECT_EQ(Sim().EepromGet(0x7F), 200);
    std::string printed;
    ExpectOk({"eeprom", "get", "127"}, &printed);
    EXPECT_EQ(printed, "0xC8\n") << "in hex, as every other tool prints bytes";
    // A value below 0x10 shows that the output is padded to two digits.
    ExpectOk({"eeprom", "set", "0x80", "7"});
    ExpectOk({"eeprom", "get", "0x80"}, &printed);
    EXPECT_EQ(printed, "0x07\n");

    // The ports as the device answers them.
    EXPECT_EQ(Request({SIM_FUNC_IN_PORTS, 0, 0, 0, 0}, 3), (std::vector<unsigned char>{0x10, 32, 255}));
}

TEST_F(SimTest, QuarnsimFeedFromFileAndFromStandardInput)
{
    const std::string path = quarntest::ExeDirectory() + quarntest::UniqueName("feed") + ".bin";
    {
        // The inner scope closes the file, and so flushes it, before the tool opens it.
        std::ofstream file(path, std::ios::binary);
        // The length is given because the first byte is 0, which would end a C string at once.
        file.write("\x00\x01\x02\xFF", 4);
    }
    ExpectOk({"feed", path});
    DeleteFileA(path.c_str());
    EXPECT_EQ(Stats().waiting, 4u);

    // In text mode the \r\n would shrink to one byte and 6 would be queued; binary input gives 7,
    // on top of the file's 4.
    const quarntest::RunResult piped = RunProgram("quarnsim", {"feed", "-"}, 30000, std::string("hello\r\n", 7));
    ASSERT_TRUE(piped.exitCode);
    EXPECT_EQ(*piped.exitCode, 0u) << piped.output;
    EXPECT_NE(piped.output.find("queued 7 bytes"), std::string::npos) << piped.output;
    EXPECT_EQ(Stats().waiting, 11u) << "standard input must be read as binary";
}

TEST_F(SimTest, QuarnsimStatsPrintsNameValueLines)
{
    // Three bytes more than the buffer holds: 16384 stay waiting and 3 are counted as dropped. The
    // counters that stay at 0 show that feeding over the control channel counts as neither an open
    // nor a request.
    ASSERT_TRUE(Sim().Feed(std::vector<std::uint8_t>(SIM_RX_CAPACITY + 3, 1)));
    std::string printed;
    ExpectOk({"stats"}, &printed);
    // The newline in each text ends the value, so "dropped 3" cannot match a dropped 30.
    for (const char* line : {"plugged 1\n", "opens 0\n", "closes 0\n", "requests_7 0\n", "requests_8 0\n",
                             "requests_9 0\n", "requests_14 0\n", "cancelled 0\n", "dropped 3\n",
                             "waiting 16384\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << "missing '" << line << "' in:\n" << printed;
}

// Every counter that the manual lists under stats, in its order, and no
// other; the fault mode by the name that the fault command takes.
TEST_F(SimTest, QuarnsimStatsPrintsWhatTheManualLists)
{
    std::ifstream manual(QUARN_SIM_MANUAL);
    ASSERT_TRUE(manual) << "cannot read " << QUARN_SIM_MANUAL;
    std::vector<std::string> listed;
    for (std::string line; std::getline(manual, line);) {
        if (line.rfind("| `stats` |", 0) != 0)
            continue;
        // The row's prefix is 11 characters long, so the search starts behind the command's own
        // name. at stands on an opening backquote and end on its closing one; the name lies
        // between them, and the next search starts after end. The backquotes in the row must
        // therefore come in pairs.
        for (std::size_t at = line.find('`', 11); at != std::string::npos; at = line.find('`', at + 1)) {
            const std::size_t end = line.find('`', at + 1);
            listed.push_back(line.substr(at + 1, end - at - 1));
            at = end;
        }
    }
    ASSERT_FALSE(listed.empty()) << "no stats row in the manual";
    // Gives fault_mode a name to print other than none.
    ExpectOk({"fault", "delay:25", "3"});
    std::string printed;
    ExpectOk({"stats"}, &printed);
    std::vector<std::string> names;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(0, line.find(' ')));
        // fault_mode is the one line with a word for its value. In the others the digit is looked
        // for behind the name, so the 7 in requests_7 does not pass for a value.
        if (names.back() == "fault_mode")
            EXPECT_EQ(line, "fault_mode delay");
        else
            EXPECT_NE(line.find_first_of("0123456789", names.back().size()), std::string::npos) << line;
    }
    // Comparing whole vectors catches a missing, an extra and a misplaced counter alike.
    EXPECT_EQ(names, listed);
    ExpectOk({"fault", "clear"});
    ExpectOk({"stats"}, &printed);
    EXPECT_NE(printed.find("\nfault_mode none\n"), std::string::npos) << printed;
}

TEST_F(SimTest, QuarnsimPlugFaultStreamAndReset)
{
    ExpectOk({"unplug"});
    EXPECT_EQ(Stats().plugged, 0u);
    ExpectOk({"plug"});
    EXPECT_EQ(Stats().plugged, 1u);

    ExpectOk({"fault", "delay:25", "3"});
    EXPECT_EQ(Stats().fault_mode, static_cast<unsigned long>(SIM_FAULT_DELAY));
    EXPECT_EQ(Stats().faults_left, 3u);
    // Without a COUNT one request is affected, and the new fault replaces the 3 delays still left.
    ExpectOk({"fault", "short"});
    EXPECT_EQ(Stats().fault_mode, static_cast<unsigned long>(SIM_FAULT_SHORT));
    EXPECT_EQ(Stats().faults_left, 1u);
    ExpectOk({"fault", "clear"});
    EXPECT_EQ(Stats().faults_left, 0u);

    // 60 seconds keep the stream running well past the checks, so the rate of 0 below comes from
    // the reset and not from the stream's end.
    ExpectOk({"stream", "500", "60"});
    EXPECT_EQ(Stats().stream_rate, 500u);
    ExpectOk({"reset"});
    EXPECT_EQ(Stats().stream_rate, 0u);
}

TEST_F(SimTest, QuarnsimRxBufferSetsTheCapacityAndResetRestoresIt)
{
    // Fed before the buffer shrinks: of the 300 bytes 256 fit the new size, and the other 44 must
    // be counted as dropped.
    ASSERT_TRUE(Sim().Feed(std::vector<std::uint8_t>(300, 7)));
    ExpectOk({"rxbuffer", "0x100"});
    std::string printed;
    ExpectOk({"stats"}, &printed);
    for (const char* line : {"rx_capacity 256\n", "waiting 256\n", "dropped 44\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << "missing '" << line << "' in:\n" << printed;
    // The largest size accepted.
    ExpectOk({"rxbuffer", "65536"});
    EXPECT_EQ(Stats().rx_capacity, 65536u);
    ExpectOk({"reset"});
    EXPECT_EQ(Stats().rx_capacity, SIM_RX_CAPACITY);
}

TEST_F(SimTest, QuarnsimRequestsListsWhatTheDeviceReceived)
{
    // A reply of one byte shows that the device took the request; the listing must then give the
    // five bytes in the order sent, the room offered and the length of the answer.
    ASSERT_EQ(Request({SIM_FUNC_EEPROM_WRITE, 5, 0, 0x45, 0}, 1).size(), 1u);
    std::string printed;
    ExpectOk({"requests"}, &printed);
    EXPECT_NE(printed.find("in 09 05 00 45 00 (5 bytes) room 1 answered 1"), std::string::npos) << printed;
}

// An install that fails, for a file that is not there or is no driver,
// changes nothing: the device that ran goes on running, with its state (a
// restarted driver would have forgotten the EEPROM byte and the ports).
TEST_F(SimTest, QuarnsimInstallThatFailsLeavesTheRunningDeviceAsItWas)
{
    // Values set over the control channel as marks, which each failed install below must leave in
    // place.
    ASSERT_TRUE(Sim().EepromSet(0x55, 0xC4));
    ASSERT_TRUE(Sim().SetPorts(4, 5, 6));
    const std::string notADriver = quarntest::ExeDirectory() + quarntest::UniqueName("not-a-driver") + ".sys";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool reads it.
    std::ofstream(notADriver, std::ios::binary) << "MZ but nothing of a driver after it";
    struct Case {
        std::string file;
        const char* message;
        DWORD exitCode;  // a file that cannot be read: the tools' code for it, as feed has
    };
    // The last file can be read and starts with MZ as a Windows executable does, so refusing it
    // takes more than a look at the first two bytes.
    for (const Case& c : {Case{"Z:\\no\\such\\quarnsim.sys", "cannot read Z:\\no\\such\\quarnsim.sys: ", kFileFailed},
                          Case{"/nope.sys", "cannot read /nope.sys: ", kFileFailed},
                          Case{notADriver, "is not a driver image", kFailed}}) {
        SCOPED_TRACE(c.file);
        const quarntest::RunResult result = RunProgram("quarnsim", {"install", c.file});
        // An empty exit code equals no number, so a tool that did not end fails here too.
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        // A new channel instead of the fixture's, to show that the device can still be opened.
        auto sim = quarnsim::SimControl::Open();
        ASSERT_TRUE(sim) << "the device is gone after a failed install";
        EXPECT_EQ(sim->EepromGet(0x55), 0xC4) << "the device was restarted";
        EXPECT_EQ(Request({SIM_FUNC_IN_PORTS, 0, 0, 0, 0}, 3), (std::vector<unsigned char>{4, 5, 6}));
    }
    DeleteFileA(notADriver.c_str());
}

// The device's service as a user handles it: with the device stopped a
// command says to start it, and an uninstall and a new install do not tell
// the note on keeping the device's state again (it is told once in a
// prefix). No fixture holds the control channel open across the stop.
class QuarnsimService : public testing::Test {
protected:
    // Runs after a failed assertion as well, so a test may leave the device stopped or
    // uninstalled. The install's exit code is not looked at; what counts is that the driver
    // answers within 15 seconds.
    void TearDown() override
    {
        RunProgram("quarnsim", {"install", Driver()});
        EXPECT_TRUE(quarnsim::WaitForDriver(15000)) << "the device did not come back";
    }
    static std::string Driver() { return quarntest::ExeDirectory() + "quarnsim.sys"; }
};

TEST_F(QuarnsimService, StatsWithTheDeviceStoppedSaysToStartIt)
{
    ExpectOk({"stop"});
    const quarntest::RunResult result = RunProgram("quarnsim", {"stats"});
    EXPECT_EQ(result.exitCode, kFailed) << result.output;
    EXPECT_NE(result.output.find("run 'quarnsim start'"), std::string::npos) << result.output;
    // One line only: the command was well formed, so no usage line follows.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    ExpectOk({"start"});
    // Run straight after start with no wait, so start may return only once the device answers.
    ExpectOk({"stats"});
}

TEST_F(QuarnsimService, TheNoteOnKeepingTheStateIsToldOnceInAPrefix)
{
    ExpectOk({"install", Driver()});  // tells it, unless an install in this prefix told it before
    std::string printed;
    // The install above has told the note by now, whatever the prefix's past, so this one must be
    // silent.
    ExpectOk({"install", Driver()}, &printed);
    EXPECT_EQ(printed.find("wineserver -p600"), std::string::npos) << printed;
    ExpectOk({"uninstall"});
    // With the service gone the advice must be to install, not to start as for a stopped device.
    const quarntest::RunResult stopped = RunProgram("quarnsim", {"ports", "1", "2", "3"});
    EXPECT_NE(stopped.output.find("run 'quarnsim install quarnsim.sys'"), std::string::npos) << stopped.output;
    ExpectOk({"install", Driver()}, &printed);
    EXPECT_EQ(printed.find("wineserver -p600"), std::string::npos) << "told again after an uninstall:\n" << printed;
}

}  // namespace
