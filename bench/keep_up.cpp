// quarn_keep_up: the highest serial stream rate that the library's pump
// carries with no byte dropped at the device, while export callers contend
// for the device.
//
//   quarn_keep_up [--seconds S] [--rates R1,R2,...] [--library A.dll,B.dll,...] [CONFIG...]
//       CONFIG is PROCESSESxTHREADS@RXBUFFER (for example 4x4@256); by default
//       0x0, 4x4 and 6x4, each with the 16384- and the 256-byte buffer
//   quarn_keep_up --caller THREADS STOP_EVENT READY_EVENT [LIBRARY]   (a child process)
//
// --library measures builds of the library copied beside the program under
// other names (default quarn.dll), side by side: each rate of each
// configuration is tried with every build in turn, the order turning from
// one rate to the next, so that they share the same moments of the machine.
//
// For each configuration, every rate is streamed for S seconds (default 30)
// with PROCESSES child processes loaded with the library, each with THREADS
// threads calling DoEEPROMRead2 and DoGetInDataPorts as fast as they can (0x0:
// one process that loads the library and calls nothing). One `name value`
// line per configuration (and build): the highest rate with 0 bytes dropped,
// and a line per trial with what the device dropped.
#include "common/unique_resource.h"
#include "include/quarn.h"
#include "sim/client/sim_control.h"
#include "tests/support/child_process.h"
#include "tests/support/quarn_exports.h"
#include "tests/support/windows.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quarn::UniqueHandle;

constexpr unsigned long kDefaultRates[] = {11520, 23040, 46080, 92160, 184320};

// ---- A caller process -----------------------------------------------------------

std::atomic<bool> gStop{false};
QUARN_PFN_DoEEPROMRead2 gRead2 = nullptr;
QUARN_PFN_DoGetInDataPorts gPorts = nullptr;

DWORD WINAPI Call(LPVOID)
{
    unsigned char value = 0, p1 = 0, p2 = 0, p3 = 0, mask = 0;
    while (!gStop) {
        gRead2(0x40, &value);
        gPorts(&p1, &p2, &p3, &mask);
    }
    return 0;
}

int Caller(int threads, const char* stopName, const char* readyName, const char* libraryName)
{
    quarntest::QuarnLibrary library(libraryName);
    quarntest::QuarnExports dll;
    if (!library || !dll.Resolve(library))
        return 3;
    gRead2 = dll.DoEEPROMRead2;
    gPorts = dll.DoGetInDataPorts;
    std::vector<UniqueHandle> callers;
    for (int i = 0; i < threads; ++i)
        callers.emplace_back(CreateThread(nullptr, 0, Call, nullptr, 0, nullptr));
    UniqueHandle ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, readyName));
    SetEvent(ready.Get());
    UniqueHandle stop(OpenEventA(SYNCHRONIZE, FALSE, stopName));
    WaitForSingleObject(stop.Get(), INFINITE);
    gStop = true;
    for (const auto& caller : callers)
        WaitForSingleObject(caller.Get(), INFINITE);
    return 0;
}

// ---- The measurement ----------------------------------------------------------------

struct Config {
    int processes;
    int threads;
    unsigned long rxBuffer;
    std::string Name() const
    {
        return std::to_string(processes) + "x" + std::to_string(threads) + "_rx" + std::to_string(rxBuffer);
    }
};

std::unique_ptr<quarntest::ChildProcess> StartCaller(int threads, const std::string& stop, const std::string& ready,
                                                     const std::string& library)
{
    return quarntest::ChildProcess::StartInheriting("quarn_keep_up.exe",
                                                    {"--caller", std::to_string(threads), stop, ready, library});
}

// Streams rate bytes per second for seconds with the callers of config
// running; the bytes the device dropped, or -1 when the run could not be made.
long Trial(quarnsim::SimControl& sim, const Config& config, const std::string& library, unsigned long rate,
           unsigned long seconds)
{
    if (!sim.Reset() || !sim.SetRxCapacity(config.rxBuffer))
        return -1;
    const std::string tag = std::to_string(GetCurrentProcessId()) + "." + std::to_string(GetTickCount());
    const std::string stopName = "QuarnKeepUpStop." + tag;
    const std::string readyName = "QuarnKeepUpReady." + tag;
    UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, stopName.c_str()));
    UniqueHandle ready(CreateEventA(nullptr, FALSE, FALSE, readyName.c_str()));
    std::vector<std::unique_ptr<quarntest::ChildProcess>> children;
    const int processes = config.processes > 0 ? config.processes : 1;
    for (int i = 0; i < processes; ++i) {
        children.push_back(StartCaller(config.threads, stopName, readyName, library));
        if (!children.back() || WaitForSingleObject(ready.Get(), 30000) != WAIT_OBJECT_0)
            return -1;
    }
    Sleep(500);  // every pump has begun; one of them owns the ring
    const auto before = sim.Stats();
    sim.Stream(rate, seconds);
    Sleep(seconds * 1000 + 300);
    const auto after = sim.Stats();
    SetEvent(stop.Get());
    for (const auto& child : children)
        child->Wait(30000);
    if (!before || !after)
        return -1;
    return static_cast<long>(after->dropped - before->dropped);
}

Config ParseConfig(const std::string& text)
{
    Config config{0, 0, SIM_RX_CAPACITY};
    std::sscanf(text.c_str(), "%dx%d@%lu", &config.processes, &config.threads, &config.rxBuffer);
    return config;
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--caller")
        return Caller(std::atoi(argv[2]), argv[3], argv[4], argc == 6 ? argv[5] : "quarn.dll");

    unsigned long seconds = 30;
    std::vector<unsigned long> rates(std::begin(kDefaultRates), std::end(kDefaultRates));
    std::vector<Config> configs;
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--rates" && i + 1 < argc) {
            rates.clear();
            for (const char* at = argv[++i]; *at != '\0';) {
                char* end = nullptr;
                rates.push_back(std::strtoul(at, &end, 10));
                at = *end == ',' ? end + 1 : end;
            }
        } else if (arg == "--library" && i + 1 < argc) {
            for (const char* at = argv[++i]; *at != '\0';) {
                const char* comma = std::strchr(at, ',');
                const std::size_t length = comma ? static_cast<std::size_t>(comma - at) : std::strlen(at);
                if (length > 0)
                    libraries.emplace_back(at, length);
                at += length + (comma ? 1 : 0);
            }
        } else {
            configs.push_back(ParseConfig(arg));
        }
    }
    if (configs.empty())
        for (const unsigned long rx : {16384ul, 256ul})
            for (const auto& [p, t] : {std::pair{0, 0}, std::pair{4, 4}, std::pair{6, 4}})
                configs.push_back({p, t, rx});

    auto sim = quarnsim::SimControl::Open();
    if (!sim) {
        std::fprintf(stderr, "quarn_keep_up: the simulated device is not running\n");
        return 1;
    }
    if (libraries.empty())
        libraries.push_back("quarn.dll");
    const bool several = libraries.size() > 1;
    for (const Config& config : configs) {
        std::vector<unsigned long> best(libraries.size(), 0);
        std::vector<bool> done(libraries.size(), false);
        for (std::size_t r = 0; r < rates.size(); ++r)
            for (std::size_t k = 0; k < libraries.size(); ++k) {
                const std::size_t which = (k + r) % libraries.size();
                if (done[which])
                    continue;  // the rates rise: a higher one drops as well
                const long dropped = Trial(*sim, config, libraries[which], rates[r], seconds);
                std::printf("trial %s%s%s rate %lu dropped %ld\n", config.Name().c_str(), several ? " " : "",
                            several ? libraries[which].c_str() : "", rates[r], dropped);
                std::fflush(stdout);
                if (dropped != 0)
                    done[which] = true;
                else
                    best[which] = rates[r];
            }
        for (std::size_t which = 0; which < libraries.size(); ++which)
            std::printf("keep_up_%s%s%s %lu\n", config.Name().c_str(), several ? "_" : "",
                        several ? libraries[which].c_str() : "", best[which]);
        std::fflush(stdout);
    }
    sim->Reset();
    return 0;
}
