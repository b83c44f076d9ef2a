// quarnctl: the device from a console, through quarn.dll (linked through its
// import library, as any host links it) and the ring reader of
// quarn_ring.h. Every argument is checked before the device is asked
// anything; every failure ends with one line on stderr that names its cause.
#include "quarn.h"
#include "quarn_ring.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Exit codes.
constexpr int kOk = 0;
constexpr int kDeviceFailed = 1;  // the driver cannot be reached, or the device refused a request
constexpr int kUsage = 2;         // bad arguments: nothing was sent to the device
constexpr int kFileFailed = 3;    // a file cannot be read or written
constexpr int kVerifyFailed = 4;  // a byte read back differs from the byte written

constexpr unsigned long kAddressMost = 0xFFFF;  // the interface's 16-bit address
constexpr unsigned long kByteMost = 0xFF;
constexpr unsigned long kAddressCount = kAddressMost + 1;
constexpr ULONGLONG kProgressAfterMs = 1000;   // EEPROM work this long shows a progress bar
constexpr ULONGLONG kRedrawMs = 100;           // the progress bar's redraws, at most this often
constexpr DWORD kMonitorSliceMs = 100;         // how often the monitor looks at Ctrl+C and its limits
constexpr std::size_t kDumpBytesPerLine = 16;

using Args = std::vector<std::string_view>;

const char kToolHelp[] =
    "usage: quarnctl COMMAND [ARGS...] [--json]\n"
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
    "  monitor [--hex] [--seconds N] [--bytes N] [--out FILE]\n"
    "                                            the serial bytes the device receives, as they arrive\n"
    "\n"
    "Numbers are decimal or 0x hex; addresses 0 to 0xFFFF, bytes 0 to 0xFF.\n"
    "--json prints the values as JSON for scripts. 'quarnctl COMMAND --help' tells more.\n"
    "\n"
    "exit codes: 0 success, 1 the driver cannot be reached or the device failed,\n"
    "2 bad arguments (nothing was sent), 3 a file cannot be read or written,\n"
    "4 a byte read back differs from the byte written\n";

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
    "addresses: one that it refuses fails with its own message.\n";

const char kMonitorHelp[] =
    "usage: quarnctl monitor [--hex] [--seconds N] [--bytes N] [--out FILE] [--json]\n"
    "Prints the serial bytes the device receives, read from the library's shared ring as they\n"
    "arrive, until Ctrl+C, N seconds or N bytes. The bytes go to standard output as they are\n"
    "(--hex: as a hex dump), or to FILE. At the end a line on stderr tells the bytes seen and\n"
    "any overrun (the reader fell a whole ring behind and bytes were lost). --json prints one\n"
    "object at the end instead: bytes, overruns, lost, and the bytes as hex (without --out).\n";

// ---- Output -----------------------------------------------------------------

int Fail(int code, const std::string& message)
{
    std::fflush(stdout);  // what was printed before the failure comes before it
    std::fprintf(stderr, "quarnctl: %s\n", message.c_str());
    return code;
}

// One line: what is wrong, and where the right form is told.
int Usage(const std::string& message, const char* command)
{
    std::fprintf(stderr, "quarnctl: %s (see 'quarnctl %s--help')\n", message.c_str(), command);
    return kUsage;
}

int Help(const char* help)
{
    std::fputs(help, stdout);
    return kOk;
}

std::string Hex(unsigned long value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
    return text;
}

std::string Address(unsigned long address)
{
    return Hex(address, 4);
}

std::string JsonArray(const std::vector<std::uint8_t>& bytes)
{
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text += (i ? "," : "") + std::to_string(bytes[i]);
    return text + "]";
}

std::string JsonString(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The classic dump line: offset, 16 bytes in hex, the printable ones as text.
void DumpLine(std::FILE* out, unsigned long offset, const std::uint8_t* bytes, std::size_t count)
{
    std::fprintf(out, "%08lX ", offset);
    for (std::size_t i = 0; i < kDumpBytesPerLine; ++i) {
        if (i == kDumpBytesPerLine / 2)
            std::fputc(' ', out);
        if (i < count)
            std::fprintf(out, " %02X", bytes[i]);
        else
            std::fputs("   ", out);
    }
    std::fputs("  |", out);
    for (std::size_t i = 0; i < count; ++i)
        std::fputc(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.', out);
    std::fputs("|\n", out);
}

void Dump(std::FILE* out, unsigned long first, const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t at = 0; at < bytes.size(); at += kDumpBytesPerLine)
        DumpLine(out, first + static_cast<unsigned long>(at), bytes.data() + at,
                 std::min(kDumpBytesPerLine, bytes.size() - at));
}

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

// ---- Arguments --------------------------------------------------------------

// A whole number, decimal or 0x hex, from 0 to most.
std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long most)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
    }
    if (value > most)
        return std::nullopt;
    return static_cast<unsigned long>(value);
}

// The options of a command: flags, options with a value, and the rest in
// order. Unknown options are refused.
struct Options {
    std::vector<std::string_view> positional;
    std::vector<std::pair<std::string_view, std::string_view>> values;
    std::vector<std::string_view> flags;
    std::string error;

    bool Has(std::string_view flag) const
    {
        for (auto f : flags)
            if (f == flag)
                return true;
        return false;
    }
    std::optional<std::string_view> Value(std::string_view name) const
    {
        for (auto& [n, v] : values)
            if (n == name)
                return v;
        return std::nullopt;
    }
};

Options ParseOptions(const Args& args, std::initializer_list<std::string_view> flags,
                     std::initializer_list<std::string_view> valued)
{
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            options.positional.push_back(arg);
            continue;
        }
        bool known = false;
        for (auto f : flags)
            if (arg == f) {
                options.flags.push_back(arg);
                known = true;
            }
        for (auto v : valued)
            if (arg == v) {
                if (i + 1 >= args.size()) {
                    options.error = std::string(arg) + " needs a value";
                    return options;
                }
                if (options.Value(arg)) {
                    options.error = std::string(arg) + " is given twice";
                    return options;
                }
                options.values.emplace_back(arg, args[++i]);
                known = true;
            }
        if (!known) {
            options.error = "unknown option '" + std::string(arg) + "'";
            return options;
        }
    }
    return options;
}

bool WantsHelp(const Args& args)
{
    for (auto arg : args)
        if (arg == "--help" || arg == "-h")
            return true;
    return false;
}

std::string AddressError(std::string_view name, std::string_view text)
{
    return std::string(name) + " must be an address from 0 to 0xFFFF (decimal or 0x hex), not '" +
           std::string(text) + "'";
}

// ---- The device -------------------------------------------------------------

// Why a request failed: the driver cannot be reached at all, or it is there
// and the device refused or failed this request.
int DeviceFailure(const std::string& what)
{
    if (TestDriver() != QUARN_DRIVER_REACHABLE)
        return Fail(kDeviceFailed, "cannot reach the device's driver (is the device plugged in?)");
    return Fail(kDeviceFailed, "the device failed to " + what);
}

int EepromFailure(const char* verb, unsigned long address)
{
    return DeviceFailure(std::string(verb) + " EEPROM address " + Address(address) +
                         " (an address beyond the device's EEPROM, or a device fault)");
}

// Reads addresses first..last; stops early, without failing, at the first
// address the device refuses when untilRefused is set.
int ReadRange(unsigned long first, unsigned long last, bool untilRefused, std::vector<std::uint8_t>& bytes)
{
    Progress progress("reading", untilRefused ? 0 : last - first + 1);
    for (unsigned long address = first; address <= last; ++address) {
        unsigned char byte = 0;
        if (DoEEPROMRead(static_cast<unsigned short>(address), &byte) != QUARN_SUCCESS) {
            progress.Clear();
            if (untilRefused && address > first && TestDriver() == QUARN_DRIVER_REACHABLE)
                return kOk;
            return EepromFailure("read", address);
        }
        bytes.push_back(byte);
        progress.Update(address - first + 1);
    }
    return kOk;
}

int WriteRange(unsigned long first, const std::vector<std::uint8_t>& bytes)
{
    Progress progress("writing", static_cast<unsigned long>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned long address = first + static_cast<unsigned long>(i);
        if (DoEEPROMWrite(static_cast<unsigned short>(address), bytes[i]) != QUARN_SUCCESS) {
            progress.Clear();
            return EepromFailure("write", address);
        }
        progress.Update(static_cast<unsigned long>(i + 1));
    }
    return kOk;
}

// ---- Commands ---------------------------------------------------------------

int Probe(const Args& args)
{
    if (WantsHelp(args))
        return Help(kProbeHelp);
    const Options options = ParseOptions(args, {"--json"}, {});
    if (!options.error.empty())
        return Usage(options.error, "probe ");
    if (!options.positional.empty())
        return Usage("probe takes no arguments", "probe ");
    const int result = TestDriver();
    const bool reachable = result == QUARN_DRIVER_REACHABLE;
    if (options.Has("--json"))
        std::printf("{\"reachable\":%s,\"result\":%d}\n", reachable ? "true" : "false", result);
    else if (reachable)
        std::printf("driver reachable (TestDriver %d)\n", result);
    if (!reachable)
        return Fail(kDeviceFailed, "cannot reach the device's driver (TestDriver " + std::to_string(result) +
                                       "): is the device plugged in?");
    return kOk;
}

int Ports(const Args& args)
{
    if (WantsHelp(args))
        return Help(kPortsHelp);
    const Options options = ParseOptions(args, {"--json"}, {});
    if (!options.error.empty())
        return Usage(options.error, "ports ");
    if (!options.positional.empty())
        return Usage("ports takes no arguments", "ports ");
    unsigned char ports[3] = {}, mask = 0;
    if (DoGetInDataPorts(&ports[0], &ports[1], &ports[2], &mask) != QUARN_SUCCESS)
        return DeviceFailure("read the input ports");
    const unsigned char delivered[3] = {QUARN_PORT1_DELIVERED, QUARN_PORT2_DELIVERED, QUARN_PORT3_DELIVERED};
    std::string json = "{";
    for (int i = 0; i < 3; ++i) {
        const bool has = (mask & delivered[i]) != 0;
        if (options.Has("--json"))
            json += (i ? ",\"port" : "\"port") + std::to_string(i + 1) + "\":" + (has ? std::to_string(ports[i]) : "null");
        else if (has)
            std::printf("port%d %s (%u)\n", i + 1, Hex(ports[i], 2).c_str(), ports[i]);
        else
            std::printf("port%d - (not in the device's reply)\n", i + 1);
    }
    if (options.Has("--json"))
        std::printf("%s}\n", json.c_str());
    return kOk;
}

int EepromRead(const Options& options)
{
    const auto& p = options.positional;
    if (p.empty() || p.size() > 2)
        return Usage("eeprom read takes ADDR and optionally COUNT", "eeprom ");
    const auto address = ParseNumber(p[0], kAddressMost);
    if (!address)
        return Usage(AddressError("ADDR", p[0]), "eeprom ");
    std::optional<unsigned long> count = 1ul;
    if (p.size() == 2 && (!(count = ParseNumber(p[1], kAddressCount)) || *count == 0))
        return Usage("COUNT must be a number of bytes from 1 to 65536, not '" + std::string(p[1]) + "'", "eeprom ");
    if (*address + *count > kAddressCount)
        return Usage(std::to_string(*count) + " bytes from " + Address(*address) + " go beyond address 0xFFFF", "eeprom ");
    std::vector<std::uint8_t> bytes;
    if (const int failed = ReadRange(*address, *address + *count - 1, false, bytes))
        return failed;
    if (options.Has("--json")) {
        std::printf("{\"address\":%lu,\"values\":%s}\n", *address, JsonArray(bytes).c_str());
        return kOk;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::printf("%s %s\n", Address(*address + static_cast<unsigned long>(i)).c_str(), Hex(bytes[i], 2).c_str());
    return kOk;
}

int EepromWrite(const Options& options)
{
    const auto& p = options.positional;
    if (p.size() < 2)
        return Usage("eeprom write takes ADDR and at least one BYTE", "eeprom ");
    const auto address = ParseNumber(p[0], kAddressMost);
    if (!address)
        return Usage(AddressError("ADDR", p[0]), "eeprom ");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const auto byte = ParseNumber(p[i], kByteMost);
        if (!byte)
            return Usage("BYTE must be from 0 to 0xFF (decimal or 0x hex), not '" + std::string(p[i]) + "'", "eeprom ");
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    if (*address + bytes.size() > kAddressCount)
        return Usage(std::to_string(bytes.size()) + " bytes from " + Address(*address) + " go beyond address 0xFFFF", "eeprom ");
    if (const int failed = WriteRange(*address, bytes))
        return failed;
    if (options.Has("--json"))
        std::printf("{\"address\":%lu,\"written\":%zu}\n", *address, bytes.size());
    else
        std::printf("wrote %zu byte%s at %s\n", bytes.size(), bytes.size() == 1 ? "" : "s",
                    Address(*address).c_str());
    return kOk;
}

std::string SystemMessage(DWORD error)
{
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        text[--length] = '\0';
    return length ? std::string(text) : "error " + std::to_string(error);
}

// The whole file, or a message why it cannot be read.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path, std::string& error)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot read " + path + ": " + SystemMessage(GetLastError());
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > static_cast<LONGLONG>(kAddressCount)) {
        CloseHandle(file);
        error = path + " holds " + std::to_string(size.QuadPart) + " bytes, more than the 65536 addresses";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    DWORD got = 0;
    bool ok;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE) && got > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const DWORD readError = GetLastError();
    CloseHandle(file);
    if (!ok) {
        error = "cannot read " + path + ": " + SystemMessage(readError);
        return std::nullopt;
    }
    return bytes;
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
        error = "cannot write " + path + ": " + SystemMessage(failure);
    return ok;
}

int EepromDump(const Options& options)
{
    if (!options.positional.empty())
        return Usage("eeprom dump takes only --from, --to and --out", "eeprom ");
    std::optional<unsigned long> from = 0ul, to = kAddressMost;
    if (auto text = options.Value("--from"); text && !(from = ParseNumber(*text, kAddressMost)))
        return Usage(AddressError("--from", *text), "eeprom ");
    const auto toText = options.Value("--to");
    if (toText && !(to = ParseNumber(*toText, kAddressMost)))
        return Usage(AddressError("--to", *toText), "eeprom ");
    if (*to < *from)
        return Usage("--to " + Address(*to) + " lies before --from " + Address(*from), "eeprom ");
    std::vector<std::uint8_t> bytes;
    if (const int failed = ReadRange(*from, *to, !toText, bytes))
        return failed;
    const unsigned long last = *from + static_cast<unsigned long>(bytes.size()) - 1;
    if (auto out = options.Value("--out")) {
        std::string error;
        if (!WriteFileBytes(std::string(*out), bytes, error))
            return Fail(kFileFailed, error);
        if (options.Has("--json"))
            std::printf("{\"from\":%lu,\"to\":%lu,\"bytes\":%zu,\"file\":%s}\n", *from, last, bytes.size(),
                        JsonString(*out).c_str());
        else
            std::printf("dumped %zu bytes, %s to %s, to %.*s\n", bytes.size(), Address(*from).c_str(),
                        Address(last).c_str(), static_cast<int>(out->size()), out->data());
        return kOk;
    }
    if (options.Has("--json"))
        std::printf("{\"from\":%lu,\"to\":%lu,\"values\":%s}\n", *from, last, JsonArray(bytes).c_str());
    else
        Dump(stdout, *from, bytes);
    return kOk;
}

int EepromLoad(const Options& options)
{
    const auto& p = options.positional;
    if (p.size() != 1)
        return Usage("eeprom load takes one FILE", "eeprom ");
    std::optional<unsigned long> at = 0ul;
    if (auto text = options.Value("--at"); text && !(at = ParseNumber(*text, kAddressMost)))
        return Usage(AddressError("--at", *text), "eeprom ");
    const std::string path(p[0]);
    std::string error;
    const auto bytes = ReadFileBytes(path, error);
    if (!bytes)
        return Fail(kFileFailed, error);
    if (bytes->empty())
        return Fail(kFileFailed, path + " is empty: nothing to load");
    if (*at + bytes->size() > kAddressCount)
        return Usage(path + "'s " + std::to_string(bytes->size()) + " bytes from " + Address(*at) +
                         " go beyond address 0xFFFF", "eeprom ");
    if (const int failed = WriteRange(*at, *bytes))
        return failed;
    const bool verify = options.Has("--verify");
    if (verify) {
        std::vector<std::uint8_t> back;
        if (const int failed = ReadRange(*at, *at + static_cast<unsigned long>(bytes->size()) - 1, false, back))
            return failed;
        for (std::size_t i = 0; i < back.size(); ++i)
            if (back[i] != (*bytes)[i])
                return Fail(kVerifyFailed, "verify failed at EEPROM address " +
                                               Address(*at + static_cast<unsigned long>(i)) + ": wrote " +
                                               Hex((*bytes)[i], 2) + ", read back " + Hex(back[i], 2));
    }
    if (options.Has("--json"))
        std::printf("{\"address\":%lu,\"written\":%zu,\"verified\":%s}\n", *at, bytes->size(),
                    verify ? "true" : "false");
    else
        std::printf("loaded %zu bytes from %s at %s%s\n", bytes->size(), path.c_str(), Address(*at).c_str(),
                    verify ? ", verified" : "");
    return kOk;
}

int Eeprom(const Args& args)
{
    if (args.empty())
        return Usage("eeprom needs an action: read, write, dump or load", "eeprom ");
    if (WantsHelp(args))
        return Help(kEepromHelp);
    const std::string_view action = args[0];
    const Args rest(args.begin() + 1, args.end());
    Options options;
    if (action == "read" || action == "write")
        options = ParseOptions(rest, {"--json"}, {});
    else if (action == "dump")
        options = ParseOptions(rest, {"--json"}, {"--from", "--to", "--out"});
    else if (action == "load")
        options = ParseOptions(rest, {"--json", "--verify"}, {"--at"});
    else
        return Usage("unknown eeprom action '" + std::string(action) + "'", "eeprom ");
    if (!options.error.empty())
        return Usage(options.error, "eeprom ");
    if (action == "read")
        return EepromRead(options);
    if (action == "write")
        return EepromWrite(options);
    if (action == "dump")
        return EepromDump(options);
    return EepromLoad(options);
}

// ---- monitor ----------------------------------------------------------------

HANDLE gInterrupted = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    SetEvent(gInterrupted);
    return TRUE;
}

int Monitor(const Args& args)
{
    if (WantsHelp(args))
        return Help(kMonitorHelp);
    const Options options = ParseOptions(args, {"--json", "--hex"}, {"--seconds", "--bytes", "--out"});
    if (!options.error.empty())
        return Usage(options.error, "monitor ");
    if (!options.positional.empty())
        return Usage("monitor takes only options", "monitor ");
    std::optional<unsigned long> seconds, most;
    if (auto text = options.Value("--seconds"); text && (!(seconds = ParseNumber(*text, 86400 * 365)) || !*seconds))
        return Usage("--seconds must be a whole number of seconds, at least 1, not '" + std::string(*text) + "'", "monitor ");
    if (auto text = options.Value("--bytes"); text && (!(most = ParseNumber(*text, 0xFFFFFFFFul)) || !*most))
        return Usage("--bytes must be a number of bytes, at least 1, not '" + std::string(*text) + "'", "monitor ");
    const bool json = options.Has("--json"), hex = options.Has("--hex");

    std::FILE* out = stdout;
    const auto outPath = options.Value("--out");
    if (outPath) {
        out = std::fopen(std::string(*outPath).c_str(), "wb");
        if (!out)
            return Fail(kFileFailed, "cannot write " + std::string(*outPath) + ": " + std::strerror(errno));
    }
    QuarnRing ring;
    if (QuarnRingOpen(&ring) != QUARN_RING_OK) {
        if (outPath)
            std::fclose(out);
        return Fail(kDeviceFailed, "cannot open the library's receive ring (error " + std::to_string(GetLastError()) +
                                       ")");
    }
    gInterrupted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    std::fprintf(stderr, "quarnctl monitor: reading the serial bytes as they arrive (Ctrl+C to stop)\n");
    std::fflush(stderr);

    const ULONGLONG deadline = seconds ? GetTickCount64() + *seconds * 1000ull : ~0ull;
    unsigned long seen = 0;
    std::vector<std::uint8_t> kept;  // for the JSON object, when the bytes go nowhere else
    std::vector<std::uint8_t> line;  // a partial hex dump line
    unsigned long dumped = 0;        // the offset of its first byte
    std::uint8_t buffer[4096];
    while ((!most || seen < *most) && GetTickCount64() < deadline &&
           WaitForSingleObject(gInterrupted, 0) != WAIT_OBJECT_0) {
        if (!QuarnRingWait(&ring, kMonitorSliceMs))
            continue;
        long want = static_cast<long>(sizeof buffer);
        if (most && *most - seen < static_cast<unsigned long>(want))
            want = static_cast<long>(*most - seen);
        const long count = QuarnRingRead(&ring, buffer, want);
        if (json && !outPath) {
            kept.insert(kept.end(), buffer, buffer + count);
        } else if (hex) {
            // Whole lines as they fill up; the rest waits for more bytes or the end.
            line.insert(line.end(), buffer, buffer + count);
            std::size_t done = 0;
            for (; line.size() - done >= kDumpBytesPerLine; done += kDumpBytesPerLine, dumped += kDumpBytesPerLine)
                DumpLine(out, dumped, line.data() + done, kDumpBytesPerLine);
            line.erase(line.begin(), line.begin() + static_cast<long>(done));
        } else {
            std::fwrite(buffer, 1, static_cast<std::size_t>(count), out);
        }
        std::fflush(out);
        seen += static_cast<unsigned long>(count);
    }
    if (hex && !line.empty())
        DumpLine(out, dumped, line.data(), line.size());
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    const unsigned long overruns = ring.overruns, lost = ring.lost;
    QuarnRingClose(&ring);
    if (outPath)
        std::fclose(out);
    else
        std::fflush(stdout);

    if (json) {
        std::string hexText;
        for (std::uint8_t b : kept)
            hexText += Hex(b, 2).substr(2);
        std::printf("{\"bytes\":%lu,\"overruns\":%lu,\"lost\":%lu%s}\n", seen, overruns, lost,
                    outPath ? "" : (",\"data\":\"" + hexText + "\"").c_str());
    }
    if (overruns)
        std::fprintf(stderr, "quarnctl monitor: %lu bytes; overrun %lu time%s: the reader fell a whole ring behind, "
                             "at least %lu bytes lost\n",
                     seen, overruns, overruns == 1 ? "" : "s", lost);
    else
        std::fprintf(stderr, "quarnctl monitor: %lu bytes, no overrun\n", seen);
    return kOk;
}

}  // namespace

// The library's receive pump, stopped as a host with a message loop stops it:
// this thread loaded the library (it is imported), and retrieving WM_QUIT
// here ends the pump. Done before the process ends, so that the end never
// catches the pump inside a request to the driver, which Wine does not
// always survive (its ExitProcess can then hang for good).
static void StopReceivePump()
{
    PostQuitMessage(0);
    MSG message;
    PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

static int Run(int argc, char** argv)
{
    // The bytes of the EEPROM and of the serial line go out as they are.
    _setmode(_fileno(stdout), _O_BINARY);
    // Whole blocks, not a console write per character; the monitor flushes
    // what arrived at once.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    Args args(argv + 1, argv + argc);
    if (args.empty())
        return Usage("no command given", "");
    const std::string_view command = args[0];
    const Args rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help")
        return Help(kToolHelp);
    if (command == "probe")
        return Probe(rest);
    if (command == "ports")
        return Ports(rest);
    if (command == "eeprom")
        return Eeprom(rest);
    if (command == "monitor")
        return Monitor(rest);
    return Usage("unknown command '" + std::string(command) + "'", "");
}

int main(int argc, char** argv)
{
    const int status = Run(argc, argv);
    std::fflush(stdout);
    StopReceivePump();
    return status;
}
