// Client of the simulated device's control channel, and of its driver
// service. Used by the quarnsim tool, the tests and the benchmarks.
#pragma once

#include "common/unique_resource.h"
#include "sim/protocol.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarnsim {

class SimControl {
public:
    // Opens the control channel; empty when the driver does not run.
    static std::optional<SimControl> Open();

    // Queues bytes for the serial receive channel; accepted gets how many
    // found room (the rest was dropped, as on the wire).
    bool Feed(std::span<const std::uint8_t> bytes, unsigned long* accepted = nullptr);
    // A steady stream of the checkable pattern; rate 0 stops it.
    bool Stream(unsigned long bytesPerSecond, unsigned long seconds = 0);
    bool SetPorts(std::uint8_t port1, std::uint8_t port2, std::uint8_t port3);
    std::optional<std::uint8_t> EepromGet(unsigned long address);
    bool EepromSet(unsigned long address, unsigned long value);
    bool SetPlugged(bool plugged);
    bool Fault(SIM_FAULT_MODE mode, unsigned long count = 1, unsigned long param = 0);
    // The receive buffer's capacity in bytes (SIM_RX_CAPACITY_MIN to
    // SIM_RX_CAPACITY_MAX); waiting bytes beyond it are dropped and counted.
    bool SetRxCapacity(unsigned long bytes);
    bool ClearFault();
    std::optional<SIM_STATS> Stats();
    std::optional<SIM_HISTORY> History();
    bool Reset();

    // The Win32 error of the last call that failed.
    unsigned long LastError() const { return lastError_; }

private:
    explicit SimControl(quarn::UniqueFile handle) : handle_(std::move(handle)) {}
    bool Control(unsigned long code, const void* in, unsigned long inSize, void* out, unsigned long outSize,
                 unsigned long* returned = nullptr);

    quarn::UniqueFile handle_;
    unsigned long lastError_ = 0;
};

// The counters as "name value" pairs, in a fixed order.
std::vector<std::pair<std::string, unsigned long>> StatLines(const SIM_STATS& stats);

// A fault mode's name as quarnsim's fault command takes it (none, empty,
// fail, short, delay, nostore), or its number when it has none.
std::string FaultModeName(unsigned long mode);

// Waits until the control channel can be opened.
bool WaitForDriver(unsigned long timeoutMs);

// Driver service management. On failure, error says what went wrong.
// Install copies the driver into the system's drivers folder (when it
// differs from what is there), registers it to start with the system (in
// Wine: with the prefix's wineserver), and starts it; registered tells
// whether it registered the service anew. A failed install leaves the
// device that ran before running. Uninstall stops the driver, removes its
// service and its file.
// unreadable tells that the file itself could not be read.
struct InstallReport {
    bool registered = false;
    bool unreadable = false;
};
bool InstallDriver(const std::string& sysPath, std::string& error, InstallReport* report = nullptr);
bool UninstallDriver(std::string& error);
bool StartDriver(std::string& error);
bool StopDriver(std::string& error);
// Whether the driver's service is registered (installed), running or not.
bool DriverInstalled();

// Text of a Win32 error code, for messages.
std::string ErrorText(unsigned long error);

}  // namespace quarnsim
