// quarnsim: control of the simulated device from the command line.
#include "sim/client/sim_control.h"
#include "tools/cli/cli.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quarncli::kFailed;
using quarncli::kFileFailed;
using quarncli::kOk;
using quarnsim::SimControl;

// Printed by the help command in main, followed by the shared text on exit codes. The limits
// quoted here (1-65536, 0-255, the defaults) are plain text, so a change to a range in a handler
// below must be made here by hand too.
const char kUsageText[] =
    "usage: quarnsim COMMAND [ARGS]\n"
    "       quarnsim --version\n"
    "  feed [FILE|-]            queue bytes for the serial receive channel (default: standard input)\n"
    "  stream RATE [SECONDS]    a steady stream of RATE bytes/s of the check pattern (RATE 0 stops it)\n"
    "  ports P1 P2 P3           set the three input port bytes (0-255)\n"
    "  eeprom get ADDR          print the EEPROM byte at ADDR, in hex (0xC8)\n"
    "  eeprom set ADDR VALUE    store VALUE (0-255) at ADDR\n"
    "  unplug | plug            take the device away or bring it back\n"
    "  fault MODE [COUNT]       the next COUNT requests (default 1) misbehave; MODE is\n"
    "                           empty, fail, short, short:N, delay:MS or nostore\n"
    "  fault clear              no more faults\n"
    "  rxbuffer BYTES           the receive buffer's capacity, 1-65536 (default 16384); waiting\n"
    "                           bytes beyond it are dropped\n"
    "  stats                    counters, one 'name value' line each (fault_mode by its name)\n"
    "  requests                 the most recent requests the device received\n"
    "  reset                    buffer (and its capacity), stream, faults, ports and counters\n"
    "                           back to their start\n"
    "  install FILE.sys         copy the driver into the system's drivers folder, register it as the\n"
    "                           kernel driver service 'quarnsim' (started with the system) and start it;\n"
    "                           when it fails, a device that ran before runs on as it was\n"
    "  uninstall                stop the driver and remove its service and its file\n"
    "  start | stop | restart   start or stop the installed driver (a stop forgets all but the EEPROM,\n"
    "                           which the device keeps in a file of the system folder)\n"
    "\n"
    "On a test machine (Windows, as administrator) the device runs from install until stop or\n"
    "uninstall, and again after each boot. In a Wine prefix it lives inside the prefix's\n"
    "wineserver, which ends a few seconds after the prefix's last program: the device then forgets\n"
    "its ports, fed bytes, stream, faults and counters (not its EEPROM, kept in a file), and starts\n"
    "afresh with the next program.\n"
    "To keep its state from one command to the next, start the wineserver to stay up before any\n"
    "other program of the prefix: 'wineserver -w; wineserver -p600' (ten minutes after the last\n"
    "program; 'wineserver -p' for good, 'wineserver -k' ends it; '-p' changes nothing while a\n"
    "server already runs), then install the device again.\n"
    "\n"
    "Numbers are decimal or 0x hex (a leading 0 is still decimal).\n";

// Service prints this after a successful install under Wine, when TellKeepStateNoteOnce says it is
// due. The ten minutes are the 600 seconds of '-p600'; the same advice stands in kUsageText, so
// keep the two in step.
const char kKeepStateNote[] =
    "quarnsim: note: in this Wine prefix the device lives as long as the wineserver, which ends a few\n"
    "seconds after the last program, and the device's state with it; 'wineserver -w; wineserver -p600'\n"
    "before the next program keeps it for ten minutes after the last one ('quarnsim help' tells more).\n";

// Fills in the tool's name and its help hint for the shared function of the same name. The result
// is an exit code, so a handler can return it directly: return Usage(...).
int Usage(const std::string& problem, const char* usageLine)
{
    return quarncli::Usage("quarnsim", problem, usageLine, "'quarnsim help'");
}

// Both bounds count as valid: the callers pass 0 and 255 for a byte and word their messages to
// match. An empty result means the text was refused, and the caller then names the argument at
// fault.
std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long low, unsigned long high)
{
    return quarncli::ParseNumber(text, low, high);
}

// Wine's ntdll has this export; Windows' has not.
bool UnderWine()
{
    // GetModuleHandleA takes no reference on the module, so there is nothing to free afterwards.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The device's control channel; when it cannot be opened, says why and what
// starts the device: an installed driver that is stopped, or none at all.
std::optional<SimControl> OpenDevice()
{
    auto sim = SimControl::Open();
    if (!sim) {
        // The error code is turned into text before anything else runs, because the calls
        // DriverInstalled makes could replace the thread's last error.
        const std::string cause = quarncli::SystemMessage(GetLastError());
        std::fprintf(stderr, "quarnsim: the simulated device does not run (%s): %s\n", cause.c_str(),
                     quarnsim::DriverInstalled() ? "it is installed but stopped; run 'quarnsim start'"
                                                 : "it is not installed; run 'quarnsim install quarnsim.sys'");
    }
    // Empty when the open failed. The reason is already on stderr by then, so callers return
    // kFailed without printing more.
    return sim;
}

// Whether the note on keeping the device's state has been told in this
// prefix, kept in the prefix's registry so that it is told once: not again
// after an uninstall and a new install.
constexpr char kToldKey[] = "Software\\quarnsim";
// The presence of this value is what counts; the number stored in it is not read back.
constexpr char kToldValue[] = "KeepStateNoteTold";

// Answers whether to print the note and marks it as told in the same call. Ask only when a yes
// will really lead to printing, or the one telling is used up.
bool TellKeepStateNoteOnce()
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kToldKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return true;  // nowhere to remember it: told each time rather than never
    // With null for type, data and size, the query tests nothing but whether the value exists.
    const bool told = RegQueryValueExA(key, kToldValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    if (!told) {
        const DWORD one = 1;
        // The result is not checked: if the value cannot be stored, the note is still told now and
        // will be told again at the next install.
        RegSetValueExA(key, kToldValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    }
    RegCloseKey(key);
    return !told;
}

// Turns the outcome of a SimControl call into an exit code. Callers write the call itself as the
// first argument, so it has finished before LastError is read here. On failure, what names the
// command in the message.
int Report(bool ok, SimControl& sim, const char* what)
{
    if (ok)
        return kOk;
    std::fprintf(stderr, "quarnsim: %s: %s\n", what, quarncli::SystemMessage(sim.LastError()).c_str());
    return kFailed;
}

// Appends to bytes until fread returns 0, which it does both at the end of the file and on an
// error; ferror tells the two apart. After a failure, bytes still holds what was read before it.
bool ReadAll(std::FILE* file, std::vector<std::uint8_t>& bytes)
{
    std::uint8_t chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    return !std::ferror(file);
}

// Reads the whole input before opening the device, so an unreadable file gives kFileFailed whether
// or not the device runs, and nothing is queued from it.
int Feed(const std::vector<std::string_view>& args)
{
    if (args.size() > 1)
        return Usage("feed takes at most one FILE", "feed [FILE|-]");
    const bool fromStdin = args.empty() || args[0] == "-";
    std::vector<std::uint8_t> bytes;
    if (fromStdin) {
        // In text mode the C runtime would turn CR LF into LF and take a Ctrl-Z byte as the end of
        // input, which would alter binary data.
        _setmode(_fileno(stdin), _O_BINARY);
        if (!ReadAll(stdin, bytes)) {
            std::fprintf(stderr, "quarnsim: cannot read standard input\n");
            return kFileFailed;
        }
    } else {
        std::string error;
        // The third argument caps the size at 2 GiB less one byte.
        auto read = quarncli::ReadWholeFile(std::string(args[0]), 0x7FFFFFFFul, error);
        if (!read) {
            std::fprintf(stderr, "quarnsim: %s\n", error.c_str());
            return kFileFailed;
        }
        bytes = std::move(*read);
    }
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    unsigned long accepted = 0;
    if (!sim->Feed(bytes, &accepted))
        return Report(false, *sim, "feed");
    std::printf("queued %lu bytes", accepted);
    // Dropped bytes are reported but are no failure: the exit code stays kOk. If the device
    // accepts 16384 of 20000 bytes, the line reads "queued 16384 bytes, dropped 3616 (receive
    // buffer full)".
    if (accepted < bytes.size())
        std::printf(", dropped %lu (receive buffer full)", static_cast<unsigned long>(bytes.size() - accepted));
    std::printf("\n");
    return kOk;
}

int Stream(const std::vector<std::string_view>& args)
{
    if (args.empty() || args.size() > 2)
        return Usage("stream takes RATE and optionally SECONDS", "stream RATE [SECONDS]");
    const auto rate = ParseNumber(args[0], 0, 100000000);
    if (!rate)
        return Usage("RATE must be a number of bytes per second from 0 to 100000000", "stream RATE [SECONDS]");
    // 0 stands for SECONDS not given. A typed 0 is refused by the lower bound of 1 below, so the
    // two cannot be confused.
    std::optional<unsigned long> seconds = 0ul;
    // The assignment runs only when a second argument exists; otherwise the 0 from above stays.
    // The upper bound is a year, 31536000 seconds.
    if (args.size() == 2 && !(seconds = ParseNumber(args[1], 1, 86400 * 365)))
        return Usage("SECONDS must be a whole number of seconds, at least 1", "stream RATE [SECONDS]");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    return Report(sim->Stream(*rate, *seconds), *sim, "stream");
}

// All three values are parsed before the device is opened, so a bad P3 leaves P1 and P2 unchanged
// as well.
int Ports(const std::vector<std::string_view>& args)
{
    if (args.size() != 3)
        return Usage("ports takes three values P1 P2 P3", "ports P1 P2 P3");
    std::uint8_t values[3];
    for (int i = 0; i < 3; ++i) {
        const auto value = ParseNumber(args[i], 0, 255);
        if (!value)
            return Usage("each port value must be from 0 to 255", "ports P1 P2 P3");
        values[i] = static_cast<std::uint8_t>(*value);
    }
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    return Report(sim->SetPorts(values[0], values[1], values[2]), *sim, "ports");
}

int Eeprom(const std::vector<std::string_view>& args)
{
    const bool get = !args.empty() && args[0] == "get";
    const bool set = !args.empty() && args[0] == "set";
    // Past this check args[1] exists, and args[2] too when set is true; the indexing below relies
    // on that.
    if (!(get && args.size() == 2) && !(set && args.size() == 3))
        return Usage("use: eeprom get ADDR, or eeprom set ADDR VALUE", "eeprom get ADDR | eeprom set ADDR VALUE");
    const auto address = ParseNumber(args[1], 0, 0xFFFF);
    if (!address)
        return Usage("ADDR must be from 0 to 65535", "eeprom get ADDR | eeprom set ADDR VALUE");
    // Stays empty for get, and is dereferenced only on the set path.
    std::optional<unsigned long> value;
    if (set && !(value = ParseNumber(args[2], 0, 255)))
        return Usage("VALUE must be from 0 to 255", "eeprom get ADDR | eeprom set ADDR VALUE");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    // An address that fits in 16 bits but lies beyond the EEPROM gives kFailed, not a usage error.
    // The check comes after the open, so with no device running the user hears about that first.
    if (*address >= SIM_EEPROM_SIZE) {
        std::fprintf(stderr, "quarnsim: address 0x%04lX is beyond the EEPROM (%u bytes, 0x0000 to 0x%04X)\n", *address,
                     SIM_EEPROM_SIZE, SIM_EEPROM_SIZE - 1);
        return kFailed;
    }
    if (set)
        return Report(sim->EepromSet(*address, *value), *sim, "eeprom set");
    // An empty result means the request failed; a stored 0 is a value like any other and prints as
    // 0x00.
    const auto byte = sim->EepromGet(*address);
    if (!byte)
        return Report(false, *sim, "eeprom get");
    // In hex with its 0x, as quarnctl prints bytes; the tools' own number
    // parser (and JavaScript's Number) read it back as it stands.
    std::printf("0x%02X\n", *byte);
    return kOk;
}

// Serves both commands: plugged is true for plug and false for unplug, and also picks the wording
// of the messages.
int Plug(bool plugged, const std::vector<std::string_view>& args)
{
    if (!args.empty())
        return Usage(plugged ? "plug takes no arguments" : "unplug takes no arguments", "unplug | plug");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    return Report(sim->SetPlugged(plugged), *sim, plugged ? "plug" : "unplug");
}

// Translates MODE into a fault mode and one number, param, whose meaning depends on the mode: a
// reply length for short, milliseconds for delay, and 0 for the modes that take none. Everything
// is checked before the device is opened.
int Fault(const std::vector<std::string_view>& args)
{
    if (args.empty() || args.size() > 2)
        return Usage("fault takes MODE and optionally COUNT, or clear", "fault MODE [COUNT] | fault clear");
    const std::string_view mode = args[0];
    // Handled ahead of the modes because it takes no COUNT and goes out through a call of its own,
    // ClearFault.
    if (mode == "clear") {
        if (args.size() != 1)
            return Usage("fault clear takes no COUNT", "fault MODE [COUNT] | fault clear");
        auto sim = OpenDevice();
        return sim ? Report(sim->ClearFault(), *sim, "fault clear") : kFailed;
    }
    // Left without a value on purpose of the chain below: each branch either sets it or returns. A
    // new mode must do the same.
    SIM_FAULT_MODE parsed;
    unsigned long param = 0;
    if (mode == "empty") {
        parsed = SIM_FAULT_EMPTY;
    } else if (mode == "fail") {
        parsed = SIM_FAULT_FAIL;
    } else if (mode == "short") {
        parsed = SIM_FAULT_SHORT;
        param = SIM_SHORT_ONE_FEWER;
    } else if (mode.starts_with("short:")) {
        parsed = SIM_FAULT_SHORT;
        // The prefix "short:" is six characters long, as is "delay:" further down, so substr(6)
        // leaves the number: "short:3" gives "3". The 254 in the message is SIM_REPLY_MAX - 1
        // written out.
        const auto most = ParseNumber(mode.substr(6), 0, SIM_REPLY_MAX - 1);
        if (!most)
            return Usage("short:N takes N from 0 to 254 reply bytes", "fault MODE [COUNT] | fault clear");
        param = *most;
    } else if (mode == "nostore") {
        parsed = SIM_FAULT_NOSTORE;
    } else if (mode.starts_with("delay:")) {
        parsed = SIM_FAULT_DELAY;
        // The upper bound is ten minutes.
        const auto ms = ParseNumber(mode.substr(6), 0, 600000);
        if (!ms)
            return Usage("delay:MS takes MS from 0 to 600000 milliseconds", "fault MODE [COUNT] | fault clear");
        param = *ms;
    } else {
        return Usage("MODE must be empty, fail, short, short:N, delay:MS, nostore or clear", "fault MODE [COUNT] | fault clear");
    }
    // Without COUNT the fault applies to one request. A typed 0 is refused; 'fault clear' is the
    // way to end faults.
    std::optional<unsigned long> count = 1ul;
    if (args.size() == 2 && !(count = ParseNumber(args[1], 1, 0xFFFFFFFFul)))
        return Usage("COUNT must be a whole number, at least 1", "fault MODE [COUNT] | fault clear");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    return Report(sim->Fault(parsed, *count, param), *sim, "fault");
}

int RxBuffer(const std::vector<std::string_view>& args)
{
    if (args.size() != 1)
        return Usage("rxbuffer takes BYTES", "rxbuffer BYTES");
    // The bounds come from the device's interface, while the message below and the usage text
    // spell them out as 1 and 65536; change them together.
    const auto bytes = ParseNumber(args[0], SIM_RX_CAPACITY_MIN, SIM_RX_CAPACITY_MAX);
    if (!bytes)
        return Usage("BYTES must be a whole number from 1 to 65536", "rxbuffer BYTES");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    return Report(sim->SetRxCapacity(*bytes), *sim, "rxbuffer");
}

int Stats(const std::vector<std::string_view>& args)
{
    if (!args.empty())
        return Usage("stats takes no arguments", "stats");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    const auto stats = sim->Stats();
    if (!stats)
        return Report(false, *sim, "stats");
    for (const auto& [name, value] : quarnsim::StatLines(*stats)) {
        // The mode's number is turned into its name here. The match is on the exact text
        // "fault_mode", so if StatLines named the line differently, it would fall through and
        // print as a plain number.
        if (name == "fault_mode")
            std::printf("%s %s\n", name.c_str(), quarnsim::FaultModeName(value).c_str());
        else
            std::printf("%s %lu\n", name.c_str(), value);
    }
    return kOk;
}

int Requests(const std::vector<std::string_view>& args)
{
    if (!args.empty())
        return Usage("requests takes no arguments", "requests");
    auto sim = OpenDevice();
    if (!sim)
        return kFailed;
    const auto history = sim->History();
    if (!history)
        return Report(false, *sim, "requests");
    // Walks the records by index from 0 to count, in the order History returned them.
    for (unsigned long i = 0; i < history->count; ++i) {
        const SIM_REQUEST_RECORD& r = history->records[i];
        std::printf("%lu code 0x%lx in", r.sequence, r.control_code);
        // A record has room for sizeof(r.packet) input bytes, while input_length may be larger.
        // The dump stops at whichever is smaller, and the length in parentheses still gives the
        // full figure.
        for (unsigned long b = 0; b < r.input_length && b < sizeof(r.packet); ++b)
            std::printf(" %02x", r.packet[b]);
        std::printf(" (%lu bytes) room %lu answered %lu status 0x%08lx\n", r.input_length, r.output_length,
                    r.answered, static_cast<unsigned long>(r.status));
    }
    return kOk;
}

int Reset(const std::vector<std::string_view>& args)
{
    if (!args.empty())
        return Usage("reset takes no arguments", "reset");
    auto sim = OpenDevice();
    // Reset is called only when the open succeeded; otherwise OpenDevice has already explained
    // why.
    return sim ? Report(sim->Reset(), *sim, "reset") : kFailed;
}

// Handles the five commands that manage the driver as a service. They do not go through
// OpenDevice, since the device need not be running for them. Each call fills error when it fails,
// and the shared ending prints it.
int Service(std::string_view command, const std::vector<std::string_view>& args)
{
    std::string error;
    bool ok;
    if (command == "install") {
        if (args.size() != 1)
            return Usage("install takes the path of quarnsim.sys", "install FILE.sys | uninstall | start | stop | restart");
        quarnsim::InstallReport report;
        ok = quarnsim::InstallDriver(std::string(args[0]), error, &report);
        // A driver file that cannot be read gets the same exit code as an unreadable FILE in feed,
        // so scripts can tell it from a failed installation.
        if (!ok && report.unreadable) {
            std::fprintf(stderr, "quarnsim: %s\n", error.c_str());
            return kFileFailed;
        }
        // Once in a prefix, at its first install.
        if (ok && UnderWine() && TellKeepStateNoteOnce())
            std::fputs(kKeepStateNote, stdout);
    } else {
        if (!args.empty())
            return Usage(std::string(command) + " takes no arguments", "install FILE.sys | uninstall | start | stop | restart");
        // The last branch is restart, the one command main passes that is not named here. If its
        // stop fails, the start is skipped and error holds the reason for the failed stop.
        if (command == "uninstall")
            ok = quarnsim::UninstallDriver(error);
        else if (command == "start")
            ok = quarnsim::StartDriver(error);
        else if (command == "stop")
            ok = quarnsim::StopDriver(error);
        else
            ok = quarnsim::StopDriver(error) && quarnsim::StartDriver(error);
    }
    if (!ok) {
        std::fprintf(stderr, "quarnsim: %s\n", error.c_str());
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    // Plain \n line ends: the output is mostly read by scripts on the host.
    _setmode(_fileno(stdout), _O_BINARY);
    // Messages on stderr get the same plain line ends as the output on stdout.
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2)
        return Usage("no command given", "COMMAND [ARGS]");
    const std::string_view command = argv[1];
    // The views point into argv, which lives as long as the process, so handlers can keep them
    // without copying. With a command and nothing after it, the vector is empty.
    const std::vector<std::string_view> args(argv + 2, argv + argc);

    if (command == "feed")
        return Feed(args);
    if (command == "stream")
        return Stream(args);
    if (command == "ports")
        return Ports(args);
    if (command == "eeprom")
        return Eeprom(args);
    if (command == "unplug" || command == "plug")
        return Plug(command == "plug", args);
    if (command == "fault")
        return Fault(args);
    if (command == "rxbuffer")
        return RxBuffer(args);
    if (command == "stats")
        return Stats(args);
    if (command == "requests")
        return Requests(args);
    if (command == "reset")
        return Reset(args);
    if (command == "install" || command == "uninstall" || command == "start" || command == "stop" ||
        command == "restart")
        return Service(command, args);
    if (command == "--version" || command == "version")
        return quarncli::PrintVersion("quarnsim");
    if (command == "help" || command == "--help" || command == "-h") {
        // Help that was asked for goes to stdout and ends with kOk, unlike the usage errors, whose
        // exit code comes from Usage.
        std::fputs(kUsageText, stdout);
        std::fputs(quarncli::kExitCodesText, stdout);
        return kOk;
    }
    return Usage("unknown command '" + std::string(command) + "'", "COMMAND [ARGS]");
}
