// What the kit's two console tools, quarnctl and quarnsim, share so that
// they speak alike: the exit codes, the one way numbers are written on their
// command lines, the wording of a file's and of a system error, the short
// usage line after a bad argument, and the version. Header-only: each tool
// is one program with no library of its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef QUARN_TOOLS_VERSION
#error "the build passes the project's version as QUARN_TOOLS_VERSION"
#endif

namespace quarncli {

// Exit codes, the same in both tools.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;        // the driver cannot be reached, or the device refused a request
inline constexpr int kUsage = 2;         // bad arguments: nothing was sent to the device
inline constexpr int kFileFailed = 3;    // a file cannot be read or written
inline constexpr int kVerifyFailed = 4;  // a byte read back differs from the byte written
inline constexpr int kBytesLost = 5;     // the monitor lost serial bytes, or may have
inline constexpr int kLibraryMissing = 6;  // quarnctl cannot find or load quarn.dll

inline constexpr char kExitCodesText[] =
    "exit codes: 0 success, 1 the driver cannot be reached or the device failed,\n"
    "2 bad arguments (nothing was sent), 3 a file cannot be read or written,\n"
    "4 a byte read back differs from the byte written, 5 the monitor lost bytes (or may have),\n"
    "6 quarnctl cannot find or load quarn.dll\n";

inline constexpr char kVersion[] = QUARN_TOOLS_VERSION;

// A whole number written in decimal or with 0x in hex, from low to high.
// A leading 0 is decimal (010 is ten, never octal eight); signs, spaces and
// anything after the digits are refused.
inline std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long low, unsigned long high)
{
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    if (value < low || value > high)
        return std::nullopt;
    return static_cast<unsigned long>(value);
}

// The system's text of a Win32 error, without its closing full stop.
inline std::string SystemMessage(DWORD error)
{
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        text[--length] = '\0';
    return length ? std::string(text, length) : "error " + std::to_string(error);
}

// "cannot read PATH: The system cannot find the path specified", for every
// file that either tool reads or writes.
inline std::string FileError(const char* verb, const std::string& path, DWORD error)
{
    return std::string("cannot ") + verb + " " + path + ": " + SystemMessage(error);
}

// The whole file at path, at most most bytes of it; empty with error set
// when it cannot be read or holds more.
inline std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, unsigned long most,
                                                             std::string& error)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = FileError("read", path, GetLastError());
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    DWORD got = 0;
    bool ok;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE) && got > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > most)
            break;
    }
    const DWORD readError = GetLastError();
    CloseHandle(file);
    if (!ok) {
        error = FileError("read", path, readError);
        return std::nullopt;
    }
    if (bytes.size() > most) {
        error = path + " holds more than " + std::to_string(most) + " bytes";
        return std::nullopt;
    }
    return bytes;
}

// The one line that tells what is wrong, then the command's usage line and
// where the rest is told; nothing more, so the cause stays in view.
inline int Usage(const char* tool, const std::string& problem, const std::string& usageLine, const char* helpHint)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\nusage: %s %s (%s tells more)\n", tool, problem.c_str(), tool, usageLine.c_str(),
                 helpHint);
    return kUsage;
}

inline int PrintVersion(const char* tool)
{
    std::printf("%s %s\n", tool, kVersion);
    return kOk;
}

}  // namespace quarncli
