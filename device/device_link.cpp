#include "device/device_link.h"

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
                   LONG& replyLength)
{
    bool succeeded = false;
    int attemptsLeft = kRequestAttempts;

    UniqueFile device = OpenDeviceLink();
    if (!device) {
        replyLength = 0;
        return false;  // nothing sent, nothing to close
    }

    RequestPacket packet = MakeRequestPacket(code, first, second);
    const DWORD outputSize = static_cast<DWORD>(std::clamp(replyLength, LONG{0}, kReplyCap));

    // The count starts as the wanted length and is DeviceIoControl's
    // bytes-returned: the attempts stop as soon as it holds a count, whatever
    // the call returned. So a failing call that leaves the wanted length in
    // place ends the attempts at once, with failure.
    DWORD returned = static_cast<DWORD>(replyLength);
    do {
        const BOOL answered = DeviceIoControl(device.Get(), kDeviceControlCode, packet.data(), kRequestPacketSize,
                                              reply.data(), outputSize, &returned, nullptr);
        succeeded = answered && returned > 0;
        --attemptsLeft;
    } while (returned == 0 && attemptsLeft > 0);

    // A driver cannot have written more than the room it was offered: a
    // larger count is not believed, so no caller copies beyond the reply.
    replyLength = static_cast<LONG>(std::min(returned, outputSize));
    return succeeded;  // the device handle closes here
}

}  // namespace quarn
