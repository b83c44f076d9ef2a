// quarnctl: the device from a console, through quarn.dll (linked through its
// delay-import library and loaded by the tool itself before a command that
// needs it, so that --help and --version work without it and its absence is
// told in words) and the ring reader of quarn_ring.h. Every argument is
// checked before the device is asked anything; every failure ends with one
// line on stderr that names its cause
// (and, with --json, an error object on stdout), after whatever was done
// before it: the bytes read, the count written.
#include "quarn.h"
#include "tools/quarnctl/console.h"
#include "tools/quarnctl/lock_status.h"
#include "tools/quarnctl/library_load.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnctl {
namespace {

constexpr unsigned long kAddressMost = 0xFFFF;  // the interface's 16-bit address
constexpr unsigned long kByteMost = 0xFF;
constexpr unsigned long kAddressCount = kAddressMost + 1;
constexpr ULONGLONG kProgressAfterMs = 1000;  // EEPROM work this long shows a progress bar
constexpr ULONGLONG kRedrawMs = 100;          // the progress bar's redraws, at most this often

constexpr char kToolUsage[] = "COMMAND [ARGS...] [--json] [--verbose]";
constexpr char kProbeUsage[] = "probe [--json]";
constexpr char kPortsUsage[] = "ports [--json]";
constexpr char kEepromUsage[] =
    "eeprom read ADDR [COUNT] | write ADDR BYTE... | dump [--from A] [--to B] [--out FILE] | load FILE [--at A] "
    "[--verify]";

const char kToolHelp[] =
    "usage: quarnctl COMMAND [ARGS...] [--json] [--verbose]\n"
    "       quarnctl --version\n"
    "\n"
    "The device behind quarn.dll, from a console.\n"
    "\n"
    "commands:\n"
    "  probe                                     is the device's driver reachable?\n"
    "  ports                                     read the three input ports\n"
    "  eeprom read ADDR [COUNT]                  read COUNT EEPROM bytes (default 1) from ADDR\n"
    "  eeprom write ADDR BYTE...                 write bytes to consecutive addresses from ADDR\n"
    "  eeprom dump [--from A] [--to B] [--out FILE]\n"
    "                                            hex dump of addresses A to B, or the raw bytes to FILE\n"
    "  eeprom load FILE [--at A] [--verify]      write FILE's bytes from address A, then read them back\n"
    "  monitor [--hex] [--seconds N] [--bytes N] [--out FILE] [--queue BYTES]\n"
    "                                            the serial bytes the device receives, as they arrive\n"
    "  lock                                      who holds the device lock now, and the ring's owner\n"
    "\n"
    "Numbers are decimal or 0x hex (a leading 0 is still decimal); addresses 0 to 0xFFFF, bytes 0 to 0xFF.\n"
    "Options may stand before the command or after it (quarnctl --hex monitor). --json prints the values\n"
    "as JSON for scripts, and every failure as {\"error\": MESSAGE, \"code\": EXIT-CODE, ...} on standard\n"
    "output. --verbose tells on stderr what holds up each call of quarn.dll while it waits: the lock's\n"
    "holder (process, thread, program, for how long; this quarn.dll's, or an older one that names nobody),\n"
    "a holder found ended and taken over, a release by force after the 20 s time-out, the ring's owner and\n"
    "its pump's last publication, and a failed call's result and error.\n"
    "'quarnctl COMMAND --help' tells more.\n"
    "A failure after part of the work tells what was done: the bytes read before it, the count written.\n"
    "\n";

const char kProbeHelp[] =
    "usage: quarnctl probe [--json]\n"
    "Asks quarn.dll whether the device's driver can be reached (TestDriver). Exit code 0 when it can,\n"
    "1 when it cannot.\n";

const char kPortsHelp[] =
    "usage: quarnctl ports [--json]\n"
    "Reads the device's three input ports (DoGetInDataPorts) and prints each byte.\n";

const char kEepromHelp[] =
    "usage: quarnctl eeprom read ADDR [COUNT] [--json]\n"
    "       quarnctl eeprom write ADDR BYTE... [--json]\n"
    "       quarnctl eeprom dump [--from A] [--to B] [--out FILE] [--json]\n"
    "       quarnctl eeprom load FILE [--at A] [--verify] [--json]\n"
    "\n"
    "read   prints COUNT bytes (default 1) from ADDR, one address and byte a line\n"
    "write  writes the BYTEs to ADDR, ADDR+1, ...\n"
    "dump   a hex dump with offsets and a text column, from A (default 0) to B inclusive; without\n"
    "       --to it ends where the device refuses an address (the end of its EEPROM); --out FILE\n"
    "       writes the raw bytes to FILE instead\n"
    "load   writes the bytes of FILE from address A (default 0); --verify reads them all back\n"
    "       and fails at the first address that differs\n"
    "Addresses 0 to 0xFFFF and bytes 0 to 0xFF, decimal or 0x hex. A device may hold fewer\n"
    "addresses: one that it refuses fails with its own message, after the bytes read before it\n"
    "(read, dump) or with the count written before it (write, load: 'wrote 2048 of 3000 bytes').\n";

// A progress bar on stderr for work that takes longer than a second, and
// only when stderr is a terminal: a log or a pipe gets no control
// characters.
class Progress {
public:
    Progress(const char* what, unsigned long total)
        : what_(what), total_(total), start_(GetTickCount64()), terminal_(_isatty(_fileno(stderr)) != 0)
    {
    }
    ~Progress() { Clear(); }

    void Update(unsigned long done)
    {
        const ULONGLONG now = GetTickCount64();
        if (!terminal_ || now - start_ < kProgressAfterMs || (now - shownAt_ < kRedrawMs && done != total_))
            return;
        constexpr unsigned long kWidth = 30;
        char bar[128];
        if (total_ == 0) {  // how far it goes is not known
            std::snprintf(bar, sizeof bar, "\r%s %lu bytes", what_, done);
        } else {
            const unsigned long filled = done * kWidth / total_;
            std::snprintf(bar, sizeof bar, "\r%s [%s%s] %lu/%lu", what_, std::string(filled, '#').c_str(),
                          std::string(kWidth - filled, '.').c_str(), done, total_);
        }
        Write(bar);
        shown_ = true;
        shownAt_ = now;
    }

    void Clear()
    {
        if (shown_)
            Write("\r" + std::string(60, ' ') + "\r");
        shown_ = false;
    }

private:
    // One write per redraw, past the C run time, which writes an unbuffered
    // stream a character at a time.
    static void Write(const std::string& text)
    {
        DWORD written = 0;
        std::fflush(stderr);
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    const char* what_;
    unsigned long total_;
    ULONGLONG start_;
    bool terminal_;
    bool shown_ = false;
    ULONGLONG shownAt_ = 0;
};

std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long most)
{
    return quarncli::ParseNumber(text, 0, most);
}

std::string AddressError(std::string_view name, std::string_view text)
{
    return std::string(name) + " must be an address from 0 to 0xFFFF (decimal or 0x hex), not '" +
           std::string(text) + "'";
}

// ---- The device -------------------------------------------------------------

// The cause that the library left in the thread's last error at the last
// failed call, taken at once, before anything else can change it.
DWORD gDeviceCause = ERROR_SUCCESS;

bool Failed(int result, int success)
{
    if (result == success)
        return false;
    gDeviceCause = GetLastError();
    return true;
}

// The library's cause of a failure, in words.
std::string CauseText(DWORD cause)
{
    switch (cause) {
    case ERROR_TIMEOUT:
        return "the lock that the library's callers share was not free within 20 s";
    case ERROR_INVALID_DATA:
        return "the device answered with no bytes";
    default:
        return quarncli::SystemMessage(cause);
    }
}

// Why a request failed: the driver cannot be reached at all, or it is there
// and the device refused or failed this request, with the cause that the
// library gave (its last error). done says what was done before it, fields
// the same for JSON.
int DeviceFailure(const std::string& what, const std::string& done = "", const std::string& fields = "")
{
    const DWORD cause = gDeviceCause;
    const std::string before = done.empty() ? "" : done + "; ";
    const std::string causeFields =
        "\"win_error\":" + std::to_string(cause) + (fields.empty() ? "" : "," + fields);
    if (cause == ERROR_FILE_NOT_FOUND || cause == ERROR_PATH_NOT_FOUND ||
        Watched("TestDriver()", QUARN_DRIVER_REACHABLE, [] { return TestDriver(); }) != QUARN_DRIVER_REACHABLE)
        return Fail(kFailed, before + "cannot reach the device's driver (is the device plugged in?)", causeFields);
    return Fail(kFailed, before + "the device failed to " + what + ": " + CauseText(cause) + " (error " +
                             std::to_string(cause) + ")",
                causeFields);
}

// The device refuses an address beyond its EEPROM as a bad parameter; any
// other cause is a fault of the device or of its link.
bool RefusedAddress()
{
    return gDeviceCause == ERROR_INVALID_PARAMETER;
}

std::string EepromWhat(const char* verb, unsigned long address)
{
    return std::string(verb) + " EEPROM address " + Address(address) +
           (RefusedAddress() ? " (an address the device refuses: beyond its EEPROM)" : "");
}

// Reads addresses first..last into bytes. Stops early, without failing, at
// the first address the device refuses when untilRefused is set; otherwise
// the failing address is returned and bytes holds those read before it.
std::optional<unsigned long> ReadRange(unsigned long first, unsigned long last, bool untilRefused,
                                       std::vector<std::uint8_t>& bytes, const char* what = "reading")
{
    Progress progress(what, untilRefused ? 0 : last - first + 1);
    for (unsigned long address = first; address <= last; ++address) {
        unsigned char byte = 0;
        const int result = Watched("DoEEPROMRead(" + Address(address) + ")", QUARN_SUCCESS,
                                   [&] { return DoEEPROMRead(static_cast<unsigned short>(address), &byte); });
        if (Failed(result, QUARN_SUCCESS)) {
            progress.Clear();
            // Only a refused address is the end of the EEPROM; a fault
            // (no reply, a failed request) fails the read.
            if (untilRefused && address > first && RefusedAddress())
                return std::nullopt;
            return address;
        }
        bytes.push_back(byte);
        progress.Update(address - first + 1);
    }
    return std::nullopt;
}

// Writes bytes from first on; the count written before the first failure,
// or all of them.
std::size_t WriteRange(unsigned long first, const std::vector<std::uint8_t>& bytes)
{
    Progress progress("writing", static_cast<unsigned long>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned long address = first + static_cast<unsigned long>(i);
        const int result = Watched("DoEEPROMWrite(" + Address(address) + ")", QUARN_SUCCESS, [&] {
            return DoEEPROMWrite(static_cast<unsigned short>(address), bytes[i]);
        });
        if (Failed(result, QUARN_SUCCESS))
            return i;
        progress.Update(static_cast<unsigned long>(i + 1));
    }
    return bytes.size();
}

// A write that stopped after written of bytes.size() bytes from first.
int WriteFailure(unsigned long first, std::size_t written, std::size_t total)
{
    const unsigned long failed = first + static_cast<unsigned long>(written);
    return DeviceFailure(EepromWhat("write", failed),
                         written == 0 ? ""
                                      : "wrote " + std::to_string(written) + " of " + std::to_string(total) +
                                            " bytes from " + Address(first),
                         "\"address\":" + std::to_string(first) + ",\"written\":" + std::to_string(written) +
                             ",\"total\":" + std::to_string(total) + ",\"failed_at\":" + std::to_string(failed));
}

// ---- probe and ports --------------------------------------------------------

int Probe(const Args& args)
{
    if (WantsHelp(args))
        return Help(kProbeHelp);
    const Options options = ParseOptions(args, {}, {});
    if (!options.error.empty())
        return Usage(options.error, kProbeUsage);
    if (!options.positional.empty())
        return Usage("probe takes no arguments", kProbeUsage);
    const int result = Watched("TestDriver()", QUARN_DRIVER_REACHABLE, [] { return TestDriver(); });
    const std::string fields = "\"reachable\":" + std::string(result == QUARN_DRIVER_REACHABLE ? "true" : "false") +
                               ",\"result\":" + std::to_string(result);
    if (result != QUARN_DRIVER_REACHABLE)
        return Fail(kFailed,
                    "cannot reach the device's driver (TestDriver " + std::to_string(result) +
                        "): is the device plugged in?",
                    fields);
    if (Json())
        std::printf("{%s}\n", fields.c_str());
    else
        std::printf("driver reachable (TestDriver %d)\n", result);
    return kOk;
}

int Ports(const Args& args)
{
    if (WantsHelp(args))
        return Help(kPortsHelp);
    const Options options = ParseOptions(args, {}, {});
    if (!options.error.empty())
        return Usage(options.error, kPortsUsage);
    if (!options.positional.empty())
        return Usage("ports takes no arguments", kPortsUsage);
    unsigned char ports[3] = {}, mask = 0;
    const int result = Watched("DoGetInDataPorts()", QUARN_SUCCESS,
                               [&] { return DoGetInDataPorts(&ports[0], &ports[1], &ports[2], &mask); });
    if (Failed(result, QUARN_SUCCESS))
        return DeviceFailure("read the input ports");
    const unsigned char delivered[3] = {QUARN_PORT1_DELIVERED, QUARN_PORT2_DELIVERED, QUARN_PORT3_DELIVERED};
    std::string json = "{";
    for (int i = 0; i < 3; ++i) {
        const bool has = (mask & delivered[i]) != 0;
        if (Json())
            json += (i ? ",\"port" : "\"port") + std::to_string(i + 1) + "\":" + (has ? std::to_string(ports[i]) : "null");
        else if (has)
            std::printf("port%d %s (%u)\n", i + 1, Hex(ports[i], 2).c_str(), ports[i]);
        else
            std::printf("port%d - (not in the device's reply)\n", i + 1);
    }
    if (Json())
        std::printf("%s}\n", json.c_str());
    return kOk;
}

// ---- eeprom -----------------------------------------------------------------

void PrintBytes(unsigned long first, const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::printf("%s %s\n", Address(first + static_cast<unsigned long>(i)).c_str(), Hex(bytes[i], 2).c_str());
}

int EepromRead(const Options& options)
{
    const auto& p = options.positional;
    if (p.empty() || p.size() > 2)
        return Usage("eeprom read takes ADDR and optionally COUNT", kEepromUsage);
    const auto address = ParseNumber(p[0], kAddressMost);
    if (!address)
        return Usage(AddressError("ADDR", p[0]), kEepromUsage);
    std::optional<unsigned long> count = 1ul;
    if (p.size() == 2 && (!(count = ParseNumber(p[1], kAddressCount)) || *count == 0))
        return Usage("COUNT must be a number of bytes from 1 to 65536, not '" + std::string(p[1]) + "'", kEepromUsage);
    if (*address + *count > kAddressCount)
        return Usage(std::to_string(*count) + " bytes from " + Address(*address) + " go beyond address 0xFFFF",
                     kEepromUsage);
    std::vector<std::uint8_t> bytes;
    const auto failed = ReadRange(*address, *address + *count - 1, false, bytes);
    const std::string values = "\"address\":" + std::to_string(*address) + ",\"values\":" + JsonArray(bytes);
    if (failed) {
        if (!Json())
            PrintBytes(*address, bytes);
        return DeviceFailure(EepromWhat("read", *failed),
                             bytes.empty() ? ""
                                           : "read " + std::to_string(bytes.size()) + " of " + std::to_string(*count) +
                                                 " bytes",
                             values + ",\"failed_at\":" + std::to_string(*failed));
    }
    if (Json())
        std::printf("{%s}\n", values.c_str());
    else
        PrintBytes(*address, bytes);
    return kOk;
}

int EepromWrite(const Options& options)
{
    const auto& p = options.positional;
    if (p.size() < 2)
        return Usage("eeprom write takes ADDR and at least one BYTE", kEepromUsage);
    const auto address = ParseNumber(p[0], kAddressMost);
    if (!address)
        return Usage(AddressError("ADDR", p[0]), kEepromUsage);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const auto byte = ParseNumber(p[i], kByteMost);
        if (!byte)
            return Usage("BYTE must be from 0 to 0xFF (decimal or 0x hex), not '" + std::string(p[i]) + "'",
                         kEepromUsage);
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    if (*address + bytes.size() > kAddressCount)
        return Usage(std::to_string(bytes.size()) + " bytes from " + Address(*address) + " go beyond address 0xFFFF",
                     kEepromUsage);
    if (const std::size_t written = WriteRange(*address, bytes); written < bytes.size())
        return WriteFailure(*address, written, bytes.size());
    if (Json())
        std::printf("{\"address\":%lu,\"written\":%zu}\n", *address, bytes.size());
    else
        std::printf("wrote %zu byte%s at %s\n", bytes.size(), bytes.size() == 1 ? "" : "s",
                    Address(*address).c_str());
    return kOk;
}

bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    const DWORD failure = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!ok)
        error = quarncli::FileError("write", path, failure);
    return ok;
}

void Dump(std::FILE* out, unsigned long first, const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t at = 0; at < bytes.size(); at += kDumpBytesPerLine)
        DumpLine(out, first + static_cast<unsigned long>(at), bytes.data() + at,
                 std::min(kDumpBytesPerLine, bytes.size() - at));
}

int EepromDump(const Options& options)
{
    if (!options.positional.empty())
        return Usage("eeprom dump takes only --from, --to and --out", kEepromUsage);
    std::optional<unsigned long> from = 0ul, to = kAddressMost;
    if (auto text = options.Value("--from"); text && !(from = ParseNumber(*text, kAddressMost)))
        return Usage(AddressError("--from", *text), kEepromUsage);
    const auto toText = options.Value("--to");
    if (toText && !(to = ParseNumber(*toText, kAddressMost)))
        return Usage(AddressError("--to", *toText), kEepromUsage);
    if (*to < *from)
        return Usage("--to " + Address(*to) + " lies before --from " + Address(*from), kEepromUsage);
    const auto out = options.Value("--out");
    std::vector<std::uint8_t> bytes;
    if (const auto failed = ReadRange(*from, *to, !toText, bytes)) {
        // What was read is shown (or kept in the file) before the failure.
        std::string error;
        if (out && !bytes.empty() && !WriteFileBytes(std::string(*out), bytes, error))
            return Fail(kFileFailed, error);
        if (!out && !Json())
            Dump(stdout, *from, bytes);
        return DeviceFailure(EepromWhat("read", *failed),
                             bytes.empty() ? ""
                                           : "read " + std::to_string(bytes.size()) + " bytes from " + Address(*from) +
                                                 (out ? " into " + std::string(*out) : ""),
                             "\"from\":" + std::to_string(*from) + ",\"bytes\":" + std::to_string(bytes.size()) +
                                 (out ? "" : ",\"values\":" + JsonArray(bytes)) +
                                 ",\"failed_at\":" + std::to_string(*failed));
    }
    const unsigned long last = *from + static_cast<unsigned long>(bytes.size()) - 1;
    if (out) {
        std::string error;
        if (!WriteFileBytes(std::string(*out), bytes, error))
            return Fail(kFileFailed, error);
        if (Json())
            std::printf("{\"from\":%lu,\"to\":%lu,\"bytes\":%zu,\"file\":%s}\n", *from, last, bytes.size(),
                        JsonString(*out).c_str());
        else
            std::printf("dumped %zu bytes, %s to %s, to %.*s\n", bytes.size(), Address(*from).c_str(),
                        Address(last).c_str(), static_cast<int>(out->size()), out->data());
        return kOk;
    }
    if (Json())
        std::printf("{\"from\":%lu,\"to\":%lu,\"values\":%s}\n", *from, last, JsonArray(bytes).c_str());
    else
        Dump(stdout, *from, bytes);
    return kOk;
}

int EepromLoad(const Options& options)
{
    const auto& p = options.positional;
    if (p.size() != 1)
        return Usage("eeprom load takes one FILE", kEepromUsage);
    std::optional<unsigned long> at = 0ul;
    if (auto text = options.Value("--at"); text && !(at = ParseNumber(*text, kAddressMost)))
        return Usage(AddressError("--at", *text), kEepromUsage);
    const std::string path(p[0]);
    std::string error;
    const auto bytes = quarncli::ReadWholeFile(path, kAddressCount, error);
    if (!bytes)
        return Fail(kFileFailed, error);
    if (bytes->empty())
        return Fail(kFileFailed, path + " is empty: nothing to load");
    if (*at + bytes->size() > kAddressCount)
        return Usage(path + "'s " + std::to_string(bytes->size()) + " bytes from " + Address(*at) +
                         " go beyond address 0xFFFF",
                     kEepromUsage);
    if (const std::size_t written = WriteRange(*at, *bytes); written < bytes->size())
        return WriteFailure(*at, written, bytes->size());
    const bool verify = options.Has("--verify");
    if (verify) {
        std::vector<std::uint8_t> back;
        const auto failed =
            ReadRange(*at, *at + static_cast<unsigned long>(bytes->size()) - 1, false, back, "verifying");
        for (std::size_t i = 0; i < back.size(); ++i)
            if (back[i] != (*bytes)[i])
                return Fail(kVerifyFailed,
                            "verify failed at EEPROM address " + Address(*at + static_cast<unsigned long>(i)) +
                                ": wrote " + Hex((*bytes)[i], 2) + ", read back " + Hex(back[i], 2),
                            "\"address\":" + std::to_string(*at) + ",\"written\":" + std::to_string(bytes->size()) +
                                ",\"failed_at\":" + std::to_string(*at + i));
        if (failed)
            return DeviceFailure(EepromWhat("read back", *failed),
                                 "wrote all " + std::to_string(bytes->size()) + " bytes; verified " +
                                     std::to_string(back.size()),
                                 "\"address\":" + std::to_string(*at) + ",\"written\":" +
                                     std::to_string(bytes->size()) + ",\"verified\":" + std::to_string(back.size()) +
                                     ",\"failed_at\":" + std::to_string(*failed));
    }
    if (Json())
        std::printf("{\"address\":%lu,\"written\":%zu,\"verified\":%s}\n", *at, bytes->size(),
                    verify ? "true" : "false");
    else
        std::printf("loaded %zu bytes from %s at %s%s\n", bytes->size(), path.c_str(), Address(*at).c_str(),
                    verify ? ", verified" : "");
    return kOk;
}

int Eeprom(const Args& args)
{
    if (WantsHelp(args))
        return Help(kEepromHelp);
    if (args.empty())
        return Usage("eeprom needs an action: read, write, dump or load", kEepromUsage);
    const std::string_view action = args[0];
    const Args rest(args.begin() + 1, args.end());
    Options options;
    if (action == "read" || action == "write")
        options = ParseOptions(rest, {}, {});
    else if (action == "dump")
        options = ParseOptions(rest, {}, {"--from", "--to", "--out"});
    else if (action == "load")
        options = ParseOptions(rest, {"--verify"}, {"--at"});
    else
        return Usage("unknown eeprom action '" + std::string(action) + "'", kEepromUsage);
    if (!options.error.empty())
        return Usage(options.error, kEepromUsage);
    if (action == "read")
        return EepromRead(options);
    if (action == "write")
        return EepromWrite(options);
    if (action == "dump")
        return EepromDump(options);
    return EepromLoad(options);
}

// ---- The command line -------------------------------------------------------

// The tool's own options stand anywhere: before the command or after it.
// They are taken out here; what remains is the command and its arguments.
struct Global {
    bool json = false;
    bool version = false;
    bool verbose = false;
    Args rest;
};

Global TakeGlobalOptions(const Args& args)
{
    Global global;
    for (std::string_view arg : args) {
        if (arg == "--json")
            global.json = true;
        else if (arg == "--version")
            global.version = true;
        else if (arg == "--verbose")
            global.verbose = true;
        else
            global.rest.push_back(arg);
    }
    return global;
}

constexpr std::string_view kCommands[] = {"probe", "ports", "eeprom", "monitor", "lock"};

bool IsCommand(std::string_view word)
{
    return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

// A command's own options may stand before it as well (quarnctl --hex
// monitor): what precedes the first command word is moved to where the
// command reads its options, after its name (and after eeprom's action,
// which must come first).
Args CommandFirst(const Args& words)
{
    const auto command = std::find_if(words.begin(), words.end(), IsCommand);
    if (command == words.begin() || command == words.end())
        return words;
    auto options_at = command + 1;
    if (*command == "eeprom" && options_at != words.end())
        ++options_at;
    Args ordered(command, options_at);
    ordered.insert(ordered.end(), words.begin(), command);
    ordered.insert(ordered.end(), options_at, words.end());
    return ordered;
}

int Run(const Args& args)
{
    Global global = TakeGlobalOptions(args);
    global.rest = CommandFirst(global.rest);
    SetJson(global.json);
    if (global.version) {
        if (global.json)
            std::printf("{\"version\":%s}\n", JsonString(quarncli::kVersion).c_str());
        else
            quarncli::PrintVersion("quarnctl");
        return kOk;
    }
    if (global.rest.empty())
        return Usage("no command given", kToolUsage);
    const std::string_view command = global.rest[0];
    const Args rest(global.rest.begin() + 1, global.rest.end());
    if (command == "--help" || command == "-h" || command == "help") {
        Help(kToolHelp);
        return Help(quarncli::kExitCodesText);
    }
    if (!IsCommand(command))
        return Usage("unknown command '" + std::string(command) + "'", kToolUsage);
    // The lock's state is read from outside: no library, and no pump of
    // this process among the ring's owners.
    if (command == "lock")
        return LockCommand(rest);
    // The library loads here, on the main thread, before the command, as
    // the system's loader loaded it before main: the ring is there when the
    // monitor opens it, and main's WM_QUIT stops the pump.
    if (!WantsHelp(rest) && !LoadTheLibrary())
        return kLibraryMissing;
    if (global.verbose && !WantsHelp(rest))
        StartVerbose();
    if (command == "probe")
        return Probe(rest);
    if (command == "ports")
        return Ports(rest);
    if (command == "eeprom")
        return Eeprom(rest);
    return Monitor(rest);
}

}  // namespace
}  // namespace quarnctl

int main(int argc, char** argv)
{
    // The bytes of the EEPROM and of the serial line go out as they are.
    _setmode(_fileno(stdout), _O_BINARY);
    // Whole blocks, not a console write per character; the monitor flushes
    // what arrived at once.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    const int status = quarnctl::Run(quarnctl::Args(argv + 1, argv + argc));
    quarnctl::StopVerbose();
    std::fflush(stdout);
    quarnctl::StopReceivePump();
    return status;
}
