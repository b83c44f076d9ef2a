// What quarnctl's commands share: how a result and a failure are printed
// (as text, or as JSON with --json, wherever it stands on the command
// line), and how a command's options are read.
#pragma once

#include "tools/cli/cli.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnctl {

using quarncli::kBytesLost;
using quarncli::kFailed;
using quarncli::kFileFailed;
using quarncli::kLibraryMissing;
using quarncli::kOk;
using quarncli::kUsage;
using quarncli::kVerifyFailed;

using Args = std::vector<std::string_view>;

inline constexpr std::size_t kDumpBytesPerLine = 16;

// --json, taken from anywhere on the command line before the command runs.
void SetJson(bool json);
bool Json();

// A failure: one line on stderr that names its cause and, with --json, the
// object {"error": message, "code": exit code, fields...} on stdout. fields
// are further members, each `"name":value`, joined with commas (what was
// done before the failure).
int Fail(int code, const std::string& message, const std::string& fields = "");
// A bad argument: the problem, then the command's usage line.
int Usage(const std::string& problem, const char* usageLine);
int Help(const char* help);

std::string Hex(unsigned long value, int digits);
std::string Address(unsigned long address);
std::string JsonArray(const std::vector<std::uint8_t>& bytes);
std::string JsonString(std::string_view text);

// The classic dump line: offset, 16 bytes in hex, the printable ones as text.
void DumpLine(std::FILE* out, unsigned long offset, const std::uint8_t* bytes, std::size_t count);

// The options of a command: flags, options with a value, and the rest in
// order. Unknown options are refused.
struct Options {
    std::vector<std::string_view> positional;
    std::vector<std::pair<std::string_view, std::string_view>> values;
    std::vector<std::string_view> flags;
    std::string error;

    bool Has(std::string_view flag) const;
    std::optional<std::string_view> Value(std::string_view name) const;
};

Options ParseOptions(const Args& args, std::initializer_list<std::string_view> flags,
                     std::initializer_list<std::string_view> valued);
bool WantsHelp(const Args& args);

// The commands.
int Monitor(const Args& args);

}  // namespace quarnctl
