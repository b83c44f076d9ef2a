// quarnctl run as a technician runs it, against the simulated device: what
// each command prints and does, its exit codes, and the one clear line of
// each failure. Bad arguments must not reach the device.
#include "sim/pattern.h"
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/json_check.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// The process exit codes that the tests expect, one for each kind of outcome. Some checks spell
// the same numbers as text, such as "1", "4" and "6" for the JSON object's "code" and the "6
// quarnctl cannot find or load" line of the help, so a changed value here has to be changed there
// as well.
constexpr DWORD kOk = 0, kDeviceFailed = 1, kUsage = 2, kFileFailed = 3, kVerifyFailed = 4, kBytesLost = 5,
                kLibraryMissing = 6;

// The exit code in the result can be empty, which the tests report as "did not end". They
// therefore check it before they dereference it, or compare the optional itself with the expected
// code.
RunResult Quarnctl(const Args& args, DWORD timeoutMs = 60000)
{
    return RunProgram("quarnctl", args, timeoutMs);
}

// The first line of the output that starts with '{': the JSON object.
std::string JsonLine(const std::string& output)
{
    // The output can hold lines for people beside the object: the monitor tests find both the
    // summary line and the JSON in the same string. So the object is searched for line by line
    // instead of parsing the whole output.
    std::istringstream lines(output);
    // getline removes the '\n' but leaves a '\r' before it. That one is cut off here, since
    // several tests compare the line for equality with a literal.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{')
            return line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    // With no object in the output the result is empty, which equals none of the expected
    // literals.
    return "";
}

// Builds a name and creates nothing: the test, or the program it runs, makes the file, and the
// test deletes it at its end.
std::string TempPath(const char* name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // GetTempPathA ends the folder with a backslash, so the name follows without a separator.
    return std::string(folder) + quarntest::UniqueName(name);
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    // Binary mode keeps a 0x0A byte from growing into CR LF. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, and a program started next finds the whole
    // file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, because the first iterator then equals
    // the end iterator at once. The hex monitor test relies on this when it polls a file that may
    // not be there yet.
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class QuarnctlTest : public SimTest {
protected:
    // Adds up the port reads, EEPROM reads and EEPROM writes that the device has counted. Serial
    // reads (SIM_FUNC_RS232_READ) are not in the sum, so a zero speaks for the three kinds named
    // here and not for the pump's drains.
    unsigned long DeviceRequests()
    {
        const SIM_STATS stats = Stats();
        return stats.requests[SIM_FUNC_IN_PORTS] + stats.requests[SIM_FUNC_EEPROM_READ] + stats.requests[SIM_FUNC_EEPROM_WRITE];
    }
};

// One command line that must fail. The exit code also selects the expected shape of the output:
// kUsage means two lines, the message and the usage line, and another code means the message
// alone.
struct BadArgsCase {
    const char* name;
    // Given without --json, because the test adds that itself at either end.
    Args args;
    DWORD exitCode;
    // Looked for as a substring, both in the plain output and in the JSON object's "error", so it
    // must not hold characters that the two would show differently.
    const char* message;  // a part of the one line it must print
};

QUARN_CASE_PRINTS_ITS_NAME(BadArgsCase)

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
    {"monitor_queue_too_small", {"monitor", "--queue", "100"}, kUsage, "--queue must be"},
    {"load_missing_folder", {"eeprom", "load", "Z:\\no\\such\\folder\\file.bin"}, kFileFailed,
     "cannot read Z:\\no\\such\\folder\\file.bin: "},
    {"hex_for_a_command_without_it", {"--hex", "ports"}, kUsage,
     "unknown option '--hex' (it is the monitor's: quarnctl monitor --hex"},
    {"octal_looking_address_is_decimal", {"eeprom", "read", "070000"}, kUsage, "not '070000'"},
};

class QuarnctlBadArguments : public QuarnctlTest, public testing::WithParamInterface<BadArgsCase> {};

// A bad argument: the line that names it and the command's usage line, not
// the whole help; a file that cannot be read: its one line. With --json
// (before the command or after it), the same failure is also an error
// object on standard output.
TEST_P(QuarnctlBadArguments, ExitWithTheirCodeAndOneClearLineBeforeTheDevice)
{
    // Each case runs the tool three times: plain, with --json first and with --json last. The
    // device's request count is checked once at the end and covers all three runs.
    const BadArgsCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const RunResult result = Quarnctl(c.args);
    ASSERT_TRUE(result.exitCode) << "did not end";
    EXPECT_EQ(*result.exitCode, c.exitCode) << result.output;
    // rfind with position 0 can match at the very start alone, so this is a test for a prefix:
    // nothing may be printed before the tool's name.
    EXPECT_EQ(result.output.rfind("quarnctl: ", 0), 0u) << "said: " << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << "said: " << result.output;
    const bool usage = c.exitCode == kUsage;
    // Counting line ends catches extra output that the substring checks would let through, such as
    // the whole help after the message.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), usage ? 2 : 1) << result.output;
    if (usage) {
        EXPECT_NE(result.output.find("\nusage: quarnctl "), std::string::npos) << result.output;
    }

    for (bool jsonFirst : {true, false}) {
        Args args = c.args;
        // For {"probe", "now"} this gives {"--json", "probe", "now"} and then {"probe", "now",
        // "--json"}. In the case that ends in "--to", the second form puts --json where a value
        // belongs, and the message must still be that --to needs a value. For the empty command
        // line both forms are the same.
        args.insert(jsonFirst ? args.begin() : args.end(), "--json");
        const RunResult json = Quarnctl(args);
        EXPECT_EQ(json.exitCode, c.exitCode) << json.output;
        const auto object = quarntest::JsonReader::Object(JsonLine(json.output));
        ASSERT_TRUE(object) << "no JSON object in: " << json.output;
        EXPECT_NE(object->at("error").find(c.message), std::string::npos) << json.output;
        // The reader hands out the number as text, hence the conversion of the expected code.
        EXPECT_EQ(object->at("code"), std::to_string(c.exitCode)) << json.output;
    }
    EXPECT_EQ(DeviceRequests(), 0u) << "bad arguments reached the device";
}

INSTANTIATE_TEST_SUITE_P(Commands, QuarnctlBadArguments, testing::ValuesIn(kBadArgs),
                         quarntest::CaseName());

TEST_F(QuarnctlTest, HelpForTheToolAndEachCommand)
{
    for (const Args& args : {Args{"--help"}, Args{"probe", "--help"}, Args{"ports", "--help"},
                             Args{"eeprom", "--help"}, Args{"eeprom", "dump", "--help"}, Args{"monitor", "--help"}}) {
        const RunResult result = Quarnctl(args);
        ASSERT_TRUE(result.exitCode);
        EXPECT_EQ(*result.exitCode, kOk) << args[0];
        // The tool's own help names COMMAND in its usage line, and a command's help names that
        // command. For {"eeprom", "dump", "--help"} it is the first word that counts, so "usage:
        // quarnctl eeprom" is expected.
        EXPECT_NE(result.output.find("usage: quarnctl " + (args[0] == "--help" ? "COMMAND" : args[0])),
                  std::string::npos)
            << result.output;
    }
    EXPECT_EQ(DeviceRequests(), 0u);
}

// quarnctl.exe alone in a folder of its own, run from there (the search
// for a library looks in the current folder too, and the test's own folder
// holds the build's quarn.dll): as a user who copied only the tool.
class QuarnctlWithoutTheLibrary : public QuarnctlTest {
protected:
    // The base fixture comes first, since the simulated device has to be there for the tests' use
    // of Sim(). The current directory is changed last, when the folder and the copy of the tool
    // exist.
    void SetUp() override
    {
        QuarnctlTest::SetUp();
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        folder_ = std::string(temp) + quarntest::UniqueName("quarnctl-alone");
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
        ASSERT_TRUE(CopyFileA((quarntest::ExeDirectory() + "quarnctl.exe").c_str(), Tool().c_str(), FALSE));
        // The current directory belongs to the whole test process, so the old one is kept here for
        // TearDown to put back before other tests run.
        GetCurrentDirectoryA(MAX_PATH, previous_);
        ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
    }
    void TearDown() override
    {
        // Leaves the folder first: Windows does not remove a directory that is a process's current
        // one. The files go next, because RemoveDirectoryA takes an empty folder only.
        SetCurrentDirectoryA(previous_);
        // Most tests of this fixture leave no library here by now; the deletion then fails without
        // effect, and its result is ignored.
        DeleteFileA(Library().c_str());
        DeleteFileA(Tool().c_str());
        RemoveDirectoryA(folder_.c_str());
        QuarnctlTest::TearDown();
    }
    std::string Tool() const { return folder_ + "\\quarnctl.exe"; }
    std::string Library() const { return folder_ + "\\quarn.dll"; }
    // Starts the copy by its full path, whereas Quarnctl() passes the bare program name.
    RunResult Run(const Args& args) { return RunProgram(Tool(), args, 60000); }

    std::string folder_;
    // Filled by SetUp just before it changes the directory.
    char previous_[MAX_PATH] = {};
};

TEST_F(QuarnctlWithoutTheLibrary, HelpAndVersionNeedNoLibrary)
{
    RunResult result = Run({"--version"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // Compared for equality, so a warning about the absent library would fail the test even with
    // the right exit code.
    EXPECT_EQ(result.output, std::string("quarnctl ") + QUARN_TOOLS_VERSION + "\n");
    result = Run({"--help"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // The help explains the exit codes; this line has to agree with kLibraryMissing.
    EXPECT_NE(result.output.find("6 quarnctl cannot find or load quarn.dll"), std::string::npos) << result.output;
    for (const Args& args : {Args{"eeprom", "--help"}, Args{"monitor", "--help"}}) {
        result = Run(args);
        EXPECT_EQ(result.exitCode, kOk) << args[0] << ": " << result.output;
        EXPECT_NE(result.output.find("usage: quarnctl " + args[0]), std::string::npos) << result.output;
    }
}

// Every command that needs the library says, in one line, that quarn.dll is
// missing and where it was looked for; with --json also as an error object.
TEST_F(QuarnctlWithoutTheLibrary, EachCommandSaysWhatIsMissingAndWhere)
{
    // One command line for each command, with arguments that are valid, so that the absent library
    // is the sole reason to fail.
    for (const Args& args : {Args{"probe"}, Args{"ports"}, Args{"eeprom", "read", "0"},
                             Args{"eeprom", "dump", "--to", "15"}, Args{"monitor", "--seconds", "1"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult result = Run(args);
        ASSERT_TRUE(result.exitCode) << "did not end";
        EXPECT_EQ(*result.exitCode, kLibraryMissing) << result.output;
        EXPECT_EQ(result.output.rfind("quarnctl: cannot find quarn.dll", 0), 0u) << result.output;
        // The message must name the folder of the copy that runs, not the folder of the build,
        // which does hold a quarn.dll.
        EXPECT_NE(result.output.find("beside quarnctl.exe in " + folder_), std::string::npos) << result.output;
        // 126 is Windows' ERROR_MOD_NOT_FOUND, the code for a module that was not found. The JSON
        // object below carries the same number in "win_error".
        EXPECT_NE(result.output.find("(error 126)"), std::string::npos) << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    }
    const RunResult json = Run({"--json", "ports"});
    EXPECT_EQ(json.exitCode, kLibraryMissing) << json.output;
    const auto object = quarntest::JsonReader::Object(JsonLine(json.output));
    ASSERT_TRUE(object) << json.output;
    EXPECT_EQ(object->at("code"), "6");
    EXPECT_EQ(object->at("win_error"), "126");
    EXPECT_NE(object->at("error").find("cannot find quarn.dll"), std::string::npos) << json.output;
    EXPECT_EQ(DeviceRequests(), 0u);
}

// A file by the library's name that is not the kit's library: the file
// and the system's cause are named, and nothing reaches the device.
TEST_F(QuarnctlWithoutTheLibrary, ALibraryThatDoesNotLoadOrLacksAFunctionIsNamed)
{
    struct Case {
        const char* name;
        std::string copyFrom;  // empty: a text file
        const char* says;
    };
    // The two files fail at different steps. A text file is no executable image, so loading it
    // ends with error 193 (ERROR_BAD_EXE_FORMAT). The simulator's program is a valid image, so
    // there the failure shows when a function is looked up in it.
    const Case cases[] = {
        {"text_file", "", "(error 193)"},
        {"program_not_library", quarntest::ExeDirectory() + "quarnsim.exe", ") has no function "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.copyFrom.empty())
            std::ofstream(Library()) << "not a library\n";
        else
            ASSERT_TRUE(CopyFileA(c.copyFrom.c_str(), Library().c_str(), FALSE));
        const RunResult result = Run({"probe"});
        // Deleted before the checks, so the next case starts without a library even when an
        // expectation fails here.
        DeleteFileA(Library().c_str());
        ASSERT_TRUE(result.exitCode) << "did not end";
        EXPECT_EQ(*result.exitCode, kLibraryMissing) << result.output;
        // The full path is expected, so that the user can tell which of several files by that name
        // was picked up.
        EXPECT_NE(result.output.find(Library()), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    }
    EXPECT_EQ(DeviceRequests(), 0u);
}

// With the kit's library beside it, the same copy works as ever: the
// library is bound before the command and the pump is stopped after it.
TEST_F(QuarnctlWithoutTheLibrary, TheLibraryBesideItIsLoaded)
{
    ASSERT_TRUE(CopyFileA((quarntest::ExeDirectory() + "quarn.dll").c_str(), Library().c_str(), FALSE));
    // The cell is set through the simulator's control, so the value that the copied tool prints
    // can have come from the device alone.
    ASSERT_TRUE(Sim().EepromSet(0x22, 0x5A));
    RunResult result = Run({"eeprom", "read", "0x22"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // Equality with the whole output also fixes the format: four hex digits for the address, two
    // for the value, and nothing else.
    EXPECT_EQ(result.output, "0x0022 0x5A\n");
    result = Run({"probe"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
}

TEST_F(QuarnctlTest, ProbeAndPorts)
{
    // Three different values, so that a swap of two ports would show. In decimal they are 18, 165
    // and 7, the form the JSON object uses.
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

// The cause that the library leaves in the last error reaches the message
// and the JSON object: a request the device failed, and one it answered
// with no bytes at every attempt.
TEST_F(QuarnctlTest, DeviceFailuresNameTheLibrarysCause)
{
    // Numbers are kept as text because they go into a command line (count) or are compared with
    // the text of a JSON field (winError).
    struct Case {
        const char* fault;
        const char* count;
        const char* winError;
        const char* words;
    };
    // One failed request is enough to fail the read, while the empty reply is armed three times:
    // were there fewer faults than attempts, a later attempt would bring the byte and the command
    // would succeed. 1117 is ERROR_IO_DEVICE and 13 is ERROR_INVALID_DATA.
    const Case cases[] = {
        {"fail", "1", "1117", "(error 1117)"},
        {"empty", "3", "13", "the device answered with no bytes (error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(RunProgram("quarnsim", {"fault", c.fault, c.count}).exitCode, kOk);
        const RunResult result = Quarnctl({"eeprom", "read", "5", "--json"});
        EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
        auto object = quarntest::JsonReader::Object(JsonLine(result.output));
        ASSERT_TRUE(object) << result.output;
        EXPECT_EQ(object->at("win_error"), c.winError) << result.output;
        EXPECT_NE(object->at("error").find("the device failed to read EEPROM address 0x0005"), std::string::npos)
            << result.output;
        EXPECT_NE(object->at("error").find(c.words), std::string::npos) << result.output;
        // A fault left over from this case would otherwise hit the next one's requests.
        ASSERT_TRUE(Sim().ClearFault());
    }
}

TEST_F(QuarnctlTest, UnpluggedDeviceIsNamedAsTheCause)
{
    ASSERT_EQ(RunProgram("quarnsim", {"unplug"}).exitCode, kOk);
    // The dump stands here without --to, a form that normally ends well at the first address the
    // device refuses. An unreachable driver must not be taken for such an end.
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
    // The address and bytes mix hex and decimal on purpose: 1, 0x02 and 255 must land at 0x100,
    // 0x101 and 0x102.
    RunResult result = Quarnctl({"eeprom", "write", "0x100", "1", "0x02", "255"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // Read back through the simulator and not with quarnctl, so that a mistake shared by the
    // tool's write and read commands cannot hide itself.
    EXPECT_EQ(Sim().EepromGet(0x100), 1);
    EXPECT_EQ(Sim().EepromGet(0x101), 2);
    EXPECT_EQ(Sim().EepromGet(0x102), 255);
    // 256 is 0x100 in decimal, so this reads the three bytes just written.
    result = Quarnctl({"eeprom", "read", "256", "3", "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_EQ(JsonLine(result.output), R"({"address":256,"values":[1,2,255]})");
    result = Quarnctl({"eeprom", "read", "0x101"});
    EXPECT_NE(result.output.find("0x0101 0x02"), std::string::npos) << result.output;
}

// The byte read before the refused address is printed, and the failure
// says how many of the asked-for bytes were read.
TEST_F(QuarnctlTest, AddressTheDeviceRefusesIsADeviceFailureAfterTheBytesReadBeforeIt)
{
    // 0x07FF is 2047, the last cell of the 2048-byte EEPROM. Reading two bytes from there gets one
    // and is refused at 0x0800.
    ASSERT_TRUE(Sim().EepromSet(0x07FF, 0x6B));
    RunResult result = Quarnctl({"eeprom", "read", "0x07FF", "2"});
    EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
    EXPECT_NE(result.output.find("0x07FF 0x6B\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("quarnctl: read 1 of 2 bytes; the device failed to read EEPROM address 0x0800"),
              std::string::npos)
        << result.output;

    // Four bytes from 0x07FE: the cells 0x07FE and 0x07FF are read, and 0x0800, which is 2048, is
    // refused. The object must hold the two values beside the failure.
    result = Quarnctl({"eeprom", "read", "0x07FE", "4", "--json"});
    EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
    const auto object = quarntest::JsonReader::Object(JsonLine(result.output));
    ASSERT_TRUE(object) << result.output;
    // The first value is asked from the device, since this test did not set that cell; the second
    // is 0x6B, which is 107.
    EXPECT_EQ(object->at("values"), "[" + std::to_string(*Sim().EepromGet(0x07FE)) + ",107]") << result.output;
    EXPECT_EQ(object->at("failed_at"), "2048");
    EXPECT_EQ(object->at("code"), "1");
}

// A file longer than the device's EEPROM: its first 2048 bytes are written,
// and the failure says so, with the first address that failed.
TEST_F(QuarnctlTest, LoadOfAFileLongerThanTheEepromTellsTheCountWritten)
{
    // The device keeps its EEPROM across runs (in a file): put back all that
    // this test writes over, since other tests count on erased cells.
    Bytes before(SIM_EEPROM_SIZE);
    // A cell that cannot be read is taken as erased, 0xFF.
    for (unsigned long address = 0; address < SIM_EEPROM_SIZE; ++address)
        before[address] = Sim().EepromGet(address).value_or(0xFF);
    // Writes the saved bytes back from its destructor, so it also happens when an ASSERT leaves
    // the test early. It holds references: the saved bytes must be declared before it, so that
    // they are still alive when it runs.
    struct Restore {
        quarnsim::SimControl& sim;
        const Bytes& bytes;
        ~Restore()
        {
            for (unsigned long address = 0; address < bytes.size(); ++address)
                sim.EepromSet(address, bytes[address]);
        }
    } restore{Sim(), before};
    const std::string path = TempPath("long");
    Bytes bytes(3000);
    // A pattern that differs from one cell to the next, so a file written at a shifted address
    // would show: address 0 gets 3, address 1000 gets 7003 mod 256 = 91, and address 2047 gets
    // 252.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    WriteBytes(path, bytes);
    RunResult result = Quarnctl({"eeprom", "load", path});
    EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
    EXPECT_NE(result.output.find("quarnctl: wrote 2048 of 3000 bytes from 0x0000; the device failed to write EEPROM "
                                 "address 0x0800"),
              std::string::npos)
        << result.output;
    // The first cell, one in the middle and the last one that exists.
    for (unsigned long address : {0ul, 1000ul, 2047ul})
        EXPECT_EQ(Sim().EepromGet(address), bytes[address]) << address;

    // From 0x700, which is 1792, there are 2048 - 1792 = 256 cells left. So 256 of the 3000 bytes
    // are written, and the failing address is again 2048, an address in the EEPROM and not an
    // offset in the file.
    result = Quarnctl({"--json", "eeprom", "load", path, "--at", "0x700"});
    EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
    const auto object = quarntest::JsonReader::Object(JsonLine(result.output));
    ASSERT_TRUE(object) << result.output;
    EXPECT_EQ(object->at("written"), "256");
    EXPECT_EQ(object->at("total"), "3000");
    EXPECT_EQ(object->at("failed_at"), "2048");
    DeleteFileA(path.c_str());
}

// Every failure that reaches the device, with --json: an error object on
// standard output that parses, with the exit code in it.
TEST_F(QuarnctlTest, DeviceFailuresWithJsonAreErrorObjects)
{
    const std::string path = TempPath("verify-json");
    WriteBytes(path, {0x11});
    // The cell holds something other than the file's 0x11 beforehand. Otherwise a write that is
    // not stored would still read back as right.
    ASSERT_TRUE(Sim().EepromSet(0x40, 0xEE));
    // The count is far above what the command needs, so the fault lasts through the whole load.
    ASSERT_EQ(RunProgram("quarnsim", {"fault", "nostore", "1000000"}).exitCode, kOk);
    RunResult result = Quarnctl({"eeprom", "load", path, "--at", "0x40", "--verify", "--json"});
    EXPECT_EQ(result.exitCode, kVerifyFailed) << result.output;
    auto object = quarntest::JsonReader::Object(JsonLine(result.output));
    ASSERT_TRUE(object) << result.output;
    EXPECT_EQ(object->at("code"), "4");
    EXPECT_NE(object->at("error").find("verify failed at EEPROM address 0x0040"), std::string::npos);
    DeleteFileA(path.c_str());
    // The commands below are meant to fail for the missing device alone.
    ASSERT_TRUE(Sim().ClearFault());

    ASSERT_TRUE(Sim().SetPlugged(false));
    // --json stands after the command, before it, and between "eeprom" and its action; each place
    // must give the same kind of object.
    for (const Args& args : {Args{"probe", "--json"}, Args{"--json", "ports"}, Args{"eeprom", "--json", "read", "5"},
                             Args{"eeprom", "write", "5", "1", "--json"}, Args{"--json", "eeprom", "dump"}}) {
        // Both words are needed, because the first one is "--json" in some of these cases.
        SCOPED_TRACE(args[0] + " " + args[1]);
        result = Quarnctl(args);
        EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
        object = quarntest::JsonReader::Object(JsonLine(result.output));
        ASSERT_TRUE(object) << result.output;
        EXPECT_EQ(object->at("code"), "1");
        EXPECT_NE(object->at("error").find("cannot reach the device's driver"), std::string::npos) << result.output;
    }
}

TEST_F(QuarnctlTest, VersionAndGlobalOptionsBeforeOrAfterTheCommand)
{
    RunResult result = Quarnctl({"--version"});
    EXPECT_EQ(result.exitCode, kOk);
    EXPECT_EQ(result.output, std::string("quarnctl ") + QUARN_TOOLS_VERSION + "\n");
    // Both tools are held to the same version constant.
    result = RunProgram("quarnsim", {"--version"});
    EXPECT_EQ(result.exitCode, kOk);
    EXPECT_EQ(result.output, std::string("quarnsim ") + QUARN_TOOLS_VERSION + "\n");
    result = Quarnctl({"--json", "--version"});
    EXPECT_EQ(JsonLine(result.output), std::string(R"({"version":")") + QUARN_TOOLS_VERSION + "\"}");

    ASSERT_TRUE(Sim().EepromSet(0x101, 0x42));
    // The same read with the option in three places. The answer must be identical: address 0x101
    // is 257 and the value 0x42 is 66.
    for (const Args& args : {Args{"--json", "eeprom", "read", "0x101"}, Args{"eeprom", "--json", "read", "0x101"},
                             Args{"eeprom", "read", "0x101", "--json"}}) {
        result = Quarnctl(args);
        EXPECT_EQ(result.exitCode, kOk) << result.output;
        EXPECT_EQ(JsonLine(result.output), R"({"address":257,"values":[66]})") << args[0];
    }
}

TEST_F(QuarnctlTest, DumpShowsOffsetsBytesAndText)
{
    // 14 printable characters and two that are not make exactly one row of 16 bytes. The literal's
    // closing zero is a 17th byte, which the loop does not write.
    const char text[] = "Hello, EEPROM!\x01\x7f";
    for (unsigned long i = 0; i < 16; ++i)
        ASSERT_TRUE(Sim().EepromSet(0x30 + i, static_cast<std::uint8_t>(text[i])));
    ASSERT_TRUE(Sim().EepromSet(0x40, 0xFF));
    ASSERT_TRUE(Sim().EepromSet(0x41, 0x41));
    // --to is inclusive: 0x30 to 0x41 is 18 bytes, one full row and a second one of two bytes.
    const RunResult result = Quarnctl({"eeprom", "dump", "--from", "0x30", "--to", "0x41"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // Bytes that cannot be printed (0x01, 0x7F, 0xFF) appear as dots. The short row is padded with
    // spaces so that its text column stands below that of the full row.
    EXPECT_NE(result.output.find("00000030  48 65 6C 6C 6F 2C 20 45  45 50 52 4F 4D 21 01 7F  |Hello, EEPROM!..|\n"
                                 "00000040  FF 41                                             |.A|\n"),
              std::string::npos)
        << result.output;
}

// Without --to the dump ends where the device refuses: the whole EEPROM.
TEST_F(QuarnctlTest, DumpToAFileHoldsTheWholeEeprom)
{
    // Known values in the first and last cell show that the dump neither starts late nor stops
    // early.
    ASSERT_TRUE(Sim().EepromSet(0, 0x5A));
    ASSERT_TRUE(Sim().EepromSet(2047, 0xC3));
    const std::string path = TempPath("dump");
    const RunResult result = Quarnctl({"eeprom", "dump", "--out", path, "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // "to" is the last address read, 2047, while "bytes" is the count, 2048. The path's
    // backslashes are doubled by the lambda, as JSON writes them, because the whole line is
    // compared.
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
    // Includes 0 and 255: a zero must not end the data, and 255 must be written like any other
    // value.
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
    // Neither byte is stored, but the message must name the first mismatch, at 0x0040, where the
    // 0xEE set below is still in place.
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
    // 2000 bytes a second for 20 seconds, 40000 in all. The 600 bytes wanted take about 0.3 s of
    // it, so the byte limit ends the monitor long before its 30 seconds do.
    ASSERT_TRUE(Sim().Stream(2000, 20));
    const RunResult result = Quarnctl({"monitor", "--bytes", "600", "--seconds", "30", "--json"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    const auto object = quarntest::JsonReader::Object(JsonLine(result.output));
    ASSERT_TRUE(object) << result.output;
    // Beside the byte count, each counter of lost or doubtful bytes must be zero; a gap would also
    // break the comparison with the pattern below.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"bytes", "600"}, {"overruns", "0"},
                                      {"lost", "0"}, {"possible_laps", "0"}, {"not_kept", "0"}, {"unreachable", "0"}})
        EXPECT_EQ(object->at(name), value) << name;
    const std::string hex = object->at("data");
    Bytes got;
    // The data is one hex string with two digits a byte, so 600 bytes are 1200 digits.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        got.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(got.size(), 600u);
    // Where in the stream it began: the pattern's bytes tell their position.
    unsigned long start = 0;
    // Four consecutive bytes are matched to find the place. With no match the search ends at
    // 40000, the stream's length, and the mismatch count then fails the test.
    while (start < 40000 && !(SimPatternByte(start) == got[0] && SimPatternByte(start + 1) == got[1] &&
                              SimPatternByte(start + 2) == got[2] && SimPatternByte(start + 3) == got[3]))
        ++start;
    // Counted first and checked once, so a shifted stream gives one message and not hundreds.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        mismatches += got[i] != SimPatternByte(start + static_cast<unsigned long>(i));
    EXPECT_EQ(mismatches, 0u) << "from stream position " << start;
    EXPECT_NE(result.output.find("quarnctl monitor: 600 bytes, no overrun"), std::string::npos) << result.output;
}

// A command's options before the command, as the tool's own ones may stand:
// --hex makes the monitor's stream a hex dump; the dump's range is taken.
TEST_F(QuarnctlTest, CommandOptionsBeforeTheCommand)
{
    ASSERT_TRUE(Sim().Stream(2000, 20));
    RunResult result = Quarnctl({"--hex", "monitor", "--bytes", "32", "--seconds", "30"});
    ASSERT_EQ(result.exitCode, kOk) << result.output;
    // Two whole lines of 16 bytes: offsets, the bytes in hex, a text column.
    Bytes got;
    for (const char* offset : {"00000000  ", "00000010  "}) {
        // The added line end lets a dump row at the very start of the output be found in the same
        // way as the later ones.
        const std::string text = "\n" + result.output;
        const std::size_t line = text.find(std::string("\n") + offset);
        ASSERT_NE(line, std::string::npos) << "no dump line " << offset << " in:\n" << result.output;
        // 11 skips the line end, the 8 digits of the offset and two spaces. The next 48 characters
        // are the hex column: 8 bytes take 23 characters, then comes a gap of two, then 23 more.
        // Reading word by word passes over the wider gap, and the text column stays outside.
        std::istringstream hex(text.substr(line + 11, 48));
        for (std::string word; hex >> word;)
            got.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    }
    // Also guards the accesses to got[0] to got[3] below.
    ASSERT_EQ(got.size(), 32u) << result.output;
    unsigned long start = 0;
    while (start < 80000 && !(SimPatternByte(start) == got[0] && SimPatternByte(start + 1) == got[1] &&
                              SimPatternByte(start + 2) == got[2] && SimPatternByte(start + 3) == got[3]))
        ++start;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], SimPatternByte(start + static_cast<unsigned long>(i))) << "byte " << i << " from " << start;
    EXPECT_NE(result.output.find("quarnctl monitor: 32 bytes, no overrun"), std::string::npos) << result.output;

    ASSERT_TRUE(Sim().EepromSet(0x30, 0x48));
    ASSERT_TRUE(Sim().EepromSet(0x31, 0x69));
    // The options' values come before the command too, so the tool has to know that 0x30 and 0x31
    // belong to them and are not the command's name.
    result = Quarnctl({"--from", "0x30", "--to", "0x31", "eeprom", "dump"});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    EXPECT_NE(result.output.find("00000030  48 69 "), std::string::npos) << result.output;
}

TEST_F(QuarnctlTest, MonitorStopsAfterItsSecondsWithNothingReceived)
{
    const std::string path = TempPath("monitor");
    const ULONGLONG start = quarntest::NowMs();
    const RunResult result = Quarnctl({"monitor", "--seconds", "1", "--hex", "--out", path});
    EXPECT_EQ(result.exitCode, kOk) << result.output;
    // A lower bound only, since the measured time also includes starting and ending the process.
    EXPECT_GE(quarntest::NowMs() - start, 1000u);
    EXPECT_NE(result.output.find("quarnctl monitor: 0 bytes, no overrun"), std::string::npos) << result.output;
    // With --hex and nothing received, no offset or empty row may be written either.
    EXPECT_TRUE(ReadBytes(path).empty());
    DeleteFileA(path.c_str());
}

// A hex dump's row of fewer than 16 bytes is shown once the stream pauses,
// while the monitor still runs, not held back until more bytes come; the
// next row goes on at the offset after it.
TEST_F(QuarnctlTest, MonitorHexShowsAShortRowWhenTheStreamPauses)
{
    const std::string path = TempPath("monitor-hex");
    // The limit of 25 is the 5 bytes fed first plus the 20 fed later, so the monitor ends by
    // itself with the second feed and not before.
    auto monitor = quarntest::ChildProcess::Start("quarnctl", {"monitor", "--hex", "--bytes", "25", "--seconds", "60",
                                                               "--out", path});
    ASSERT_TRUE(monitor);
    // Nothing is fed until the monitor says that it reads, so that its first byte is the first one
    // fed and the offsets below are known.
    ASSERT_TRUE(quarntest::WaitUntil(
        [&] { return monitor->Output().find("reading the serial bytes") != std::string::npos; }, 20000))
        << monitor->Output();
    // Reads the file anew at every call, while the monitor still has it open for writing.
    const auto dump = [&] {
        const Bytes bytes = ReadBytes(path);
        return std::string(bytes.begin(), bytes.end());
    };
    ASSERT_TRUE(Sim().Feed(Bytes{0x41, 0x42, 0x43, 0x44, 0x45}));
    // The result 0 means that the row stands at the very start of the file.
    EXPECT_TRUE(quarntest::WaitUntil([&] { return dump().find("00000000  41 42 43 44 45 ") == 0; }, 5000))
        << dump();
    // A wait of 0 ms gives no exit code while the process still runs.
    EXPECT_FALSE(monitor->Wait(0)) << "the monitor ended at a short row";
    Bytes more(20);
    for (std::size_t i = 0; i < more.size(); ++i)
        more[i] = static_cast<std::uint8_t>(0x61 + i);
    // The 20 bytes 0x61 to 0x74 follow the 5 already shown: a full row of 16 at offset 5, then the
    // last four at 5 + 16 = 21, which is 0x15.
    ASSERT_TRUE(Sim().Feed(more));
    ASSERT_TRUE(monitor->Wait(20000));
    const std::string text = dump();
    EXPECT_NE(text.find("\n00000005  61 62 63 64 65 66 67 68  69 6A 6B 6C 6D 6E 6F 70  |abcdefghijklmnop|\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n00000015  71 72 73 74 "), std::string::npos) << text;
    DeleteFileA(path.c_str());
}

// ---- The monitor behind a slow output and across an unplug -------------------

// quarnctl monitor with its standard output into a pipe (4096 bytes of
// buffer) that the test does not read until the device has streamed for
// holdMs, and its standard error into a file. The stream starts once the
// monitor reads, so its first byte is the pattern's byte 0.
struct BlockedMonitor {
    // Stays empty when the pipe, the file or the process could not be made, or when the process
    // had no exit code at the end.
    std::optional<DWORD> exitCode;
    Bytes piped;
    std::string errors;
};

// Returns what the monitor wrote to both outputs and how it ended. The order matters: wait until
// it reads, start the stream, hold the pipe unread, drain it to its end, then collect the exit
// code and the error file. When a step of the setup fails, the result comes back as far as it was
// filled.
BlockedMonitor MonitorBehindABlockedOutput(quarnsim::SimControl& sim, const Args& options, DWORD holdMs)
{
    BlockedMonitor run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 4096))
        return run;
    quarn::UniqueHandle reader(readEnd), writer(writeEnd);
    // The pipe was made with both ends inheritable. The child is to get the writing end alone, so
    // this one is taken out again.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const std::string errorPath = TempPath("monitor-errors");
    // The security attributes make the handle inheritable, and FILE_SHARE_READ lets the test read
    // the messages while the monitor still has the file open.
    quarn::UniqueFile errors(CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                         &inherit, CREATE_ALWAYS, 0, nullptr));
    std::string command = "\"" + quarntest::ExeDirectory() + "quarnctl.exe\" monitor";
    for (const std::string& option : options)
        command += " " + option;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errors.Get();
    PROCESS_INFORMATION info{};
    // The command line is passed as writable memory, which CreateProcessA's parameter asks for,
    // and handle inheritance is on, since the child could not use the two output handles
    // otherwise.
    if (!errors || !CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return run;
    quarn::UniqueHandle process(info.hProcess), thread(info.hThread);
    // The parent's copy of the writing end has to be closed: while it is open, the pipe has a
    // writer, and the reading loop below would wait for ever after the child has ended.
    writer.Reset();
    errors.Reset();
    const bool reading = quarntest::WaitUntil(
        [&] {
            std::ifstream file(errorPath, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(file), {}).find("reading the serial bytes") !=
                   std::string::npos;
        },
        20000);
    if (reading && sim.Stream(50000, 60)) {
        Sleep(holdMs);  // the blocked output is the case itself
        std::vector<char> chunk(1 << 16);
        DWORD got = 0;
        // Goes on until the child's end of the pipe closes; ReadFile then fails, and that is the
        // normal way out.
        while (ReadFile(readEnd, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0)
            run.piped.insert(run.piped.end(), chunk.begin(), chunk.begin() + got);
    }
    // A monitor that does not end within a minute is stopped with code 99, which is none of the
    // tool's own codes.
    if (WaitForSingleObject(process.Get(), 60000) != WAIT_OBJECT_0)
        TerminateProcess(process.Get(), 99);
    DWORD code = 0;
    // STILL_ACTIVE is what Windows reports for a running process, so it is not taken for an exit
    // code.
    if (GetExitCodeProcess(process.Get(), &code) && code != STILL_ACTIVE)
        run.exitCode = code;
    std::ifstream file(errorPath, std::ios::binary);
    run.errors.assign(std::istreambuf_iterator<char>(file), {});
    file.close();
    DeleteFileA(errorPath.c_str());
    return run;
}

// The number before "what" in text, or -1.
long long NumberBefore(const std::string& text, const std::string& what)
{
    // Uses the first place where the words occur and walks back over the digits directly before
    // it. The words must therefore begin with the space that follows the number: " bytes" in "600
    // bytes" gives 600.
    const std::size_t at = text.find(what);
    if (at == std::string::npos)
        return -1;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    // Words with no digit directly before them give -1, like words that are not found, so neither
    // case looks like a count of 0.
    return start == at ? -1 : std::atoll(text.substr(start, at - start).c_str());
}

// Output blocked for 4 s while 50000 bytes/s stream: a reader that stood
// still meanwhile would be lapped twice. The monitor's copier goes on into
// its queue, so every byte comes out, in order, once the output drains.
TEST_F(QuarnctlTest, MonitorBehindABlockedOutputLosesNothingWhileItsQueueHasRoom)
{
    const BlockedMonitor run = MonitorBehindABlockedOutput(Sim(), {"--seconds", "7"}, 4000);
    // The stream was started for 60 seconds and the monitor ends after 7, so the rest is cut off
    // here.
    Sim().Stream(0);
    ASSERT_TRUE(run.exitCode) << run.errors;
    EXPECT_EQ(*run.exitCode, kOk) << run.errors;
    // 200000 bytes is what streams in the 4 held seconds alone (4 x 50000). More than that shows
    // that the monitor also delivered what came after the hold.
    EXPECT_GT(run.piped.size(), 200000u) << run.errors;
    // The size stands for "no mismatch". The loop stops at the first byte that differs, so a
    // failure names where the output leaves the stream.
    std::size_t first = run.piped.size();
    for (std::size_t i = 0; i < run.piped.size() && first == run.piped.size(); ++i)
        if (run.piped[i] != SimPatternByte(static_cast<unsigned long>(i)))
            first = i;
    EXPECT_EQ(first, run.piped.size()) << "the output leaves the stream at byte " << first << " of "
                                       << run.piped.size() << "; " << run.errors;
    // The monitor's own count must equal what really came through the pipe.
    EXPECT_NE(run.errors.find("quarnctl monitor: " + std::to_string(run.piped.size()) + " bytes, no overrun"),
              std::string::npos)
        << run.errors;
}

// The same with a queue of 64 KiB: it fills, and the monitor says how many
// bytes it could not keep, and that it lost bytes in its exit code.
TEST_F(QuarnctlTest, MonitorBehindABlockedOutputSaysHowManyBytesItCouldNotKeep)
{
    // In 4 seconds 200000 bytes arrive, while the queue holds 65536 and the pipe 4096. About
    // 130000 bytes find no place, well above the 50000 asked for below.
    const BlockedMonitor run = MonitorBehindABlockedOutput(Sim(), {"--seconds", "7", "--queue", "65536"}, 4000);
    Sim().Stream(0);
    ASSERT_TRUE(run.exitCode) << run.errors;
    EXPECT_EQ(*run.exitCode, kBytesLost) << run.errors;
    EXPECT_EQ(run.errors.find("no overrun"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("queue is full"), std::string::npos) << run.errors;
    // The summary has two counts, each followed by the word "bytes". The longer texts tell the
    // written count from the dropped one.
    const long long written = NumberBefore(run.errors, " bytes; could not keep");
    const long long notKept = NumberBefore(run.errors, " bytes (the output was too slow)");
    EXPECT_EQ(written, static_cast<long long>(run.piped.size())) << run.errors;
    EXPECT_GT(notKept, 50000) << run.errors;
    // What was written and what was dropped add up to the stream it saw.
    EXPECT_GT(written + notKept, 250000) << run.errors;
}

// A dump without --to ends at the first address the device refuses; a fault
// in the middle of it (a failed request, no reply bytes) is a failure that
// says what was read, never a short dump that looks whole.
TEST_F(QuarnctlTest, DumpThatMeetsAFaultFailsInsteadOfEndingShort)
{
    for (const SIM_FAULT_MODE mode : {SIM_FAULT_FAIL, SIM_FAULT_EMPTY}) {
        SCOPED_TRACE(mode == SIM_FAULT_FAIL ? "fail" : "empty");
        // The device's counter runs on from one case to the next, so progress is measured from its
        // value here.
        const unsigned long before = Stats().requests[SIM_FUNC_EEPROM_READ];
        auto dump = quarntest::ChildProcess::Start("quarnctl", {"eeprom", "dump", "--json"});
        ASSERT_TRUE(dump);
        // More than 100 reads show that the dump is under way, with most of its 2048 addresses
        // still ahead, so the fault falls in the middle.
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().requests[SIM_FUNC_EEPROM_READ] - before > 100; }, 15000));
        // Three faults in a row, so that an attempt repeated after an empty reply meets the fault
        // as well.
        ASSERT_TRUE(Sim().Fault(mode, 3));
        const auto code = dump->Wait(30000);
        ASSERT_TRUE(code) << dump->Output();
        EXPECT_EQ(*code, kDeviceFailed) << dump->Output();
        auto object = quarntest::JsonReader::Object(JsonLine(dump->Output()));
        ASSERT_TRUE(object) << dump->Output();
        EXPECT_NE(object->at("error").find("the device failed to read EEPROM address"), std::string::npos)
            << dump->Output();
        ASSERT_TRUE(Sim().ClearFault());
    }
}

TEST_F(QuarnctlTest, MonitorSaysWhenTheDeviceCannotBeReachedAndWhenItIsBack)
{
    auto monitor = quarntest::ChildProcess::Start("quarnctl",
                                                  {"monitor", "--seconds", "8"});
    ASSERT_TRUE(monitor);
    // Looks for the words in all that the monitor has printed so far and gives up after 15
    // seconds. Each change of the device waits for the message before it, since an unplug and a
    // replug in quick succession could go unnoticed.
    const auto said = [&](const char* text) {
        return quarntest::WaitUntil([&] { return monitor->Output().find(text) != std::string::npos; }, 15000);
    };
    ASSERT_TRUE(said("reading the serial bytes")) << monitor->Output();
    ASSERT_TRUE(Sim().SetPlugged(false));
    EXPECT_TRUE(said("monitor: cannot reach the device's driver")) << monitor->Output();
    ASSERT_TRUE(Sim().SetPlugged(true));
    EXPECT_TRUE(said("monitor: the device's driver can be reached again")) << monitor->Output();
    const auto code = monitor->Wait(30000);
    ASSERT_TRUE(code) << monitor->Output();
    // An interruption that is over by the end is not a failure: the exit code is kOk, and the
    // summary counts the one time.
    EXPECT_EQ(*code, kOk) << monitor->Output();
    EXPECT_NE(monitor->Output().find("0 bytes, no overrun; the device's driver could not be reached 1 time"),
              std::string::npos)
        << monitor->Output();

    // Unplugged from start to end: said at once, and a failure at the end.
    ASSERT_TRUE(Sim().SetPlugged(false));
    // Here the device is still away when the monitor's second is over, which makes the run a
    // failure with the device's exit code.
    const RunResult result = Quarnctl({"monitor", "--seconds", "1", "--json"});
    EXPECT_EQ(result.exitCode, kDeviceFailed) << result.output;
    EXPECT_NE(result.output.find("cannot reach the device's driver (is the device plugged in?); waiting for it"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("the device's driver cannot be reached now"), std::string::npos) << result.output;
    const auto object = quarntest::JsonReader::Object(JsonLine(result.output));
    ASSERT_TRUE(object) << result.output;
    EXPECT_EQ(object->at("reachable"), "false");
    EXPECT_EQ(object->at("code"), "1");
}

}  // namespace
