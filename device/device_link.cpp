#include "device/device_link.h"

#include "common/last_error.h"

#include <algorithm>

namespace quarn {
namespace {

using RequestPacket = std::array<std::uint8_t, kRequestPacketSize>;

// Function code, then both parameters little-endian.
RequestPacket MakeRequestPacket(std::uint8_t code, std::uint16_t first, std::uint16_t second)
{
    return {code, static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>(first >> 8),
            static_cast<std::uint8_t>(second & 0xFF), static_cast<std::uint8_t>(second >> 8)};
}

}  // namespace

UniqueFile OpenDeviceLink()
{
    return UniqueFile(CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
}

bool DeviceRequest(std::uint8_t code, std::uint16_t first, std::uint16_t second, ReplyBuffer& reply,
                   LONG& replyLength, const AccessLockScope& lock, const StopSignal* stop)
{
    UniqueFile device = OpenDeviceLink();
    if (!device) {
        replyLength = 0;
        return FailedWith(LastFailure());  // nothing sent, nothing to close; CreateFileA's cause
    }

    RequestPacket packet = MakeRequestPacket(code, first, second);
    const DWORD outputSize = static_cast<DWORD>(std::clamp(replyLength, LONG{0}, kReplyCap));

    // What a failing call leaves in bytes-returned is the platform's affair
    // (Wine writes 0, Windows may leave it untouched), so the call's own
    // result decides: a failure ends the attempts at once, a success that
    // brought no bytes is tried again. A cancelled request fails, so a stop
    // that cancels it is never answered with a new attempt.
    DWORD returned = 0;
    DWORD cause = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
        returned = 0;
        if (!lock.StillHeld()) {
            cause = ERROR_TIMEOUT;  // freed by force: the lock is another holder's now
            break;
        }
        if (!DeviceIoControl(device.Get(), kDeviceControlCode, packet.data(), kRequestPacketSize, reply.data(),
                             outputSize, &returned, nullptr)) {
            cause = LastFailure();
            returned = 0;
            break;
        }
        cause = returned > 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;  // no reply byte
        if (returned > 0 || (stop != nullptr && stop->IsSet()))
            break;
    }

    // A driver cannot have written more than the room it was offered: a
    // larger count is not believed, so no caller copies beyond the reply.
    replyLength = static_cast<LONG>(std::min(returned, outputSize));
    return Succeeded(cause);  // the device handle closes here, keeping the last error
}

}  // namespace quarn
