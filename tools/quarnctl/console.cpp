// quarnctl's output and option reading (console.h).
#include "tools/quarnctl/console.h"

#include <algorithm>

namespace quarnctl {
namespace {

// A plain bool without a lock: Run sets it before any command starts, so before the monitor
// creates its threads.
bool gJson = false;

}  // namespace

void SetJson(bool json)
{
    gJson = json;
}

bool Json()
{
    return gJson;
}

int Fail(int code, const std::string& message, const std::string& fields)
{
    // fields is pasted in unescaped, so callers must pass finished JSON members. The comma before
    // it is written only when there are some, which keeps the object valid without them.
    if (gJson)
        std::printf("{\"error\":%s,\"code\":%d%s%s}\n", JsonString(message).c_str(), code, fields.empty() ? "" : ",",
                    fields.c_str());
    std::fflush(stdout);  // what was printed before the failure comes before it
    std::fprintf(stderr, "quarnctl: %s\n", message.c_str());
    return code;
}

int Usage(const std::string& problem, const char* usageLine)
{
    if (gJson)
        std::printf("{\"error\":%s,\"code\":%d}\n", JsonString(problem).c_str(), kUsage);
    return quarncli::Usage("quarnctl", problem, usageLine, "'quarnctl --help'");
}

int Help(const char* help)
{
    std::fputs(help, stdout);
    return kOk;
}

std::string Hex(unsigned long value, int digits)
{
    // digits is a minimum width, padded with zeros: Hex(10, 2) gives "0x0A". The prefix is always
    // two characters, which the monitor relies on when it cuts it off with substr(2).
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
        // Where char is signed, a byte such as 0xE9 would be negative and count as below 0x20. As
        // unsigned it passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// count must not exceed kDumpBytesPerLine: the hex column stops there, but the text column prints
// count characters. A short last line is padded with three spaces per absent byte, so its text
// column stays aligned.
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

bool Options::Has(std::string_view flag) const
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<std::string_view> Options::Value(std::string_view name) const
{
    for (auto& [n, v] : values)
        if (n == name)
            return v;
    return std::nullopt;
}

// The result holds views into args' text, which must outlive it. Parsing stops at the first error
// and leaves the options half filled, so callers check error before anything else.
Options ParseOptions(const Args& args, std::initializer_list<std::string_view> flags,
                     std::initializer_list<std::string_view> valued)
{
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // One dash does not make an option: "-5" is positional, while a bare "--" goes on and is
        // refused as unknown.
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            options.positional.push_back(arg);
            continue;
        }
        if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            options.flags.push_back(arg);
        } else if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
            if (i + 1 >= args.size()) {
                options.error = std::string(arg) + " needs a value";
                return options;
            }
            if (options.Value(arg)) {
                options.error = std::string(arg) + " is given twice";
                return options;
            }
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with "--"; the increment keeps the loop from reading it again.
            options.values.emplace_back(arg, args[++i]);
        } else {
            options.error = "unknown option '" + std::string(arg) + "'";
            // Bytes print in hex everywhere; only the monitor's stream has a
            // raw form that --hex turns into a dump.
            if (arg == "--hex")
                options.error += " (it is the monitor's: quarnctl monitor --hex; eeprom read and dump print hex already)";
            return options;
        }
    }
    return options;
}

bool WantsHelp(const Args& args)
{
    // Commands ask this before ParseOptions, which would refuse "--help" as unknown. It looks at
    // every argument, so "-h" given as an option's value also counts.
    return std::any_of(args.begin(), args.end(), [](std::string_view arg) { return arg == "--help" || arg == "-h"; });
}

}  // namespace quarnctl
