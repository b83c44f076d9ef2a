#include "sim/client/sim_control.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace quarnsim {

std::optional<SimControl> SimControl::Open()
{
    quarn::UniqueFile handle(CreateFileA(SIM_CONTROL_PATH_A, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle)
        return std::nullopt;
    return SimControl(std::move(handle));
}

// The handle is opened without FILE_FLAG_OVERLAPPED, so the call blocks until the driver has
// completed the request and count is final on return. A success leaves lastError_ as it was: read
// it only after a failure.
bool SimControl::Control(unsigned long code, const void* in, unsigned long inSize, void* out,
                         unsigned long outSize, unsigned long* returned)
{
    DWORD count = 0;
    if (!DeviceIoControl(handle_.Get(), code, const_cast<void*>(in), inSize, out, outSize, &count, nullptr)) {
        lastError_ = GetLastError();
        return false;
    }
    if (returned != nullptr)
        *returned = count;
    return true;
}

// 10000 bytes go as pieces of 4096, 4096 and 1808. An empty span sends nothing and reports 0
// accepted. When a piece fails, the earlier ones stay queued and accepted is not written.
bool SimControl::Feed(std::span<const std::uint8_t> bytes, unsigned long* accepted)
{
    // Large inputs go in pieces, each arriving after the one before.
    constexpr std::size_t kPiece = 4096;
    unsigned long total = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        const auto piece = bytes.subspan(offset, std::min(kPiece, bytes.size() - offset));
        ULONG taken = 0;
        if (!Control(SIM_CTL_FEED, piece.data(), static_cast<unsigned long>(piece.size()), &taken, sizeof(taken)))
            return false;
        // The driver answers with the piece's size less what it dropped, so a full buffer is a
        // smaller count, not a failure.
        total += taken;
    }
    if (accepted != nullptr)
        *accepted = total;
    return true;
}

// Each call restarts the pattern at position 0. The driver stops after rate times seconds bytes,
// so 1000 and 5 end at 5000 bytes, while seconds 0 means no limit.
bool SimControl::Stream(unsigned long bytesPerSecond, unsigned long seconds)
{
    const SIM_STREAM_ARGS args{bytesPerSecond, seconds};
    return Control(SIM_CTL_STREAM, &args, sizeof(args), nullptr, 0);
}

bool SimControl::SetPorts(std::uint8_t port1, std::uint8_t port2, std::uint8_t port3)
{
    const std::uint8_t ports[SIM_PORT_COUNT] = {port1, port2, port3};
    return Control(SIM_CTL_PORTS, ports, sizeof(ports), nullptr, 0);
}

std::optional<std::uint8_t> SimControl::EepromGet(unsigned long address)
{
    const ULONG in = address;
    std::uint8_t value = 0;
    unsigned long returned = 0;
    if (!Control(SIM_CTL_EEPROM_GET, &in, sizeof(in), &value, sizeof(value), &returned) || returned != 1)
        return std::nullopt;
    return value;
}

// The value travels at full width so that the driver can refuse one above 0xFF; narrowing it here
// would store a wrong byte silently.
bool SimControl::EepromSet(unsigned long address, unsigned long value)
{
    const SIM_EEPROM_SET_ARGS args{address, value};
    return Control(SIM_CTL_EEPROM_SET, &args, sizeof(args), nullptr, 0);
}

bool SimControl::SetPlugged(bool plugged)
{
    const ULONG in = plugged ? 1 : 0;
    return Control(SIM_CTL_PLUG, &in, sizeof(in), nullptr, 0);
}

// The driver uses up one count per well-formed request and falls back to SIM_FAULT_NONE at zero.
// It refuses count 0 for every other mode. param is the delay in milliseconds for SIM_FAULT_DELAY
// and the reply's byte limit for SIM_FAULT_SHORT.
bool SimControl::Fault(SIM_FAULT_MODE mode, unsigned long count, unsigned long param)
{
    const SIM_FAULT_ARGS args{static_cast<unsigned long>(mode), count, param};
    return Control(SIM_CTL_FAULT, &args, sizeof(args), nullptr, 0);
}

bool SimControl::SetRxCapacity(unsigned long bytes)
{
    const ULONG in = bytes;
    return Control(SIM_CTL_RX_BUFFER, &in, sizeof(in), nullptr, 0);
}

bool SimControl::ClearFault()
{
    return Fault(SIM_FAULT_NONE, 0, 0);
}

std::optional<SIM_STATS> SimControl::Stats()
{
    SIM_STATS stats{};
    if (!Control(SIM_CTL_STATS, nullptr, 0, &stats, sizeof(stats)))
        return std::nullopt;
    return stats;
}

std::optional<SIM_HISTORY> SimControl::History()
{
    std::optional<SIM_HISTORY> history(std::in_place);
    if (!Control(SIM_CTL_HISTORY, nullptr, 0, &*history, sizeof(SIM_HISTORY)))
        return std::nullopt;
    return history;
}

// Also plugs the device in. The EEPROM's bytes survive a reset.
bool SimControl::Reset()
{
    return Control(SIM_CTL_RESET, nullptr, 0, nullptr, 0);
}

std::vector<std::pair<std::string, unsigned long>> StatLines(const SIM_STATS& s)
{
    std::vector<std::pair<std::string, unsigned long>> lines = {
        {"plugged", s.plugged},
        {"opens", s.opens},
        {"closes", s.closes},
    };
    for (unsigned code = 0; code < 15; ++code)
        if (s.requests[code] != 0 || code == SIM_FUNC_IN_PORTS || code == SIM_FUNC_EEPROM_READ ||
            code == SIM_FUNC_EEPROM_WRITE || code == SIM_FUNC_RS232_READ)
            lines.emplace_back("requests_" + std::to_string(code), s.requests[code]);
    lines.insert(lines.end(), {
                                  {"requests_other", s.requests[15]},
                                  {"invalid", s.invalid},
                                  {"failed", s.failed},
                                  {"cancelled", s.cancelled},
                                  {"faults_served", s.faults_served},
                                  {"delayed_pending", s.delayed_pending},
                                  {"received", s.received},
                                  {"delivered", s.delivered},
                                  {"dropped", s.dropped},
                                  {"dropped_unplugged", s.dropped_unplugged},
                                  {"waiting", s.waiting},
                                  {"stream_rate", s.stream_rate},
                                  {"stream_position", s.stream_position},
                                  {"fault_mode", s.fault_mode},
                                  {"faults_left", s.faults_left},
                                  {"eeprom_size", s.eeprom_size},
                                  {"rx_capacity", s.rx_capacity},
                              });
    return lines;
}

std::string FaultModeName(unsigned long mode)
{
    switch (mode) {
    case SIM_FAULT_NONE:
        return "none";
    case SIM_FAULT_EMPTY:
        return "empty";
    case SIM_FAULT_FAIL:
        return "fail";
    case SIM_FAULT_SHORT:
        return "short";
    case SIM_FAULT_DELAY:
        return "delay";
    case SIM_FAULT_NOSTORE:
        return "nostore";
    default:
        return std::to_string(mode);
    }
}

// The deadline is checked after the attempt, so a timeout of 0 still tries once.
bool WaitForDriver(unsigned long timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (SimControl::Open())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(20);
    }
}

std::string ErrorText(unsigned long error)
{
    char text[256] = {};
    // System messages can hold inserts such as %1. No arguments are passed for them, so they must
    // be left unexpanded.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                        0, text, sizeof(text), nullptr);
    std::string message(text, length);
    // System texts usually end with a period and a line break: "Access is denied.\r\n" becomes
    // "Access is denied (error 5)". A code without a text gives just "error N".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    char code[32];
    std::snprintf(code, sizeof(code), "error %lu", error);
    return message.empty() ? code : message + " (" + code + ")";
}

}  // namespace quarnsim
