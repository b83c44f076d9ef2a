#include "tools/panel/holder_line.h"

namespace qp {
namespace {

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());  // program names and digits: ASCII is enough here
}

// "host.exe (pid 32" and the caller closes the parenthesis.
std::wstring Program(const quarncli::ProcessSeen& process)
{
    return Wide((process.name.empty() ? std::string("a program") : process.name) + " (pid " +
                std::to_string(process.id));
}

}  // namespace

std::wstring HolderLine(quarncli::LockLook& look)
{
    using quarncli::LockState;
    const quarncli::LockSight sight = look.Look();
    switch (sight.state) {
    case LockState::kFree:
        return L"lock free: the device is slow to answer";
    case LockState::kNoLock:
    case LockState::kUnknown:
        return L"for the device lock, or for the device";
    case LockState::kNamesNobody:
        return L"lock held by an older quarn.dll or a program that names nobody";
    case LockState::kHanded:
        return L"lock handed to the ring's pump";
    default:
        break;
    }
    if (!sight.holderKnown)
        return L"lock changing hands";
    if (sight.HolderEnded())
        return L"lock holder " + Program(sight.holder) + L") ended holding it: being freed";
    if (sight.holder.thisProcess && !sight.holderIsPump)
        return L"this panel holds the lock: the device has not answered";
    return L"lock held by " + Program(sight.holder) + (sight.holderIsPump ? L", ring pump) for " : L") for ") +
           Wide(quarncli::Seconds(sight.heldMs));
}

}  // namespace qp
