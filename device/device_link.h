// The device's driver interface and the one routine that sends a request.
#pragma once

#include "common/constants.h"
#include "common/stop_signal.h"
#include "common/unique_resource.h"
#include "lock/access_lock.h"

#include <array>
#include <cstdint>

namespace quarn {

// What the driver writes back: at most kReplyCap bytes of it are used.
using ReplyBuffer = std::array<std::uint8_t, kReplyBufferSize>;

// Opens the device path as every request and the probe do. Empty when the
// driver cannot be reached.
UniqueFile OpenDeviceLink();

// Sends one request with up to kRequestAttempts attempts and reports whether
// it was answered with at least one reply byte. Only an answer that
// succeeds with no reply bytes is tried again; a call that fails (the
// device refused it, or it was cancelled) ends the attempts, as does a set
// stop, when one is given.
//
// replyLength goes in as the reply length wanted (at least 1) and comes out
// as the count of reply bytes in reply, or 0 when the device could not be
// opened. Each call opens and closes its own handle and works only on the
// caller's reply and replyLength, so concurrent calls never share a reply.
// The caller holds the access lock around the call and the use of its
// reply: before each attempt the lock is looked at, and a hold that was
// freed by force (another caller's time-out) sends nothing more and fails
// with ERROR_TIMEOUT.
bool DeviceRequest(std::uint8_t code, std::uint16_t first, std::uint16_t second, ReplyBuffer& reply,
                   LONG& replyLength, const AccessLockScope& lock, const StopSignal* stop = nullptr);

}  // namespace quarn
