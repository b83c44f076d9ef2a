// The receive pump in one process: what reaches the shared ring, the drains'
// requests as the device sees them, the ring's end, and failing requests.
#include "sim/pattern.h"
#include "tests/support/cases.h"
#include "tests/support/import_patch.h"
#include "tests/support/patching.h"
#include "tests/support/quarn_fixture.h"
#include "tests/support/ring_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarntest::ImportPatch;
using quarntest::NowMs;
using quarntest::RingReader;
using Bytes = std::vector<std::uint8_t>;

Bytes Counting(std::size_t count, unsigned seed = 1)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 251);
    return bytes;
}

class PumpTest : public quarntest::QuarnTest {
protected:
    bool KeepPump() const override { return true; }
    void SetUp() override
    {
        QuarnTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!ring_)
            ring_ = RingReader::Open();
        ASSERT_TRUE(ring_) << "the library made no ring section";
    }
    void TearDown() override
    {
        QuarnTest::TearDown();
        ring_ = RingReader();
    }

    RingReader ring_;
};

// A pump that starts at a position of the test's choosing: the test keeps
// the section open with that position before the library comes, as a reader
// that outlived the last writer would.
class PumpAtPosition : public PumpTest {
protected:
    void SetUp() override {}  // each test loads the library itself, with LoadAt
    void LoadAt(long position)
    {
        ring_ = RingReader::Create();
        ASSERT_TRUE(ring_);
        ring_.SetPosition(position);
        PumpTest::SetUp();
    }
};

TEST_F(PumpTest, FreshSectionIsZerosWithPositionZero)
{
    Sleep(100);  // the pump runs, with nothing received
    const Bytes section = ring_.Snapshot();
    EXPECT_EQ(section, Bytes(quarn::RingSectionSize, 0));
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_TRUE(VirtualQuery(ring_.Data(), &region, sizeof(region)));
    EXPECT_GE(region.RegionSize, quarn::RingSectionSize);
}

TEST_F(PumpTest, FedBytesAppearInOrderAndThePositionIsPublished)
{
    const Bytes fed = Counting(5000);
    ASSERT_TRUE(Sim().Feed(fed));
    ASSERT_TRUE(ring_.WaitForPosition(5000, 5000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(0, 5000), fed);
    EXPECT_EQ(Stats().waiting, 0u);
    EXPECT_EQ(Stats().dropped, 0u);
}

TEST_F(PumpTest, IdleDrainAsksOnceATickAndRepublishesThePosition)
{
    Sleep(100);  // the pump has taken the ring over, at position 0
    ring_.SetPosition(777);  // a value the pump did not write
    Sleep(200);
    EXPECT_EQ(ring_.Position(), 0) << "the unchanged position is published again on every drain";
    const auto requests = SerialRequests();
    ASSERT_GE(requests.size(), 5u) << "the pump drains every 10 ms";
    for (const auto& r : requests) {
        EXPECT_EQ(r.output_length, 255u) << "a drain at offset 0 asks for all the room it may";
        EXPECT_EQ(r.answered, 1u);
    }
}

TEST_F(PumpAtPosition, InvalidSharedPositionRestartsAtZero)
{
    LoadAt(200000);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes fed = Counting(10);
    ASSERT_TRUE(Sim().Feed(fed));
    ASSERT_TRUE(ring_.WaitForPosition(10, 5000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(0, 10), fed);
}

// ---- The drains' requests ----------------------------------------------------

struct DrainCase {
    const char* name;
    long start;            // the position the pump continues at
    std::size_t fed;       // bytes waiting at the device
    std::vector<unsigned long> rooms;     // the rooms of the first drain with data, in order
    std::vector<unsigned long> answered;  // and the reply bytes each got
};


QUARN_CASE_PRINTS_ITS_NAME(DrainCase)

class DrainRequests : public PumpAtPosition, public testing::WithParamInterface<DrainCase> {};

TEST_P(DrainRequests, AskForWhatIsStillWantedPlusTheHeader)
{
    const DrainCase& c = GetParam();
    SCOPED_TRACE(c.name);
    LoadAt(c.start);
    ASSERT_FALSE(HasFatalFailure());
    Sleep(50);
    ASSERT_TRUE(Sim().Reset());

    const Bytes fed = Counting(c.fed, 7);
    ASSERT_TRUE(Sim().Feed(fed));
    const long end = static_cast<long>((c.start + c.fed) % quarn::RingSize);
    ASSERT_TRUE(ring_.WaitForPosition(end, 5000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(c.start, end), fed);

    // The requests up to the one that found the device empty (at a later
    // tick, when the drain that brought the bytes did not fill its room).
    std::vector<SIM_REQUEST_RECORD> requests;
    std::size_t first = 0;
    ASSERT_TRUE(quarntest::WaitUntil(
        [&] {
            requests = SerialRequests();
            for (first = 0; first < requests.size() && requests[first].answered <= 1;)
                ++first;
            return requests.size() >= first + c.rooms.size();
        },
        3000))
        << "" << requests.size() << " requests";
    for (std::size_t i = 0; i < c.rooms.size(); ++i) {
        EXPECT_EQ(requests[first + i].output_length, c.rooms[i]) << "request " << i;
        EXPECT_EQ(requests[first + i].answered, c.answered[i]) << "request " << i;
    }
}

const DrainCase kDrainCases[] = {
    // 100 wanted, 10 waiting: 101 asked, 11 back (the drain ends); at the
    // next tick 91 asked, the header alone.
    {"ten_of_a_hundred_wanted", quarn::RingSize - 100, 10, {101, 91}, {11, 1}},
    // 3 wanted, 100 waiting: 4 asked and no second request before the ring's
    // end; then at once from offset 0, for all the room there is.
    {"three_wanted_of_a_hundred", quarn::RingSize - 3, 100, {4, 255, 255}, {4, 98, 1}},
    // 600 wanted and more waiting: 255, 255, 93, never more than 255.
    {"six_hundred_wanted", quarn::RingSize - 600, 2000, {255, 255, 93, 255}, {255, 255, 93, 255}},
};

INSTANTIATE_TEST_SUITE_P(Pump, DrainRequests, testing::ValuesIn(kDrainCases),
                         quarntest::CaseName());

// ---- What the pump thread asks of the platform ---------------------------------

// Calls through quarn.dll's imports from any thread but the test's: the pump's.
struct PumpCall {
    enum Kind { kOpen, kRequest, kTickWait, kLockTaken, kOther } kind;
    DWORD room = 0;
    DWORD answered = 0;
    ULONGLONG at = 0;
};

std::mutex gCallsMutex;
std::vector<PumpCall> gCalls;
// Shared with the pump thread, which calls the fakes.
std::atomic<DWORD> gTestThread{0};
std::atomic<bool> gFailSecondRequest{false};  // fail the request that follows one that brought data
std::atomic<bool> gLastBroughtData{false};
std::atomic<int> gFailed{0};
// A count to report in place of the real one for replies that bring data.
std::atomic<DWORD> gOverReport{0};
// How long each of the pump's requests takes on top of the device's time.
std::atomic<DWORD> gSlowRequestMs{0};

ImportPatch* gDeviceIoControl = nullptr;
ImportPatch* gCreateFile = nullptr;
ImportPatch* gWaitMultiple = nullptr;

void Record(PumpCall call)
{
    call.at = NowMs();
    std::lock_guard<std::mutex> hold(gCallsMutex);
    gCalls.push_back(call);
}

BOOL WINAPI PumpDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED overlapped)
{
    const auto original = gDeviceIoControl->Original<decltype(DeviceIoControl)>();
    if (GetCurrentThreadId() == gTestThread)
        return original(device, code, in, inSize, out, outSize, returned, overlapped);
    if (gFailSecondRequest && gLastBroughtData && gFailed == 0) {
        // Fails without writing the count, as a driver may: the exchange then
        // makes no second attempt, and the device keeps its bytes.
        gFailed++;
        Record({PumpCall::kRequest, outSize, 0});
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (gSlowRequestMs != 0)
        Sleep(gSlowRequestMs);
    const BOOL result = original(device, code, in, inSize, out, outSize, returned, overlapped);
    gLastBroughtData = result && *returned > 1;
    if (gLastBroughtData && gOverReport != 0)
        *returned = gOverReport;
    Record({PumpCall::kRequest, outSize, result ? *returned : 0});
    return result;
}

HANDLE WINAPI PumpCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (GetCurrentThreadId() != gTestThread)
        Record({PumpCall::kOpen});
    return gCreateFile->Original<decltype(CreateFileA)>()(path, access, share, security, disposition, flags,
                                                          templateFile);
}

// The pump's waits are told apart by what they wait for: a wait for its
// tick has the pump's waitable timer among its handles; a wait for the
// lock has the lock's event first, and one that ends with it begins a
// drain. (Its wait to own the ring waits for a mutex, and counts as
// neither.)
bool WaitsForATick(DWORD count, const HANDLE* handles)
{
    return std::any_of(handles, handles + count, [](HANDLE h) { return quarntest::ObjectTypeName(h) == L"Timer"; });
}

DWORD WINAPI PumpWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeout)
{
    const DWORD result = gWaitMultiple->Original<decltype(WaitForMultipleObjects)>()(count, handles, all, timeout);
    if (GetCurrentThreadId() == gTestThread)
        return result;
    if (WaitsForATick(count, handles))
        Record({PumpCall::kTickWait});
    else if (result == WAIT_OBJECT_0 && quarntest::IsNamedObject(handles[0], quarn::kAccessLockName))
        Record({PumpCall::kLockTaken});
    return result;
}

int WINAPI NoBox(HWND, LPCSTR, LPCSTR, UINT)
{
    ADD_FAILURE() << "the pump showed an error box";
    return IDOK;
}

class PumpCallsTest : public PumpAtPosition {
protected:
    void Watch()
    {
        gTestThread = GetCurrentThreadId();
        gFailSecondRequest = false;
        gLastBroughtData = false;
        gFailed = 0;
        gOverReport = 0;
        gSlowRequestMs = 0;
        {
            std::lock_guard<std::mutex> hold(gCallsMutex);
            gCalls.clear();
        }
        HMODULE dll = Library().Module();
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "DeviceIoControl", &PumpDeviceIoControl, &gDeviceIoControl));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "CreateFileA", &PumpCreateFileA, &gCreateFile));
        patches_.push_back(
            quarntest::PatchImport(dll, "kernel32.dll", "WaitForMultipleObjects", &PumpWaitForMultipleObjects, &gWaitMultiple));
        patches_.push_back(quarntest::PatchImport(dll, "user32.dll", "MessageBoxA", &NoBox));
    }
    std::vector<PumpCall> Calls()
    {
        std::lock_guard<std::mutex> hold(gCallsMutex);
        return gCalls;
    }
    void TearDown() override
    {
        // The pump must not run into a fake that is being taken away.
        quarntest::RetrieveQuit();
        patches_.clear();
        PumpAtPosition::TearDown();
    }

    std::vector<std::unique_ptr<ImportPatch>> patches_;
};

TEST_F(PumpCallsTest, RingEndPublishesZeroAndTheNextDrainFollowsAtOnce)
{
    LoadAt(99990);
    ASSERT_FALSE(HasFatalFailure());
    Watch();

    const Bytes fed = Counting(30, 3);
    ASSERT_TRUE(Sim().Feed(fed));
    ASSERT_TRUE(ring_.WaitForPosition(19, 5000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(99990, 19), fed) << "the bytes run on across the ring's end";

    const auto calls = Calls();
    std::size_t end = 0;
    while (end < calls.size() && !(calls[end].kind == PumpCall::kRequest && calls[end].room == 12))
        ++end;
    ASSERT_LT(end, calls.size()) << "no drain asked for the 11 bytes up to the ring's end";
    EXPECT_EQ(calls[end].answered, 12u);
    std::size_t next = end + 1;  // past the next drain's take of the lock and its open
    while (next < calls.size() && (calls[next].kind == PumpCall::kOpen || calls[next].kind == PumpCall::kLockTaken))
        ++next;
    ASSERT_LT(next, calls.size());
    EXPECT_EQ(calls[next].kind, PumpCall::kRequest) << "the pump waited for a tick at the ring's end";
    EXPECT_EQ(calls[next].room, 255u);
    EXPECT_EQ(calls[next].answered, 20u);
}

TEST_F(PumpCallsTest, RequestFailingMidDrainStillPublishesWhatItBrought)
{
    LoadAt(0);
    ASSERT_FALSE(HasFatalFailure());
    Watch();
    gFailSecondRequest = true;

    const Bytes fed = Counting(600, 5);
    ASSERT_TRUE(Sim().Feed(fed));
    ASSERT_TRUE(ring_.WaitForPosition(254, 1500)) << "position " << ring_.Position()
                                                  << ": the first reply's bytes were not published";
    EXPECT_EQ(ring_.Between(0, 254), Bytes(fed.begin(), fed.begin() + 254));
    std::uint8_t value;
    const ULONGLONG start = NowMs();
    EXPECT_EQ(Dll().DoEEPROMRead(1, &value), 0) << "the failed drain kept the lock";
    EXPECT_LT(NowMs() - start, 1000u);

    // After the pause the rest follows; nothing was lost.
    ASSERT_TRUE(ring_.WaitForPosition(600, 6000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(0, 600), fed);
    EXPECT_EQ(gFailed, 1);
}

// A driver that reports more reply bytes than it was offered room for: only
// what the room can hold is believed, and nothing from beyond the reply
// (the pump's own stack) reaches the ring that every process can map.
TEST_F(PumpCallsTest, OverReportedReplyCountIsClampedToTheRoomOffered)
{
    LoadAt(0);
    ASSERT_FALSE(HasFatalFailure());
    Watch();
    for (const DWORD reported : {256ul, 400ul, 200000ul}) {
        const long start = ring_.Position();
        gOverReport = reported;
        const Bytes fed = Counting(10, static_cast<unsigned>(reported));
        ASSERT_TRUE(Sim().Feed(fed));
        // The reply held the header and 10 bytes in a room of 255: 254 bytes
        // are taken, the 10 fed and 244 from the rest of the reply buffer,
        // never more.
        ASSERT_TRUE(ring_.WaitForPosition(start + 254, 3000))
            << "reported " << reported << ": position " << ring_.Position() << " from " << start;
        Bytes expected = fed;
        expected.resize(254, 0);  // the rest of the reply buffer, which the driver did not write
        EXPECT_EQ(ring_.Between(start, start + 254), expected) << "reported " << reported;
        gOverReport = 0;
        Sleep(100);
        EXPECT_EQ(ring_.Position(), start + 254) << "reported " << reported;
    }
}

// The requests of each drain, in order: the calls between two takes of the lock.
std::vector<std::vector<PumpCall>> Drains(const std::vector<PumpCall>& calls)
{
    std::vector<std::vector<PumpCall>> drains;
    for (const auto& call : calls) {
        if (call.kind == PumpCall::kLockTaken)
            drains.emplace_back();
        else if (call.kind == PumpCall::kRequest && !drains.empty())
            drains.back().push_back(call);
    }
    return drains;
}

std::vector<DWORD> Answered(const std::vector<PumpCall>& requests)
{
    std::vector<DWORD> answered;
    for (const auto& request : requests)
        answered.push_back(request.answered);
    return answered;
}

// The device answers with all it holds, up to the room offered: a reply that
// does not fill its room ends the drain at once (the next tick asks again),
// and a full one is followed by another request; so is a reply after the
// drain's first that is more than half full (the stream fills a reply about
// as fast as a request runs), where the next is the header alone here.
TEST_F(PumpCallsTest, AReplyThatDoesNotFillItsRoomEndsTheDrain)
{
    LoadAt(0);
    ASSERT_FALSE(HasFatalFailure());
    Watch();
    struct Case {
        const char* name;
        std::size_t fed;
        std::vector<DWORD> answered;  // the replies of the drain that brings the bytes
    };
    const Case cases[] = {
        {"ten_bytes", 10, {11}},
        {"one_full_reply", 254, {255, 1}},
        {"a_full_reply_and_a_short_one", 300, {255, 47}},
        {"a_first_reply_more_than_half_full", 200, {201}},
        {"a_full_reply_and_one_more_than_half_full", 454, {255, 201, 1}},
        {"a_full_reply_and_one_just_half_full", 254 + 127, {255, 128}},
    };
    long position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> hold(gCallsMutex);
            gCalls.clear();
        }
        const Bytes fed = Counting(c.fed, static_cast<unsigned>(c.fed));
        ASSERT_TRUE(Sim().Feed(fed));
        const long end = position + static_cast<long>(c.fed);
        ASSERT_TRUE(ring_.WaitForPosition(end, 5000)) << "position " << ring_.Position();
        EXPECT_EQ(ring_.Between(position, end), fed);
        position = end;
        // Until a later drain has asked again and found nothing.
        const auto asked = [&] {
            const auto drains = Drains(Calls());
            for (std::size_t i = 0; i < drains.size(); ++i)
                if (!drains[i].empty() && drains[i][0].answered > 1)
                    return i + 1 < drains.size() && !drains.back().empty() ? std::optional(drains[i]) : std::nullopt;
            return std::optional<std::vector<PumpCall>>();
        };
        std::optional<std::vector<PumpCall>> drain;
        ASSERT_TRUE(quarntest::WaitUntil([&] { return (drain = asked()).has_value(); }, 3000))
            << "no drain brought the bytes";
        EXPECT_EQ(Answered(*drain), c.answered);
    }
}

// A backlog at the device (every reply fills the room offered) is carried
// away in slices: after kDrainSlice ms of full replies the drain lets go of
// the lock and takes it again behind the callers that wait, so that their
// requests reach the device in between; readers see the position move as it
// goes.
TEST_F(PumpCallsTest, ABacklogIsCarriedInSlicesThatLetCallersIn)
{
    LoadAt(0);
    ASSERT_FALSE(HasFatalFailure());
    Watch();
    gSlowRequestMs = 2;  // each request takes at least this long: a slice holds at most three
    std::vector<long> positions;
    std::atomic<bool> following{true};
    std::thread follower([&] {
        long last = -1;
        while (following) {
            const long now = ring_.Position();
            if (now != last)
                positions.push_back(last = now);
            Sleep(1);
        }
    });
    const Bytes fed = Counting(10000, 11);
    ASSERT_TRUE(Sim().Feed(fed));
    int calls = 0;
    while (ring_.Position() < 5000 && calls < 1000) {
        std::uint8_t value;
        EXPECT_EQ(Dll().DoEEPROMRead(1, &value), 0);
        ++calls;
    }
    const bool arrived = ring_.WaitForPosition(10000, 10000);
    following = false;
    follower.join();
    ASSERT_TRUE(arrived) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(0, 10000), fed);
    EXPECT_EQ(Stats().dropped, 0u);

    std::vector<std::vector<PumpCall>> withData;
    for (auto& drain : Drains(Calls()))
        if (!drain.empty() && drain[0].answered > 1)
            withData.push_back(drain);
    ASSERT_GE(withData.size(), 10u) << "the backlog of about 40 full replies was not carried in slices";
    for (std::size_t i = 0; i < withData.size(); ++i) {
        SCOPED_TRACE("drain " + std::to_string(i));
        EXPECT_LE(withData[i].size(), 3u) << "a slice held the lock past its length";
        if (i + 1 < withData.size())
            EXPECT_EQ(withData[i].back().answered, 255u) << "a drain left the backlog before its slice was over";
    }

    // Between the backlog's first and last serial request, the test's calls
    // reached the device.
    const auto history = Sim().History();
    ASSERT_TRUE(history);
    unsigned long firstData = 0, lastData = 0;
    for (unsigned long i = 0; i < history->count; ++i) {
        const auto& record = history->records[i];
        if (record.packet[0] == SIM_FUNC_RS232_READ && record.answered == 255) {
            firstData = firstData != 0 ? firstData : record.sequence;
            lastData = record.sequence;
        }
    }
    int between = 0;
    for (unsigned long i = 0; i < history->count; ++i) {
        const auto& record = history->records[i];
        between += record.packet[0] == SIM_FUNC_EEPROM_READ && record.sequence > firstData &&
                   record.sequence < lastData;
    }
    EXPECT_GE(between, 5) << "callers did not get the lock between the backlog's slices";
    long seen = 0;
    for (const long position : positions)
        seen += position > 0 && position < 10000;
    EXPECT_GE(seen, 3) << "readers saw no position while the backlog was carried";
}

// A stream at a trickle (a byte or two for every request) costs one request
// a tick, as an idle device does: no drain runs on until its time runs out.
TEST_F(PumpTest, AStreamAtATrickleCostsAboutOneRequestATick)
{
    for (const unsigned long rate : {5000ul, 11520ul}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        const long from = ring_.Position();
        ASSERT_TRUE(Sim().Stream(rate, 3));
        Sleep(500);  // let the stream settle
        const SIM_STATS before = Stats();
        const ULONGLONG start = NowMs();
        while (NowMs() - start < 2000)
            Sleep(50);
        const SIM_STATS after = Stats();
        const double seconds = (NowMs() - start) / 1000.0;
        const double perSecond = (after.requests[SIM_FUNC_RS232_READ] - before.requests[SIM_FUNC_RS232_READ]) / seconds;
        EXPECT_LE(perSecond, 120.0) << "serial requests a second";
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().stream_rate == 0; }, 5000));
        ASSERT_TRUE(quarntest::WaitUntil(
            [&] { return Stats().waiting == 0 &&
                       ring_.Position() == (from + static_cast<long>(Stats().stream_position)) % quarn::RingSize; },
            2000));
        // The whole stream (under a ring's length) lies in the ring after from.
        const SIM_STATS stats = Stats();
        EXPECT_EQ(stats.dropped, 0u);
        const Bytes got = ring_.Between(from, (from + static_cast<long>(stats.stream_position)) % quarn::RingSize);
        ASSERT_EQ(got.size(), stats.stream_position);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], SimPatternByte(static_cast<unsigned long>(i))) << "byte " << i;
        ASSERT_TRUE(Sim().Reset());
    }
}

TEST_F(PumpCallsTest, UnpluggedDeviceIsRetriedAboutEveryTwoSecondsThenPumpingGoesOn)
{
    LoadAt(0);
    ASSERT_FALSE(HasFatalFailure());
    Watch();
    ASSERT_TRUE(Sim().SetPlugged(false));
    {
        std::lock_guard<std::mutex> hold(gCallsMutex);
        gCalls.clear();
    }
    Sleep(5500);

    std::vector<ULONGLONG> opens;
    for (const auto& call : Calls())
        if (call.kind == PumpCall::kOpen)
            opens.push_back(call.at);
    ASSERT_GE(opens.size(), 2u);
    ASSERT_LE(opens.size(), 4u) << "the pump did not pause after a failed drain";
    for (std::size_t i = 1; i < opens.size(); ++i) {
        EXPECT_GE(opens[i] - opens[i - 1], 1800u);
        EXPECT_LE(opens[i] - opens[i - 1], 3000u);
    }

    ASSERT_TRUE(Sim().SetPlugged(true));
    const Bytes fed = Counting(100, 9);
    ASSERT_TRUE(Sim().Feed(fed));
    ASSERT_TRUE(ring_.WaitForPosition(100, 5000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(0, 100), fed);
}

// The exports and the pump share the device: neither starves the other.
TEST_F(PumpTest, ExportsWorkWhileAStreamIsPumped)
{
    ASSERT_TRUE(Sim().Stream(20000, 2));
    ASSERT_TRUE(Sim().EepromSet(3, 0x33));
    quarntest::RingCollector follower(ring_);
    for (int i = 0; i < 100; ++i) {
        std::uint8_t value = 0;
        ASSERT_EQ(Dll().DoEEPROMRead2(3, &value), 0x33) << "call " << i;
    }
    Sleep(2500);
    const Bytes got = follower.Finish();
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.dropped, 0u);
    ASSERT_EQ(got.size(), stats.stream_position);
    Bytes expected(got.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = SimPatternByte(static_cast<unsigned long>(i));
    EXPECT_EQ(got, expected);
}

}  // namespace
