// The device lock and the ring seen from outside the library, for the
// tools that tell what a call waits for (quarnctl --verbose and its lock
// command, quarnpanel's status strip). Everything here is read: the lock's
// record (its layout in common/lock_record.h, the one the library uses),
// the lock's event and the generation's owner mutex asked for their state
// without being taken, the ring's write position. A look never takes,
// sets, creates or writes anything of the library's, so a tool that looks
// cannot hold up, free or disturb a holder.
#pragma once

#include "common/lock_record.h"
#include "lock/lock_rules.h"

#include <windows.h>

#include <map>
#include <string>

namespace quarncli {

// A process as a look found it.
struct ProcessSeen {
    DWORD id = 0;
    std::string name;        // its program's file name, or empty when it cannot be asked
    bool ended = false;      // it has ended (or no process has the id any more)
    bool thisProcess = false;
};

enum class LockState {
    kNoLock,      // no lock event: no process has the library loaded
    kFree,        // the event is set
    kNamed,       // held by a holder of this library, which names itself in the record
    kNamesNobody, // held, and nobody is named: an older library's holder, or a program that takes the event itself
    kReleasing,   // a holder of this library has let go and is about to set the event
    kHanded,      // handed to the ring owner's pump, which has not yet named itself
    kUnknown,     // the event's state cannot be asked
};

struct LockSight {
    DWORD tick = 0;  // GetTickCount at the look
    LockState state = LockState::kUnknown;
    bool record = false;  // this library's record is there (another layout, or none, is not read)
    ULONG generation = 0;
    ULONG ticket = 0;
    // The named (or releasing) holder, when the record's identity is its.
    bool holderKnown = false;
    ProcessSeen holder;
    DWORD holderThread = 0;
    bool holderThreadEnded = false;
    DWORD heldMs = 0;          // since the holder named itself
    bool holderIsPump = false; // the holder is the ring owner's pump thread
    quarn::MutexSeen mutex = quarn::MutexSeen::kUnknown;  // the generation's owner mutex
    // The ring.
    bool ring = false;
    LONG writePosition = 0;
    bool ownerKnown = false;   // a pump of this library has said that it owns the ring
    ProcessSeen owner;
    DWORD ownerThread = 0;
    bool published = false;    // the owner's pump has published at least once
    DWORD sincePublicationMs = 0;

    bool Held() const { return state == LockState::kNamed || state == LockState::kNamesNobody ||
                               state == LockState::kReleasing || state == LockState::kHanded; }
    // The named holder has ended holding the lock: its process or thread
    // is gone, or its owner mutex was abandoned.
    bool HolderEnded() const
    {
        return state == LockState::kNamed && (mutex == quarn::MutexSeen::kAbandoned ||
                                              (holderKnown && (holder.ended || holderThreadEnded)));
    }
};

class LockLook {
public:
    LockLook();
    ~LockLook();
    LockLook(const LockLook&) = delete;
    LockLook& operator=(const LockLook&) = delete;

    // Looks once; objects that were not there at the last look are opened
    // again (a library loaded since).
    LockSight Look();
    // A process as it is now.
    ProcessSeen Process(DWORD id);

private:
    void Open();
    HANDLE OwnerMutex(ULONG generation);

    HANDLE event_ = nullptr;
    HANDLE recordMapping_ = nullptr;
    const volatile quarn::LockRecord* record_ = nullptr;
    HANDLE ringMapping_ = nullptr;
    const volatile BYTE* ring_ = nullptr;
    ULONG mutexGeneration_ = 0;
    HANDLE mutex_ = nullptr;
    std::map<DWORD, std::string> names_;  // program names by process id, asked once
};

// In words, for a line on stderr or a status strip:
//   "free"
//   "held by pid 1234 (host.exe), thread 99, this library, for 1.20 s"
//   "held by a holder that names nobody (an older library, or a program that takes the lock's event itself)"
std::string DescribeLock(const LockSight& sight);
// "the ring's owner is pid 1234 (host.exe), its last publication 4 ms ago"
std::string DescribeRing(const LockSight& sight);
// The process in words: "pid 1234 (host.exe, this process, ended)".
std::string DescribeProcess(const ProcessSeen& process);
// {"lock":{...},"ring":{...}} with every field of the sight.
std::string LockSightJson(const LockSight& sight);
// Seconds with two decimals: "1.20 s".
std::string Seconds(DWORD ms);

}  // namespace quarncli
