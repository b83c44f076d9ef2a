#include "tools/quarnctl/lock_status.h"

#include "tools/cli/lock_look.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <tuple>

namespace quarnctl {
namespace {

using quarncli::LockSight;
using quarncli::LockState;
using quarncli::Seconds;

// The watch looks this often while the command runs.
constexpr DWORD kWatchLookMs = 10;
// A call that has run this long is held up: longer than a request and a
// drain's turn at the lock take together.
constexpr DWORD kHeldUpAfterMs = 100;
// While a call stays held up by the same thing, it is told again this often.
constexpr DWORD kStillEveryMs = 2000;
// A lock that changes hands among other callers is told at most this often
// (with the count of changes between); a free or a holder's end at once.
constexpr DWORD kHandsEveryMs = 250;
// The ring's pump publishes at every tick (10 ms) while it drains; this
// long without a publication means that it does not drain.
constexpr DWORD kPumpSilentMs = 200;

const char kLockHelp[] =
    "usage: quarnctl lock [--json]\n"
    "Tells, once, what a call of quarn.dll would wait for now: whether the device lock is free or who holds\n"
    "it (process id, thread, program, since when; a holder of this quarn.dll names itself, an older one or a\n"
    "program that takes the lock's event itself names nobody; a holder that ended holding it), and the ring's\n"
    "owner (the process whose receive pump drains the device) with the time since its pump last published.\n"
    "quarnctl loads quarn.dll itself, so its own pump is among the ring's possible owners.\n"
    "With --verbose, any command tells the same on stderr before and while each call waits.\n";

// What the watch thread and the calling thread share.
struct Watch {
    std::mutex lock;
    quarncli::LockLook look;  // under lock
    std::optional<LockSight> latest;
    ULONGLONG startedAt = 0;
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
    // The call under way.
    bool calling = false;
    std::string what;
    DWORD callThread = 0;
    DWORD callSince = 0;
    bool heldUp = false;    // told as held up
    DWORD toldAt = 0;       // the tick of the last line about it
    bool hadLock = false;   // this call's own thread holds the lock
    unsigned untold = 0;    // changes of hands not told since the last line
    // What the last "before" line told (its BeforeKey), so that it is not
    // told again.
    std::string toldBefore;
};

Watch* gWatch = nullptr;

void Say(const std::string& line)
{
    const ULONGLONG since = GetTickCount64() - gWatch->startedAt;
    std::fprintf(stderr, "quarnctl: [%s] %s\n", Seconds(static_cast<DWORD>(since)).c_str(), line.c_str());
    std::fflush(stderr);
}

bool OwnCall(const Watch& watch, const LockSight& sight)
{
    return sight.state == LockState::kNamed && sight.holderKnown && sight.holder.thisProcess &&
           sight.holderThread == watch.callThread;
}

// A pump's hold of a moment (it takes the lock every tick): as good as free.
bool PumpMoment(const LockSight& sight)
{
    return sight.state == LockState::kNamed && sight.holderIsPump && !sight.HolderEnded() &&
           sight.heldMs < kHeldUpAfterMs;
}

// What "before" a call tells: the lock and the ring's owner.
std::string BeforeText(const LockSight& sight)
{
    return "the lock is " + (PumpMoment(sight) ? std::string("free") : quarncli::DescribeLock(sight)) + "; " +
           quarncli::DescribeRing(sight);
}

// What of it is worth telling again before a later call: who holds the lock
// and who owns the ring, not for how long.
std::string BeforeKey(const LockSight& sight)
{
    const bool free = PumpMoment(sight) || sight.state == LockState::kFree;
    std::string key = free ? "free" : std::to_string(static_cast<int>(sight.state));
    if (!free && sight.holderKnown)
        key += " " + std::to_string(sight.holder.id) + "/" + std::to_string(sight.holderThread) +
               (sight.HolderEnded() ? " ended" : "");
    key += sight.ownerKnown ? " owner " + std::to_string(sight.owner.id) + (sight.owner.ended ? " ended" : "")
                            : " no owner";
    if (sight.published && sight.sincePublicationMs >= kPumpSilentMs)
        key += " silent";
    return key;
}

// The parts of a sight whose change is worth a line.
auto LockKey(const LockSight& sight)
{
    return std::make_tuple(sight.state, sight.generation, sight.ticket, sight.HolderEnded());
}

// The lock changed between two sights: how, in words, when the generation
// moved on (a lock freed for a holder that could not free it).
std::optional<std::string> FreedText(const LockSight& was, const LockSight& now)
{
    if (!was.record || !now.record || now.generation == was.generation)
        return std::nullopt;
    if (was.state == LockState::kNamed && was.holderKnown) {
        const std::string holder = quarncli::DescribeProcess(now.holderKnown && now.holder.id == was.holder.id
                                                                 ? now.holder
                                                                 : was.holder);
        if (was.HolderEnded() || was.holder.ended || was.holderThreadEnded)
            return "its holder " + holder + " had ended holding the lock: it was taken over (freed for the next caller)";
        return "the lock was freed by force from " + holder +
               ", which had held it past the 20 s time-out (it may still run)";
    }
    if (was.state == LockState::kNamesNobody)
        return "the lock held by a holder that names nobody was freed (the 20 s time-out, or a probe that found it "
               "held with nobody at it)";
    return "the lock was freed for a holder that could not free it (generation " + std::to_string(was.generation) +
           " to " + std::to_string(now.generation) + ")";
}

// Ring lines: a change of owner, an owner that ended, a pump that stopped
// publishing or began again. Told whenever the command runs.
void TellRing(quarncli::LockLook& look, const LockSight& was, const LockSight& now)
{
    if (now.ownerKnown != was.ownerKnown || now.owner.id != was.owner.id || now.ownerThread != was.ownerThread) {
        if (was.ownerKnown)
            Say("the ring's owner was " + quarncli::DescribeProcess(look.Process(was.owner.id)) + "; now " +
                quarncli::DescribeRing(now));
        else
            Say(quarncli::DescribeRing(now));
    } else if (now.ownerKnown && now.owner.ended && !was.owner.ended) {
        Say("the ring's owner " + quarncli::DescribeProcess(now.owner) +
            " has ended; no pump has taken the ring over yet");
    }
    const bool silent = now.published && now.sincePublicationMs >= kPumpSilentMs;
    const bool wasSilent = was.published && was.sincePublicationMs >= kPumpSilentMs;
    if (silent && !wasSilent)
        Say("the ring's pump has published nothing for " + Seconds(now.sincePublicationMs) + " (" +
            (now.state == LockState::kFree || !now.ownerKnown ? std::string("it does not drain")
                                                              : "the lock is " + quarncli::DescribeLock(now)) +
            ")");
    else if (wasSilent && !silent && now.published)
        Say("the ring's pump publishes again");
}

// Lock lines, while a call is held up.
void TellCall(Watch& watch, const std::optional<LockSight>& was, const LockSight& now)
{
    if (!watch.calling)
        return;
    const DWORD running = now.tick - watch.callSince;
    const bool own = OwnCall(watch, now);
    if (own && !watch.hadLock && watch.heldUp)
        Say(watch.what + " has the lock after " + Seconds(running));
    watch.hadLock = watch.hadLock || own;
    if (running < kHeldUpAfterMs)
        return;
    const std::string waits = watch.what + (own ? " holds the lock and waits for the device's answer"
                                                : " waits for the lock, which is " + quarncli::DescribeLock(now)) +
                              " (" + Seconds(running) + " so far)";
    if (!watch.heldUp) {
        watch.heldUp = true;
        watch.toldAt = now.tick;
        Say(waits);
        return;
    }
    if (was && LockKey(*was) != LockKey(now)) {
        const auto freed = FreedText(*was, now);
        const bool ended = !was->HolderEnded() && now.HolderEnded();
        if (!freed && !ended && now.tick - watch.toldAt < kHandsEveryMs) {
            ++watch.untold;
            return;
        }
        if (freed)
            Say(*freed);
        else if (ended)
            Say("its holder " + quarncli::DescribeProcess(now.holder) +
                " ended holding the lock; the next waiter frees it");
        if (now.Held() && !own)
            Say(waits + (watch.untold == 0 ? ""
                                           : "; the lock changed hands " + std::to_string(watch.untold) +
                                                 " more times since the last line"));
        watch.untold = 0;
        watch.toldAt = now.tick;
        return;
    }
    if (now.tick - watch.toldAt >= kStillEveryMs) {
        Say("still: " + waits);
        watch.toldAt = now.tick;
    }
}

DWORD WINAPI WatchThread(LPVOID)
{
    Watch& watch = *gWatch;
    // From the sight that the first line told: a change that came before
    // this thread's first look is a change all the same.
    std::optional<LockSight> was;
    {
        std::lock_guard guard(watch.lock);
        was = watch.latest;
    }
    do {
        std::lock_guard guard(watch.lock);
        const LockSight now = watch.look.Look();
        if (was)
            TellRing(watch.look, *was, now);
        TellCall(watch, was, now);
        watch.latest = now;
        was = now;
    } while (WaitForSingleObject(watch.stop, kWatchLookMs) == WAIT_TIMEOUT);
    return 0;
}

}  // namespace

void StartVerbose()
{
    if (gWatch != nullptr)
        return;
    gWatch = new Watch;
    gWatch->startedAt = GetTickCount64();
    {
        std::lock_guard guard(gWatch->lock);
        const LockSight first = gWatch->look.Look();
        gWatch->latest = first;
        gWatch->toldBefore = BeforeKey(first);
        Say(BeforeText(first));
    }
    gWatch->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gWatch->thread = CreateThread(nullptr, 0, WatchThread, nullptr, 0, nullptr);
}

bool Verbose()
{
    return gWatch != nullptr;
}

void StopVerbose()
{
    if (gWatch == nullptr || gWatch->thread == nullptr)
        return;
    SetEvent(gWatch->stop);
    WaitForSingleObject(gWatch->thread, INFINITE);
    CloseHandle(gWatch->thread);
    gWatch->thread = nullptr;
}

std::string CallName(const char* function, long address)
{
    return std::string(function) + "(" + (address == kNoAddress ? "" : Address(static_cast<unsigned long>(address))) +
           ")";
}

WatchedCall::WatchedCall(std::string what) : what_(std::move(what))
{
    Watch& watch = *gWatch;
    std::lock_guard guard(watch.lock);
    // Before the call: the state as the watch saw it last (at most one of
    // its looks ago; looked at again when it was held, which may have been
    // this thread's last call), when it differs from what was told before.
    if (watch.latest && watch.latest->Held())
        watch.latest = watch.look.Look();
    if (watch.latest) {
        const std::string key = BeforeKey(*watch.latest);
        if (key != watch.toldBefore) {
            Say("before " + what_ + ": " + BeforeText(*watch.latest));
            watch.toldBefore = key;
        }
    }
    watch.calling = true;
    watch.what = what_;
    watch.callThread = GetCurrentThreadId();
    watch.callSince = GetTickCount();
    watch.heldUp = false;
    watch.hadLock = false;
    watch.untold = 0;
}

void WatchedCall::Done(int result, bool failed)
{
    const DWORD cause = GetLastError();
    Watch& watch = *gWatch;
    std::lock_guard guard(watch.lock);
    watch.calling = false;
    const DWORD took = GetTickCount() - watch.callSince;
    // A free that came between the watch's last look and the call's end
    // (the call took the freed lock at once) is told from one last look.
    if (watch.heldUp && watch.latest) {
        const LockSight now = watch.look.Look();
        if (const auto freed = FreedText(*watch.latest, now))
            Say(*freed);
        watch.latest = now;
    }
    if (failed) {
        std::string line = what_ + " failed after " + Seconds(took) + ": returned " + std::to_string(result) +
                           ", error " + std::to_string(cause) + " (" + quarncli::SystemMessage(cause) + ")";
        if (cause == ERROR_TIMEOUT)
            line += "; the lock was not free within 20 s: the library freed it by force and shows its error box";
        Say(line);
    } else if (watch.heldUp) {
        Say(what_ + " returned " + std::to_string(result) + " after " + Seconds(took));
    }
}

int LockCommand(const Args& args)
{
    if (WantsHelp(args))
        return Help(kLockHelp);
    const Options options = ParseOptions(args, {}, {});
    if (!options.error.empty())
        return Usage(options.error, "lock [--json]");
    if (!options.positional.empty())
        return Usage("lock takes no arguments", "lock [--json]");
    quarncli::LockLook look;
    const LockSight sight = look.Look();
    if (Json()) {
        std::printf("%s\n", quarncli::LockSightJson(sight).c_str());
        return kOk;
    }
    std::printf("lock: %s\n", quarncli::DescribeLock(sight).c_str());
    if (sight.record)
        std::printf("      generation %lu, ticket %lu\n", sight.generation, sight.ticket);
    std::printf("ring: %s\n", quarncli::DescribeRing(sight).c_str());
    if (sight.ring)
        std::printf("      write position %ld\n", sight.writePosition);
    return kOk;
}

}  // namespace quarnctl
