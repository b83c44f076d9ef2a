// quarn_demo: probe the device and show one EEPROM write read back.
#include "common/unique_resource.h"
#include "sim/protocol.h"

#include <windows.h>

#include <cstdio>

namespace {

// One request of the device's protocol; returns the reply byte count, or -1.
long Request(HANDLE device, unsigned char code, unsigned first, unsigned second, unsigned char* reply, DWORD room)
{
    unsigned char packet[SIM_PACKET_SIZE] = {code, static_cast<unsigned char>(first & 0xFF),
                                             static_cast<unsigned char>(first >> 8),
                                             static_cast<unsigned char>(second & 0xFF),
                                             static_cast<unsigned char>(second >> 8)};
    DWORD count = 0;
    if (!DeviceIoControl(device, SIM_IOCTL_DEVICE_REQUEST, packet, sizeof(packet), reply, room, &count, nullptr))
        return -1;
    return static_cast<long>(count);
}

}  // namespace

int main()
{
    quarn::UniqueFile device(CreateFileA(SIM_DEVICE_PATH_A, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!device) {
        std::printf("probe: %s cannot be opened (error %lu)\n", SIM_DEVICE_PATH_A, GetLastError());
        return 1;
    }
    std::printf("probe: %s is reachable\n", SIM_DEVICE_PATH_A);

    const unsigned address = 0x10;
    unsigned char before = 0, written = 0, after = 0;
    if (Request(device.Get(), SIM_FUNC_EEPROM_READ, address, 0, &before, 1) != 1)
        return std::printf("EEPROM read failed\n"), 1;
    const unsigned value = static_cast<unsigned char>(before + 1);
    if (Request(device.Get(), SIM_FUNC_EEPROM_WRITE, address, value, &written, 1) != 1)
        return std::printf("EEPROM write failed\n"), 1;
    if (Request(device.Get(), SIM_FUNC_EEPROM_READ, address, 0, &after, 1) != 1)
        return std::printf("EEPROM read back failed\n"), 1;
    std::printf("EEPROM[0x%02x]: was 0x%02x, wrote 0x%02x, read back 0x%02x: %s\n", address, before, value, after,
                after == value ? "ok" : "MISMATCH");
    return after == value ? 0 : 1;
}
