// DoEEPROMRead, DoEEPROMRead2, DoEEPROMWrite: single EEPROM bytes.
//
// The address is the low 16 bits of its argument slot and the byte to write
// the low 8 bits of its slot; the parameter types take care of both.
#include "common/last_error.h"
#include "exports/transaction.h"

namespace quarn {
namespace {

// Reads the byte at address into *value under the lock.
bool ReadEEPROMByte(unsigned short address, unsigned char* value)
{
    return LockedRequest(FuncEEPROMRead, address, 0, kEEPROMReplyLength,
                         [value](const ReplyBuffer& reply, LONG) { *value = reply[0]; });
}

}  // namespace
}  // namespace quarn

using namespace quarn;

extern "C" int QUARN_CALL DoEEPROMRead(unsigned short address, unsigned char* value)
{
    // A null pointer would crash the host; fail before anything is sent.
    if (value == nullptr)
        return FailedWith(ERROR_INVALID_PARAMETER, kResultFailure);
    return ReadEEPROMByte(address, value) ? kResultSuccess : kResultFailure;
}

extern "C" int QUARN_CALL DoEEPROMRead2(unsigned short address, unsigned char* value)
{
    if (value == nullptr)
        return FailedWith(ERROR_INVALID_PARAMETER, kRead2Failure);
    // The result is the byte as it now stands in the caller's memory.
    return ReadEEPROMByte(address, value) ? *value : kRead2Failure;
}

extern "C" int QUARN_CALL DoEEPROMWrite(unsigned short address, unsigned char value)
{
    // Success alone counts; the reply byte is not looked at.
    return LockedRequest(FuncEEPROMWrite, address, value, kEEPROMReplyLength, [](const ReplyBuffer&, LONG) {})
               ? kResultSuccess
               : kResultFailure;
}
