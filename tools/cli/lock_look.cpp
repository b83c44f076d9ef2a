#include "tools/cli/lock_look.h"

#include "common/constants.h"
#include "lock/mutant_state.h"
#include "tools/cli/event_state.h"

#include <cstdio>

namespace quarncli {
namespace {

bool Ended(HANDLE object)
{
    return WaitForSingleObject(object, 0) == WAIT_OBJECT_0;
}

// The holder's thread has ended, or no thread has its id any more. A
// thread that cannot be opened for another reason (another user's) is
// taken to run.
bool ThreadEnded(DWORD threadId)
{
    const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, threadId);
    if (thread == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = Ended(thread);
    CloseHandle(thread);
    return ended;
}

std::string BaseName(const char* path)
{
    std::string name(path);
    const std::size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

const char* MutexText(quarn::MutexSeen mutex)
{
    switch (mutex) {
    case quarn::MutexSeen::kFree: return "free";
    case quarn::MutexSeen::kOwned: return "owned";
    case quarn::MutexSeen::kOwnedByThisThread: return "owned by this thread";
    case quarn::MutexSeen::kAbandoned: return "abandoned";
    default: return "unknown";
    }
}

const char* StateText(LockState state)
{
    switch (state) {
    case LockState::kNoLock: return "no_lock";
    case LockState::kFree: return "free";
    case LockState::kNamed: return "held";
    case LockState::kNamesNobody: return "held_naming_nobody";
    case LockState::kReleasing: return "releasing";
    case LockState::kHanded: return "handed_to_pump";
    default: return "unknown";
    }
}

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

std::string ProcessJson(const ProcessSeen& process)
{
    return "{\"pid\":" + std::to_string(process.id) + ",\"process\":" + JsonText(process.name) +
           ",\"this_process\":" + (process.thisProcess ? "true" : "false") +
           ",\"ended\":" + (process.ended ? "true" : "false");
}

}  // namespace

LockLook::LockLook() { Open(); }

LockLook::~LockLook()
{
    if (mutex_ != nullptr)
        CloseHandle(mutex_);
    if (record_ != nullptr)
        UnmapViewOfFile(const_cast<quarn::LockRecord*>(record_));
    if (recordMapping_ != nullptr)
        CloseHandle(recordMapping_);
    if (ring_ != nullptr)
        UnmapViewOfFile(const_cast<BYTE*>(ring_));
    if (ringMapping_ != nullptr)
        CloseHandle(ringMapping_);
    if (event_ != nullptr)
        CloseHandle(event_);
}

void LockLook::Open()
{
    // Query rights only: nothing opened here can take or set the lock.
    if (event_ == nullptr)
        event_ = OpenEventA(kEventQueryState | SYNCHRONIZE, FALSE, quarn::kAccessLockName);
    if (record_ == nullptr) {
        recordMapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kLockRecordName);
        if (recordMapping_ != nullptr) {
            record_ = static_cast<const volatile quarn::LockRecord*>(
                MapViewOfFile(recordMapping_, FILE_MAP_READ, 0, 0, sizeof(quarn::LockRecord)));
            if (record_ == nullptr) {
                CloseHandle(recordMapping_);
                recordMapping_ = nullptr;
            }
        }
    }
    if (ring_ == nullptr) {
        ringMapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, QUARN_RING_SECTION_NAME);
        if (ringMapping_ != nullptr) {
            ring_ = static_cast<const volatile BYTE*>(
                MapViewOfFile(ringMapping_, FILE_MAP_READ, 0, 0, QUARN_RING_SECTION_SIZE));
            if (ring_ == nullptr) {
                CloseHandle(ringMapping_);
                ringMapping_ = nullptr;
            }
        }
    }
}

ProcessSeen LockLook::Process(DWORD id)
{
    ProcessSeen seen;
    seen.id = id;
    seen.thisProcess = id == GetCurrentProcessId();
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) {
        seen.ended = GetLastError() == ERROR_INVALID_PARAMETER;
        return seen;
    }
    seen.ended = Ended(process);
    auto name = names_.find(id);
    if (name == names_.end()) {
        char path[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        name = names_.emplace(id, QueryFullProcessImageNameA(process, 0, path, &size) ? BaseName(path) : "").first;
    }
    seen.name = name->second;
    CloseHandle(process);
    return seen;
}

HANDLE LockLook::OwnerMutex(ULONG generation)
{
    if (mutex_ != nullptr && mutexGeneration_ == generation)
        return mutex_;
    if (mutex_ != nullptr)
        CloseHandle(mutex_);
    // Opened, never created: a name that no library has made stays free.
    const std::string name = quarn::kLockOwnerMutexPrefix + std::to_string(generation);
    mutex_ = OpenMutexA(SYNCHRONIZE | MUTANT_QUERY_STATE, FALSE, name.c_str());
    mutexGeneration_ = generation;
    return mutex_;
}

LockSight LockLook::Look()
{
    Open();
    LockSight sight;
    sight.tick = GetTickCount();
    sight.record = record_ != nullptr && record_->Version == quarn::kLockRecordVersion;
    LONG64 word = 0;
    if (sight.record) {
        word = quarn::ReadLockWord(*record_);
        sight.generation = quarn::GenerationOf(word);
        sight.ticket = quarn::TicketOf(word);
    }
    // The mark says who holds the lock; the event says whether anyone does
    // where nobody is named.
    const quarn::LockMark mark = quarn::MarkOf(word);
    if (sight.record && mark == quarn::LockMark::kNamed)
        sight.state = LockState::kNamed;
    else if (sight.record && mark == quarn::LockMark::kReleasing)
        sight.state = LockState::kReleasing;
    else if (sight.record && mark == quarn::LockMark::kHanded)
        sight.state = LockState::kHanded;
    else if (event_ == nullptr)
        sight.state = LockState::kNoLock;
    else {
        const EventSeen event = QueryEventState(event_);
        sight.state = event == EventSeen::kSet      ? LockState::kFree
                      : event == EventSeen::kNotSet ? LockState::kNamesNobody
                                                    : LockState::kUnknown;
    }

    if (sight.record) {
        quarn::LockHolderIdentity holder;
        if (quarn::ReadLockHolder(*record_, word, holder)) {
            sight.holderKnown = true;
            sight.holder = Process(holder.ProcessId);
            sight.holderThread = holder.ThreadId;
            sight.holderThreadEnded = !sight.holder.ended && ThreadEnded(holder.ThreadId);
            sight.heldMs = sight.tick - holder.NamedAt;
        }
        if (sight.state == LockState::kNamed)
            sight.mutex = quarn::QueryMutant(OwnerMutex(sight.generation));
        const DWORD ownerProcess = static_cast<DWORD>(record_->RingOwnerProcessId);
        const DWORD ownerThread = static_cast<DWORD>(record_->RingOwnerThreadId);
        const DWORD publishedAt = static_cast<DWORD>(record_->RingPublishedAt);
        if (ownerProcess != 0) {
            sight.ownerKnown = true;
            sight.owner = Process(ownerProcess);
            sight.ownerThread = ownerThread;
        }
        sight.published = publishedAt != 0;
        sight.sincePublicationMs = sight.published ? sight.tick - publishedAt : 0;
        sight.holderIsPump = sight.holderKnown && sight.ownerKnown && holder.ProcessId == ownerProcess &&
                             holder.ThreadId == ownerThread;
    }
    if (ring_ != nullptr) {
        sight.ring = true;
        sight.writePosition = *reinterpret_cast<const volatile LONG*>(ring_ + QUARN_RING_WRITE_POS_OFFSET);
    }
    return sight;
}

std::string Seconds(DWORD ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%02lu s", ms / 1000, ms % 1000 / 10);
    return text;
}

std::string DescribeProcess(const ProcessSeen& process)
{
    std::string text = "pid " + std::to_string(process.id);
    std::string notes = process.name;
    if (process.thisProcess)
        notes += notes.empty() ? "this process" : ", this process";
    if (process.ended)
        notes += notes.empty() ? "ended" : ", ended";
    return notes.empty() ? text : text + " (" + notes + ")";
}

std::string DescribeLock(const LockSight& sight)
{
    switch (sight.state) {
    case LockState::kNoLock:
        return "not there (no process has quarn.dll loaded)";
    case LockState::kFree:
        return "free";
    case LockState::kUnknown:
        return "in a state that cannot be asked here";
    case LockState::kNamesNobody:
        return sight.record ? "held by a holder that names nobody (an older quarn.dll, or a program that takes "
                              "the lock's event itself)"
                            : "held (this quarn.dll's record of the holder is not there: an older quarn.dll)";
    case LockState::kHanded:
        return "handed to the ring owner's pump, which has not yet taken it";
    default:
        break;
    }
    if (!sight.holderKnown)
        return sight.state == LockState::kReleasing ? "being released by a holder of this quarn.dll"
                                                    : "held by a holder of this quarn.dll that is naming itself";
    std::string text = std::string(sight.state == LockState::kReleasing ? "being released by " : "held by ") +
                       DescribeProcess(sight.holder) + ", thread " + std::to_string(sight.holderThread);
    if (sight.holderThreadEnded)
        text += " (ended)";
    text += sight.holderIsPump ? ", the ring owner's receive pump" : ", this quarn.dll";
    text += ", for " + Seconds(sight.heldMs);
    if (sight.HolderEnded())
        text += sight.mutex == quarn::MutexSeen::kAbandoned ? "; it ended holding it (its owner mutex is abandoned)"
                                                            : "; it ended holding it";
    return text;
}

std::string DescribeRing(const LockSight& sight)
{
    if (!sight.ring)
        return "the ring is not there (no process has quarn.dll loaded)";
    if (!sight.ownerKnown)
        return "the ring has no owner (no pump of this quarn.dll drains it)";
    std::string text = "the ring's owner is " + DescribeProcess(sight.owner) + ", its pump thread " +
                       std::to_string(sight.ownerThread);
    text += sight.published ? ", its last publication " + Seconds(sight.sincePublicationMs) + " ago"
                            : ", which has not published yet";
    return text;
}

std::string LockSightJson(const LockSight& sight)
{
    std::string lock = "{\"state\":\"" + std::string(StateText(sight.state)) + "\",\"record\":" +
                       (sight.record ? "true" : "false");
    if (sight.record)
        lock += ",\"generation\":" + std::to_string(sight.generation) + ",\"ticket\":" + std::to_string(sight.ticket);
    if (sight.holderKnown && (sight.state == LockState::kNamed || sight.state == LockState::kReleasing))
        lock += ",\"holder\":" + ProcessJson(sight.holder) + ",\"thread\":" + std::to_string(sight.holderThread) +
                ",\"thread_ended\":" + (sight.holderThreadEnded ? "true" : "false") +
                ",\"library\":\"this\",\"ring_pump\":" + (sight.holderIsPump ? "true" : "false") +
                ",\"held_ms\":" + std::to_string(sight.heldMs) + ",\"owner_mutex\":\"" + MutexText(sight.mutex) +
                "\",\"holder_ended\":" + (sight.HolderEnded() ? "true" : "false") + "}";
    else if (sight.state == LockState::kNamesNobody)
        lock += ",\"holder\":{\"library\":\"older_or_none\"}";
    else
        lock += ",\"holder\":null";
    lock += ",\"text\":" + JsonText(DescribeLock(sight)) + "}";

    std::string ring = "{\"there\":" + std::string(sight.ring ? "true" : "false");
    if (sight.ring)
        ring += ",\"write_position\":" + std::to_string(sight.writePosition);
    if (sight.ownerKnown)
        ring += ",\"owner\":" + ProcessJson(sight.owner) + ",\"thread\":" + std::to_string(sight.ownerThread) + "}";
    else
        ring += ",\"owner\":null";
    ring += ",\"last_publication_ms\":" + (sight.published ? std::to_string(sight.sincePublicationMs) : "null");
    ring += ",\"text\":" + JsonText(DescribeRing(sight)) + "}";
    return "{\"lock\":" + lock + ",\"ring\":" + ring + "}";
}

}  // namespace quarncli
