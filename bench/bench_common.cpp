/*
 * Reads process ids and thread run times from the Linux host under Wine, so that CPU use can be
 * measured in nanoseconds. The ids come from direct system calls; everything else is parsed from
 * /proc through ReadHostFile or a directory search on drive Z:. An id from one function is the key
 * to the next one's path.
 */
#include "bench/bench_common.h"

#include <cstdio>
#include <cstdlib>

namespace quarnbench {

namespace {

// A Linux system call without arguments, from a 32-bit Wine thread.
long HostSystemCall(long number)
{
    long result;
    asm volatile("int $0x80" : "=a"(result) : "a"(number) : "memory");
    return result;
}

constexpr long kLinuxGetPid = 20;   // i386 system call numbers
constexpr long kLinuxGetTid = 224;

std::string ReadHostFile(const std::string& path)
{
    quarn::UniqueFile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    // Failure to open or read gives an empty string, which HostThreadCpuNs turns into -1. One read
    // of at most 511 bytes is enough, since callers parse only the leading number.
    if (!file)
        return {};
    char buffer[512];
    DWORD read = 0;
    if (!ReadFile(file.Get(), buffer, sizeof(buffer) - 1, &read, nullptr))
        return {};
    return std::string(buffer, read);
}

std::string TaskDirectory(long pid) { return "Z:\\proc\\" + std::to_string(pid) + "\\task\\"; }

}  // namespace

HostIds CurrentHostIds()
{
    return {HostSystemCall(kLinuxGetPid), HostSystemCall(kLinuxGetTid)};
}

long long HostThreadCpuNs(long pid, long tid)
{
    // schedstat: run time (ns), wait time (ns), time slices.
    const std::string text = ReadHostFile(TaskDirectory(pid) + std::to_string(tid) + "\\schedstat");
    if (text.empty())
        return -1;
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::vector<long> HostThreads(long pid)
{
    std::vector<long> threads;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((TaskDirectory(pid) + "*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return threads;
    do {
        // Skips "." and "..", which strtol would turn into thread id 0.
        if (entry.cFileName[0] != '.')
            threads.push_back(std::strtol(entry.cFileName, nullptr, 10));
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return threads;
}

long WineserverHostPid()
{
    return std::strtol(ReadHostFile("Z:\\proc\\self\\stat").c_str(), nullptr, 10);
}

}  // namespace quarnbench
