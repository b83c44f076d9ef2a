// raw_roundtrip: what one request to the simulated device costs as a host
// pays for it (open the device path, one DeviceIoControl, close), against a
// bare open and close of the same path, measured side by side.
//
//   raw_roundtrip [COUNT]
//       measures the running device: COUNT samples of each kind (default 3000)
//   raw_roundtrip COUNT BEFORE.sys AFTER.sys
//       installs each driver in turn (twice each, alternating), measures it
//       the same way and prints AFTER's costs as a ratio of BEFORE's; AFTER
//       stays installed
//
// The samples of the different kinds are interleaved, so that a slow moment
// of the machine touches them all alike; each figure is a median.
#include "sim/client/sim_control.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kDefaultCount = 3000;
constexpr int kRoundsPerDriver = 2;
// The EEPROM cell the write samples store into: its own value, so the
// device's contents stay as they were.
constexpr unsigned kEepromAddress = SIM_EEPROM_SIZE - 1;

struct Kind {
    const char* name;
    bool request;  // false: open and close only
    unsigned char packet[SIM_PACKET_SIZE];
    DWORD room;
};

using Samples = std::map<std::string, std::vector<double>>;

double NowUs()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1e6 / frequency;
}

bool OneSample(const Kind& kind, double& us)
{
    unsigned char packet[SIM_PACKET_SIZE];
    std::copy(kind.packet, kind.packet + SIM_PACKET_SIZE, packet);
    unsigned char reply[SIM_REPLY_MAX] = {};
    DWORD count = 0;

    const double start = NowUs();
    HANDLE device = CreateFileA(SIM_DEVICE_PATH_A, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = !kind.request || DeviceIoControl(device, SIM_IOCTL_DEVICE_REQUEST, packet, sizeof(packet), reply,
                                                     kind.room, &count, nullptr);
    CloseHandle(device);
    us = NowUs() - start;
    return ok;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<Kind> Kinds(unsigned char eepromValue)
{
    return {
        {"open_close", false, {}, 0},
        {"ports", true, {SIM_FUNC_IN_PORTS, 0, 0, 0, 0}, SIM_PORT_COUNT},
        {"eeprom_read", true, {SIM_FUNC_EEPROM_READ, kEepromAddress & 0xFF, kEepromAddress >> 8, 0, 0}, 1},
        {"eeprom_write", true, {SIM_FUNC_EEPROM_WRITE, kEepromAddress & 0xFF, kEepromAddress >> 8, eepromValue, 0}, 1},
        {"serial_read", true, {SIM_FUNC_RS232_READ, 0, 0, 0, 0}, SIM_REPLY_MAX},
    };
}

// COUNT samples of each kind into samples; false when the device failed.
bool Measure(unsigned long count, Samples& samples)
{
    auto sim = quarnsim::SimControl::Open();
    if (!sim || !sim->Reset()) {
        std::fprintf(stderr, "raw_roundtrip: the simulated device does not run\n");
        return false;
    }
    const auto value = sim->EepromGet(kEepromAddress);
    if (!value)
        return false;
    const std::vector<Kind> kinds = Kinds(*value);
    for (unsigned long i = 0; i < count; ++i)
        for (const Kind& kind : kinds) {
            double us = 0;
            if (!OneSample(kind, us)) {
                std::fprintf(stderr, "raw_roundtrip: %s failed: error %lu\n", kind.name, GetLastError());
                return false;
            }
            samples[kind.name].push_back(us);
        }
    return true;
}

void Print(const char* label, const Samples& samples)
{
    const double bare = Median(samples.at("open_close"));
    std::printf("%-7s %-13s %9s %9s\n", label, "kind", "median_us", "x_bare");
    for (const auto& [name, values] : samples)
        std::printf("%-7s %-13s %9.1f %9.2f\n", label, name.c_str(), Median(values), Median(values) / bare);
}

bool Install(const std::string& sys)
{
    std::string error;
    if (!quarnsim::InstallDriver(sys, error)) {
        std::fprintf(stderr, "raw_roundtrip: installing %s: %s\n", sys.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned long count = argc >= 2 ? std::strtoul(argv[1], nullptr, 10) : kDefaultCount;
    if (count == 0 || (argc != 1 && argc != 2 && argc != 4)) {
        std::fprintf(stderr, "usage: raw_roundtrip [COUNT [BEFORE.sys AFTER.sys]]\n");
        return 2;
    }
    if (argc != 4) {
        Samples samples;
        if (!Measure(count, samples))
            return 1;
        std::printf("%lu samples of each kind\n", count);
        Print("device", samples);
        return 0;
    }

    const std::string drivers[2] = {argv[2], argv[3]};
    Samples samples[2];
    for (int round = 0; round < kRoundsPerDriver; ++round)
        for (int d = 0; d < 2; ++d)
            if (!Install(drivers[d]) || !Measure(count / kRoundsPerDriver, samples[d]))
                return 1;

    std::printf("%lu samples of each kind per driver, in %d alternating rounds\n",
                count / kRoundsPerDriver * kRoundsPerDriver, 2 * kRoundsPerDriver);
    Print("before", samples[0]);
    Print("after", samples[1]);
    std::printf("%-13s %12s\n", "kind", "after/before");
    for (const auto& [name, values] : samples[1])
        std::printf("%-13s %12.3f\n", name.c_str(), Median(values) / Median(samples[0].at(name)));
    return 0;
}
