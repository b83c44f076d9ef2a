// The device's drops and their causes: each stretch of a cause (an unplug,
// a time without any pump, a pump's pause after a failed drain, an older
// library's hold, a delay fault) is an episode with its own bound; every
// dropped byte goes to exactly one episode or is lost, and an episode's
// drops beyond its bound are lost too.
#include "tests/soak/soak_run.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

// The stream's bytes in ms milliseconds.
long long StreamBytesIn(LONGLONG ms)
{
    return static_cast<long long>(gRun.options.rate) * std::max<LONGLONG>(0, ms) / 1000;
}

namespace {

// The most bytes of the stream that arrive in so many counter ticks: the
// device counts whole bytes due since the stream began, so a stretch may
// see one more than its share.
long long StreamBytesInTicks(LONGLONG ticks)
{
    const long long frequency = gRun.shared->frequency;
    return (static_cast<long long>(gRun.options.rate) * std::max<LONGLONG>(0, ticks) + frequency - 1) / frequency + 1;
}

LONG AddEpisode(const DropEpisode& episode)
{
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    gRun.dropEpisodes.push_back(episode);
    return static_cast<LONG>(gRun.dropEpisodes.size() - 1);
}

// The most the episode may drop, as it stands at `now` when still open.
long long BoundOf(const DropEpisode& e, LONGLONG now)
{
    if (!e.byLength)
        return e.fixedBound;
    const LONGLONG end = e.end == kOpenEnd ? now : e.end;
    return std::max(0LL, StreamBytesInTicks(end - e.start + MsToTicks(e.extraMs)) - e.roomAtStart);
}

bool Overlaps(const DropEpisode& e, LONGLONG from, LONGLONG to)
{
    return e.start <= to && (e.end == kOpenEnd || e.end + MsToTicks(e.tailMs) >= from);
}

}  // namespace

LONG OpenDropEpisode(DropCause cause, LONGLONG start, long long fixedBound, LONGLONG tailMs)
{
    return AddEpisode({cause, start, kOpenEnd, tailMs, fixedBound, false, 0, 0, 0});
}

LONG OpenDropEpisodeByLength(DropCause cause, LONGLONG start, long long roomAtStart, LONGLONG extraMs,
                             LONGLONG tailMs)
{
    return AddEpisode({cause, start, kOpenEnd, tailMs, 0, true, extraMs, roomAtStart, 0});
}

void CloseDropEpisode(LONG index, LONGLONG end)
{
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    if (index >= 0 && index < static_cast<LONG>(gRun.dropEpisodes.size()) && gRun.dropEpisodes[index].end == kOpenEnd)
        gRun.dropEpisodes[index].end = end;
}

void SetDropEpisodeBound(LONG index, long long fixedBound)
{
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    if (index >= 0 && index < static_cast<LONG>(gRun.dropEpisodes.size())) {
        gRun.dropEpisodes[index].fixedBound = fixedBound;
        gRun.dropEpisodes[index].byLength = false;
    }
}

// The device keeps one fault setting: a delay fault is armed until its
// requests have begun (or the fault was cleared or replaced), then pending
// until no delayed request is left; its episode ends there.
void ArmDelayEpisode(LONG index)
{
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    gRun.delayArmedAt = Now();
    gRun.delayEpisodes.push_back(index);
}

void FollowDelayEpisodes(const SIM_STATS& stats, LONGLONG statsAt)
{
    if (stats.delayed_pending != 0)
        return;
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    auto& delays = gRun.delayEpisodes;
    if (delays.empty())
        return;
    // Counts asked for before the latest arming cannot show its fault.
    const bool latestStillArmed = statsAt <= gRun.delayArmedAt ||
                                  (stats.fault_mode == SIM_FAULT_DELAY && stats.faults_left != 0);
    const std::size_t ended = latestStillArmed ? delays.size() - 1 : delays.size();
    for (std::size_t i = 0; i < ended; ++i)
        if (DropEpisode& e = gRun.dropEpisodes[delays[i]]; e.end == kOpenEnd)
            e.end = statsAt;
    delays.erase(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(ended));
}

namespace {

// Gives bytes to the stretches of one cause over (from, to], as far as
// their bounds leave room: when they follow one another closely (delays one
// after the other, each behind the lock that the one before held), each
// takes what its bound has left, the earliest first. Returns what none
// took.
unsigned long FillCause(DropCause cause, unsigned long bytes, LONGLONG from, LONGLONG to)
{
    for (DropEpisode& e : gRun.dropEpisodes) {
        if (bytes == 0)
            break;
        if (e.cause != cause || !Overlaps(e, from, to))
            continue;
        const unsigned long taken =
            static_cast<unsigned long>(std::clamp<long long>(BoundOf(e, to) - e.dropped, 0, bytes));
        e.dropped += taken;
        bytes -= taken;
    }
    return bytes;
}

// The latest stretch of one of the causes from `first` to `last` over
// (from, to], the first cause first.
DropEpisode* LatestOf(int first, int last, LONGLONG from, LONGLONG to)
{
    for (int cause = first; cause <= last; ++cause) {
        DropEpisode* latest = nullptr;
        for (DropEpisode& e : gRun.dropEpisodes)
            if (e.cause == cause && Overlaps(e, from, to))
                latest = &e;
        if (latest != nullptr)
            return latest;
    }
    return nullptr;
}

}  // namespace

// Gives the drops that the device counted between two looks at it (from,
// to] to their stretches: those it counted while unplugged to the unplug,
// the others to the causes under way then, in DropCause's order, each as
// far as its bounds leave room; what none had room for goes over the bound
// of the first cause under way. Returns the bytes that fit no cause.
unsigned long AttributeDrops(unsigned long dropped, unsigned long droppedUnplugged, LONGLONG from, LONGLONG to)
{
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    // The device's own count needs an unplug of the run: another program
    // that unplugged the device explains nothing.
    unsigned long unplugged = std::min(droppedUnplugged, dropped);
    unsigned long left = dropped - unplugged;
    unplugged = FillCause(kDropUnplugged, unplugged, from, to);
    if (DropEpisode* e = unplugged > 0 ? LatestOf(kDropUnplugged, kDropUnplugged, from, to) : nullptr) {
        e->dropped += unplugged;
        unplugged = 0;
    }
    for (int cause = kDropNoPump; cause < kDropCauses; ++cause)
        left = FillCause(static_cast<DropCause>(cause), left, from, to);
    if (DropEpisode* e = left > 0 ? LatestOf(kDropNoPump, kDropCauses - 1, from, to) : nullptr) {
        e->dropped += left;
        left = 0;
    }
    return left + unplugged;
}

std::vector<DropCauseTotals> DropTotals()
{
    const LONGLONG now = Now();
    std::vector<DropCauseTotals> totals(kDropCauses);
    std::lock_guard<std::mutex> hold(gRun.dropsMutex);
    for (const DropEpisode& e : gRun.dropEpisodes) {
        DropCauseTotals& t = totals[e.cause];
        const long long bound = BoundOf(e, now);
        t.dropped += e.dropped;
        t.bound += bound;
        t.episodes++;
        if (e.dropped > bound) {
            t.over += e.dropped - bound;
            t.episodesOver++;
        }
        if (bound > 0)
            t.mostSharePercent = std::max<int>(t.mostSharePercent, static_cast<int>(std::min(e.dropped * 100 / bound, 1000000LL)));
    }
    return totals;
}

// Each episode that dropped more than its bound, as a fault with its moment.
void NoteDropsOverBounds()
{
    const LONGLONG now = Now();
    std::vector<std::pair<std::string, LONGLONG>> notes;
    {
        std::lock_guard<std::mutex> hold(gRun.dropsMutex);
        for (const DropEpisode& e : gRun.dropEpisodes)
            if (const long long bound = BoundOf(e, now); e.dropped > bound) {
                char what[240];
                std::snprintf(what, sizeof(what),
                              "lost: the device dropped %lld bytes in one stretch of `dropped_%s_bytes` (%lld ms "
                              "long), over its bound of %lld; from",
                              e.dropped, kDropCauseNames[e.cause], TicksToMs((e.end == kOpenEnd ? now : e.end) - e.start),
                              bound);
                notes.emplace_back(what, e.start);
            }
    }
    for (const auto& [what, at] : notes)
        NoteFault(what, at);
}

}  // namespace soak
