// The simulated device, seen through its device path exactly as a host
// program sees a real one, and shaped through its control channel.
#include "sim/pattern.h"
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using quarntest::SimTest;
using Bytes = std::vector<std::uint8_t>;

// Larger than any room the tests pass, so a count the call left alone fails the check against room
// in Send and cannot pass for a real length.
constexpr DWORD kPoisonCount = 0xDEADBEEF;
constexpr std::uint8_t kPoisonByte = 0xA5;
constexpr long kStatusCancelled = static_cast<long>(0xC0000120);  // STATUS_CANCELLED

// Opened without FILE_FLAG_OVERLAPPED, so DeviceIoControl blocks its thread until the request is
// finished; the cancel tests rely on that. Both share modes are given, so several handles of the
// device can be open at once.
quarn::UniqueFile OpenDevice(const char* path = SIM_DEVICE_PATH_A)
{
    return quarn::UniqueFile(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
}

struct Reply {
    bool ok = false;
    DWORD error = 0;
    DWORD count = kPoisonCount;  // as DeviceIoControl left it
    Bytes bytes;                 // the first count bytes of the reply buffer, when count is plausible
    bool restUntouched = true;   // the buffer beyond count still holds the poison
};

// Tells the device it has room bytes but passes a buffer 16 bytes longer, so a reply that overruns
// lands in poison and is seen. With room 3 and a count of 2, bytes gets buffer[0..2) and the other
// 17 bytes must still hold the poison.
Reply Send(HANDLE device, const Bytes& packet, DWORD room, DWORD code = SIM_IOCTL_DEVICE_REQUEST)
{
    // The 16 extra bytes also give a request with room 0 a valid buffer address, so it is the
    // length alone that is refused.
    Bytes buffer(room + 16, kPoisonByte);
    Reply reply;
    reply.ok = DeviceIoControl(device, code, const_cast<std::uint8_t*>(packet.data()),
                               static_cast<DWORD>(packet.size()), buffer.data(), room, &reply.count, nullptr) != FALSE;
    // Read straight after the call, before anything else can replace it. After a success the last
    // error may be a leftover, so 0 is stored instead.
    reply.error = reply.ok ? 0 : GetLastError();
    // A count beyond room, the poison included, is taken as 0: no bytes are copied and the whole
    // buffer is checked for poison. The raw value stays in reply.count for the test to judge.
    const DWORD shown = reply.count <= room ? reply.count : 0;
    reply.bytes.assign(buffer.begin(), buffer.begin() + shown);
    for (std::size_t i = shown; i < buffer.size(); ++i)
        reply.restUntouched = reply.restUntouched && buffer[i] == kPoisonByte;
    return reply;
}

// Opens and closes a handle for this one request, so each call adds an open and a close to the
// device's counters. When the open fails, the reply carries the CreateFileA error and an unwritten
// count.
Reply Send(const Bytes& packet, DWORD room, DWORD code = SIM_IOCTL_DEVICE_REQUEST)
{
    quarn::UniqueFile device = OpenDevice();
    if (!device) {
        Reply failed;
        failed.error = GetLastError();
        return failed;
    }
    return Send(device.Get(), packet, room, code);
}

// Drops the header byte, which holds the number of data bytes. A reply of no bytes has no header
// either, and stepping past it would leave the vector's range.
Bytes Serial(const Reply& reply)
{
    return reply.bytes.empty() ? Bytes{} : Bytes(reply.bytes.begin() + 1, reply.bytes.end());
}

// The stream bytes at positions first to first + count - 1, computed with the pattern function of
// the simulator's own header, for comparison with what was read.
Bytes Pattern(std::size_t first, std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = SimPatternByte(static_cast<unsigned long>(first + i));
    return bytes;
}

// Drains the receive channel through the device path, 254 bytes a reply.
Bytes DrainSerial()
{
    // One handle serves the whole drain, so it adds a single open and close however many replies
    // it takes.
    quarn::UniqueFile device = OpenDevice();
    Bytes all;
    for (;;) {
        const Reply reply = Send(device.Get(), {SIM_FUNC_RS232_READ, 0, 0, 0, 0}, 255);
        // The header alone means that nothing waits. With 600 bytes queued the replies carry 254,
        // 254 and 92 bytes, and the fourth ends the loop. A failed request ends it too, so callers
        // must compare the result with the bytes they expect.
        if (!reply.ok || reply.bytes.size() <= 1)
            return all;
        const Bytes data = Serial(reply);
        all.insert(all.end(), data.begin(), data.end());
    }
}

const Bytes kReadPorts = {SIM_FUNC_IN_PORTS, 0, 0, 0, 0};
const Bytes kReadSerial = {SIM_FUNC_RS232_READ, 0, 0, 0, 0};

// ---- Replies to each function code ---------------------------------------

struct ReplyCase {
    const char* name;
    // Shapes the device before the request is sent; null when the case needs no preparation.
    std::function<void(quarnsim::SimControl&)> arrange;
    Bytes packet;
    DWORD room;
    Bytes expected;
};

QUARN_CASE_PRINTS_ITS_NAME(ReplyCase)

class DeviceReplies : public SimTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(DeviceReplies, AnswersAsItsProtocolSays)
{
    const ReplyCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // Calling an empty std::function throws, so cases with a null arrange must be skipped here.
    if (c.arrange)
        c.arrange(Sim());
    const Reply reply = Send(c.packet, c.room);
    ASSERT_TRUE(reply.ok) << "error " << reply.error;
    // Checked apart from the bytes: an implausible count leaves bytes empty, and only this line
    // then shows the number the device reported.
    EXPECT_EQ(reply.count, c.expected.size());
    EXPECT_EQ(reply.bytes, c.expected);
    EXPECT_TRUE(reply.restUntouched) << "bytes written beyond the reported count";
}

// Gives 1, 8, 15 and so on, modulo 256: index 36 is 253 and index 37 is 4. As 7 is odd, any 256
// neighbouring bytes differ from each other, so a lost, doubled or swapped byte shows in a
// comparison.
Bytes Counting(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// ASSERT macros need a function returning void. A failure here marks the test failed but returns
// from this helper only, so the caller still goes on to send its request.
void FeedCounting(quarnsim::SimControl& sim, std::size_t count)
{
    ASSERT_TRUE(sim.Feed(Counting(count)));
}

// Builds the serial reply expected for data: its length in one byte, then the bytes. Data must
// therefore be no longer than 255 bytes; the largest used here is 254.
Bytes WithHeader(const Bytes& data)
{
    Bytes reply{static_cast<std::uint8_t>(data.size())};
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

// Count must not exceed bytes.size(), as the end iterator is not checked.
Bytes Prefix(const Bytes& bytes, std::size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + count);
}

// Addresses go low byte first: 0x01, 0x02 is 0x201, or 513. A reply is cut to the room given, and
// for serial reads the header counts towards it: room 4 gives header 3 and three bytes, room 1
// gives header 0 and no data. A room of 400 still brings 254 data bytes, because a serial reply
// stops at 255 bytes in all.
const ReplyCase kReplyCases[] = {
    {"ports", [](auto& sim) { sim.SetPorts(0x12, 0x34, 0x56); }, kReadPorts, 3, {0x12, 0x34, 0x56}},
    {"ports_room_2", [](auto& sim) { sim.SetPorts(0x12, 0x34, 0x56); }, kReadPorts, 2, {0x12, 0x34}},
    {"ports_room_1", [](auto& sim) { sim.SetPorts(0x12, 0x34, 0x56); }, kReadPorts, 1, {0x12}},
    {"ports_large_room", [](auto& sim) { sim.SetPorts(1, 2, 3); }, kReadPorts, 255, {1, 2, 3}},
    {"eeprom_read_513", [](auto& sim) { sim.EepromSet(0x201, 0x5A); }, {SIM_FUNC_EEPROM_READ, 0x01, 0x02, 0, 0}, 1,
     {0x5A}},
    {"eeprom_read_last", [](auto& sim) { sim.EepromSet(SIM_EEPROM_SIZE - 1, 0x00); },
     {SIM_FUNC_EEPROM_READ, (SIM_EEPROM_SIZE - 1) & 0xFF, (SIM_EEPROM_SIZE - 1) >> 8, 0, 0}, 1, {0x00}},
    {"eeprom_write_echoes", nullptr, {SIM_FUNC_EEPROM_WRITE, 5, 0, 0x45, 0}, 1, {0x45}},
    {"serial_nothing_waiting", nullptr, kReadSerial, 101, {0}},
    {"serial_ten_bytes", [](auto& sim) { FeedCounting(sim, 10); }, kReadSerial, 101, WithHeader(Counting(10))},
    {"serial_room_4", [](auto& sim) { FeedCounting(sim, 100); }, kReadSerial, 4, WithHeader(Counting(3))},
    {"serial_room_1_header_only", [](auto& sim) { FeedCounting(sim, 100); }, kReadSerial, 1, {0}},
    {"serial_room_255", [](auto& sim) { FeedCounting(sim, 600); }, kReadSerial, 255, WithHeader(Counting(254))},
    {"serial_never_more_than_255", [](auto& sim) { FeedCounting(sim, 600); }, kReadSerial, 400,
     WithHeader(Counting(254))},
};

INSTANTIATE_TEST_SUITE_P(Codes, DeviceReplies, testing::ValuesIn(kReplyCases),
                         quarntest::CaseName());

TEST_F(SimTest, EepromWriteIsStoredAndReadBack)
{
    ASSERT_TRUE(Send({SIM_FUNC_EEPROM_WRITE, 0x23, 0x01, 0xAB, 0}, 1).ok);
    // The control channel looks at the stored byte apart from the device's own read request, so a
    // write and a read that were wrong in the same way would not hide each other.
    EXPECT_EQ(Sim().EepromGet(0x123), 0xAB);
    const Reply read = Send({SIM_FUNC_EEPROM_READ, 0x23, 0x01, 0, 0}, 1);
    EXPECT_EQ(read.bytes, Bytes{0xAB});
}

TEST_F(SimTest, SerialBytesLeaveInArrivalOrderAndOnlyOnce)
{
    const Bytes first = Counting(300);
    const Bytes second = {0xFE, 0xFD, 0xFC};
    ASSERT_TRUE(Sim().Feed(first));
    ASSERT_TRUE(Sim().Feed(second));

    const Reply partial = Send(kReadSerial, 11);  // header and ten bytes
    EXPECT_EQ(Serial(partial), Prefix(first, 10));
    // 303 bytes were fed and ten taken. The header is made for the reply and takes nothing from
    // the queue.
    EXPECT_EQ(Stats().waiting, 293u);

    // The 293 bytes left need two replies, of 254 and 39 bytes, so the order is also checked
    // across a reply boundary and across the two feeds.
    Bytes rest = DrainSerial();
    Bytes expected(first.begin() + 10, first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(Send(kReadSerial, 255).bytes, Bytes{0}) << "the header alone once nothing waits";
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.received, 303u);
    // Delivered counts data bytes only; the header bytes of the replies are not in it.
    EXPECT_EQ(stats.delivered, 303u);
    EXPECT_EQ(stats.waiting, 0u);
}

// ---- Refusals ----------------------------------------------------------

struct RefusalCase {
    const char* name;
    Bytes packet;
    DWORD room;
    // The control code handed to DeviceIoControl, as distinct from the function code in the
    // packet's first byte.
    DWORD code;
    DWORD error;
};

QUARN_CASE_PRINTS_ITS_NAME(RefusalCase)

class DeviceRefusals : public SimTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(DeviceRefusals, FailClearlyAndChangeNothing)
{
    const RefusalCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // Known state for the checks below. Address 5 is also the target of the write whose value is
    // too large, so a device that stored its low byte would be caught.
    ASSERT_TRUE(Sim().EepromSet(5, 0x11));
    ASSERT_TRUE(Sim().Feed(Bytes{1, 2, 3}));

    const Reply reply = Send(c.packet, c.room, c.code);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.count, kPoisonCount) << "an error must not report a count";
    EXPECT_TRUE(reply.restUntouched);

    // Nothing changed, and the device still answers.
    EXPECT_EQ(Sim().EepromGet(5), 0x11);
    // Some of the refused requests are serial reads; a refusal must come before any byte is taken
    // from the queue.
    EXPECT_EQ(Stats().waiting, 3u);
    EXPECT_TRUE(Send(kReadPorts, 3).ok);
}

// A request must be exactly five bytes, so four, six and none are refused. An unknown control code
// and an unknown function code give different errors. SIM_EEPROM_SIZE is the first address outside
// the EEPROM. The value of a write spans two bytes, low first: 0xFF, 1 is 511, which does not fit
// a cell.
const RefusalCase kRefusalCases[] = {
    {"unknown_control_code", kReadPorts, 3, 0x80C, ERROR_INVALID_FUNCTION},
    {"short_request", {SIM_FUNC_IN_PORTS, 0, 0, 0}, 3, SIM_IOCTL_DEVICE_REQUEST, ERROR_INVALID_PARAMETER},
    {"long_request", {SIM_FUNC_IN_PORTS, 0, 0, 0, 0, 0}, 3, SIM_IOCTL_DEVICE_REQUEST, ERROR_INVALID_PARAMETER},
    {"empty_request", {}, 3, SIM_IOCTL_DEVICE_REQUEST, ERROR_INVALID_PARAMETER},
    {"unknown_function", {5, 0, 0, 0, 0}, 3, SIM_IOCTL_DEVICE_REQUEST, ERROR_NOT_SUPPORTED},
    {"no_reply_room", kReadSerial, 0, SIM_IOCTL_DEVICE_REQUEST, ERROR_INSUFFICIENT_BUFFER},
    {"eeprom_read_beyond", {SIM_FUNC_EEPROM_READ, SIM_EEPROM_SIZE & 0xFF, SIM_EEPROM_SIZE >> 8, 0, 0}, 1,
     SIM_IOCTL_DEVICE_REQUEST, ERROR_INVALID_PARAMETER},
    {"eeprom_read_ffff", {SIM_FUNC_EEPROM_READ, 0xFF, 0xFF, 0, 0}, 1, SIM_IOCTL_DEVICE_REQUEST,
     ERROR_INVALID_PARAMETER},
    {"eeprom_write_beyond", {SIM_FUNC_EEPROM_WRITE, 0xFF, 0xFF, 1, 0}, 1, SIM_IOCTL_DEVICE_REQUEST,
     ERROR_INVALID_PARAMETER},
    {"eeprom_write_value_over_255", {SIM_FUNC_EEPROM_WRITE, 5, 0, 0xFF, 1}, 1, SIM_IOCTL_DEVICE_REQUEST,
     ERROR_INVALID_PARAMETER},
    {"ports_with_parameter", {SIM_FUNC_IN_PORTS, 1, 0, 0, 0}, 3, SIM_IOCTL_DEVICE_REQUEST, ERROR_INVALID_PARAMETER},
    {"serial_with_parameter", {SIM_FUNC_RS232_READ, 0, 0, 1, 0}, 255, SIM_IOCTL_DEVICE_REQUEST,
     ERROR_INVALID_PARAMETER},
};

INSTANTIATE_TEST_SUITE_P(Malformed, DeviceRefusals, testing::ValuesIn(kRefusalCases),
                         quarntest::CaseName());

// ---- Unplug ------------------------------------------------------------

TEST_F(SimTest, UnpluggedDeviceCannotBeOpenedLikeAnAbsentOne)
{
    ASSERT_FALSE(OpenDevice("\\\\.\\VOD309ORU_9"));
    // The expected error is taken from a path with no device instead of a constant, because the
    // test demands that a host cannot tell the two cases apart. It must be read before another
    // call replaces it.
    const DWORD absentError = GetLastError();

    // Must be opened while the device is still plugged. It shows that an unplug cuts off existing
    // handles as well as new opens, though with an error of its own.
    quarn::UniqueFile before = OpenDevice();
    ASSERT_TRUE(before);
    ASSERT_TRUE(Sim().SetPlugged(false));
    EXPECT_EQ(Stats().plugged, 0u);

    EXPECT_FALSE(OpenDevice());
    EXPECT_EQ(GetLastError(), absentError);
    const Reply stale = Send(before.Get(), kReadPorts, 3);
    EXPECT_FALSE(stale.ok) << "a handle from before the unplug still got an answer";
    EXPECT_EQ(stale.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

    ASSERT_TRUE(Sim().SetPlugged(true));
    EXPECT_TRUE(Send(kReadPorts, 3).ok);
    EXPECT_EQ(Stats().plugged, 1u);
}

// ---- Faults ------------------------------------------------------------

struct FaultCase {
    const char* name;
    SIM_FAULT_MODE mode;
    // Its meaning depends on the mode: the reply length, or SIM_SHORT_ONE_FEWER, for a short
    // reply; milliseconds for a delay; 0 where the mode takes none.
    unsigned long param;
    Bytes packet;
    DWORD room;
    bool ok;
    DWORD error;
    DWORD count;  // kPoisonCount: must stay unwritten
    // How many of the ten bytes fed before the request must still wait after it.
    std::size_t serialLeft;
};

QUARN_CASE_PRINTS_ITS_NAME(FaultCase)

class DeviceFaults : public SimTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaults, MisbehaveOnceThenAnswerNormally)
{
    const FaultCase& c = GetParam();
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sim().SetPorts(9, 8, 7));
    ASSERT_TRUE(Sim().Feed(Counting(10)));
    // Armed for one request only, after the ports and serial bytes are set. The first request
    // below must use it up and the second must be answered normally.
    ASSERT_TRUE(Sim().Fault(c.mode, 1, c.param));

    const Reply faulty = Send(c.packet, c.room);
    EXPECT_EQ(faulty.ok, c.ok) << "error " << faulty.error;
    EXPECT_EQ(faulty.error, c.error);
    EXPECT_EQ(faulty.count, c.count);
    EXPECT_TRUE(faulty.restUntouched);
    EXPECT_EQ(Stats().waiting, c.serialLeft) << "serial bytes lost or taken by a faulty reply";
    EXPECT_EQ(Stats().faults_left, 0u);

    const Reply normal = Send(kReadPorts, 3);
    EXPECT_EQ(normal.bytes, (Bytes{9, 8, 7})) << "the fault outlived its count";
    // Still 1 after two requests, so the normal one was not counted.
    EXPECT_EQ(Stats().faults_served, 1u) << "the faulty request alone counts as served a fault";
}

// A short reply takes from the queue only what it delivers: cut to 4 bytes it holds the header and
// three data bytes, so seven of ten remain. One fewer turns a ports reply of 3 bytes into 2 and an
// EEPROM reply of 1 into 0. Empty replies succeed with a written count of 0, while failures leave
// the count unwritten.
const FaultCase kFaultCases[] = {
    {"empty", SIM_FAULT_EMPTY, 0, kReadPorts, 3, true, 0, 0, 10},
    {"empty_serial_takes_nothing", SIM_FAULT_EMPTY, 0, kReadSerial, 255, true, 0, 0, 10},
    {"fail", SIM_FAULT_FAIL, 0, kReadPorts, 3, false, ERROR_IO_DEVICE, kPoisonCount, 10},
    {"fail_serial_takes_nothing", SIM_FAULT_FAIL, 0, kReadSerial, 255, false, ERROR_IO_DEVICE, kPoisonCount, 10},
    {"short_one_fewer", SIM_FAULT_SHORT, SIM_SHORT_ONE_FEWER, kReadPorts, 3, true, 0, 2, 10},
    {"short_to_one", SIM_FAULT_SHORT, 1, kReadPorts, 3, true, 0, 1, 10},
    {"short_serial_keeps_the_rest", SIM_FAULT_SHORT, 4, kReadSerial, 255, true, 0, 4, 7},
    {"short_eeprom_to_nothing", SIM_FAULT_SHORT, SIM_SHORT_ONE_FEWER, {SIM_FUNC_EEPROM_READ, 1, 0, 0, 0}, 1, true, 0,
     0, 10},
    {"delay_answers_normally", SIM_FAULT_DELAY, 50, kReadPorts, 3, true, 0, 3, 10},
};

INSTANTIATE_TEST_SUITE_P(Modes, DeviceFaults, testing::ValuesIn(kFaultCases),
                         quarntest::CaseName());

TEST_F(SimTest, FaultWithoutEffectLeavesTheEepromAlone)
{
    for (SIM_FAULT_MODE mode : {SIM_FAULT_EMPTY, SIM_FAULT_FAIL}) {
        ASSERT_TRUE(Sim().EepromSet(7, 0x01));
        ASSERT_TRUE(Sim().Fault(mode));
        // The reply is ignored on purpose, as it differs between the two modes; what counts is
        // that 0x99 does not replace 0x01.
        Send({SIM_FUNC_EEPROM_WRITE, 7, 0, 0x99, 0}, 1);
        EXPECT_EQ(Sim().EepromGet(7), 0x01) << "mode " << mode;
    }
}

// The host sees a normal echo, so only the control channel, or a later read, can reveal that the
// byte was not stored.
TEST_F(SimTest, NostoreFaultEchoesAWriteButStoresNothing)
{
    ASSERT_TRUE(Sim().EepromSet(7, 0x01));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_NOSTORE));
    const Reply echoed = Send({SIM_FUNC_EEPROM_WRITE, 7, 0, 0x99, 0}, 1);
    EXPECT_TRUE(echoed.ok);
    EXPECT_EQ(echoed.bytes, (Bytes{0x99}));
    EXPECT_EQ(Sim().EepromGet(7), 0x01);
    // A value other than the first write's 0x99, so that a late store of that one could not pass
    // for this one.
    ASSERT_TRUE(Send({SIM_FUNC_EEPROM_WRITE, 7, 0, 0x98, 0}, 1).ok);
    EXPECT_EQ(Sim().EepromGet(7), 0x98) << "the fault outlived its count";
}

TEST_F(SimTest, FaultCountAndClear)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_FAIL, 2));
    EXPECT_EQ(Stats().faults_left, 2u);
    EXPECT_FALSE(Send(kReadPorts, 3).ok);
    EXPECT_FALSE(Send(kReadPorts, 3).ok);
    EXPECT_TRUE(Send(kReadPorts, 3).ok);

    // Five faults are armed and none used, so the successful request below proves that clearing
    // discards the remainder.
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_FAIL, 5));
    ASSERT_TRUE(Sim().ClearFault());
    EXPECT_EQ(Stats().faults_left, 0u);
    EXPECT_TRUE(Send(kReadPorts, 3).ok);
}

TEST_F(SimTest, DelayedReplyComesAfterTheDelayAndLeavesTheControlChannelFree)
{
    constexpr unsigned long kDelayMs = 1500;
    ASSERT_TRUE(Sim().SetPorts(4, 5, 6));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kDelayMs));

    std::atomic<bool> answered{false};
    // This and took are plain variables written by the requester; join orders those writes before
    // the reads below. Only answered is read while the thread may still run, hence the atomic.
    Reply delayed;
    ULONGLONG took = 0;
    std::thread requester([&] {
        const ULONGLONG start = quarntest::NowMs();
        delayed = Send(kReadPorts, 3);
        took = quarntest::NowMs() - start;
        answered = true;
    });
    // Lets the requester get into its delayed request, yet leaves about 1300 ms of the delay in
    // which the control channel has to answer.
    Sleep(200);
    const auto stats = Sim().Stats();  // must not wait for the delayed reply
    // Copied before the join, after which the flag would be true in any case.
    const bool answeredBeforeStats = answered;
    // No ASSERT may stand between the thread's start and this join: it would return early, and
    // destroying a joinable std::thread ends the program. That is why stats is checked only
    // afterwards.
    requester.join();

    EXPECT_TRUE(stats.has_value());
    EXPECT_FALSE(answeredBeforeStats) << "the control channel waited for the delayed request";
    EXPECT_TRUE(delayed.ok);
    EXPECT_EQ(delayed.bytes, (Bytes{4, 5, 6}));
    // Allows 20 ms for coarse timing, so 1480 ms or more passes.
    EXPECT_GE(took, kDelayMs - 20) << "the reply came before its delay";
}

// ---- Cancelling a delayed request ---------------------------------------

constexpr unsigned long kCancelDelayMs = 2500;
// How long a cancelled caller may stay blocked: far below the delay.
constexpr DWORD kCancelBoundMs = 1000;

// One request sent on a thread of its own over a handle of its own, so that
// the test can cancel it while it is blocked in DeviceIoControl.
class BlockedRequest {
public:
    // The members are initialized before the body starts the thread, so Run finds the packet, room
    // and device ready. The thread keeps a pointer to this object, which must therefore stay where
    // it is until the thread has ended.
    BlockedRequest(Bytes packet, DWORD room) : packet_(std::move(packet)), room_(room), device_(OpenDevice())
    {
        // A Win32 thread rather than std::thread gives a handle that CancelSynchronousIo and a
        // wait with a timeout can use directly.
        thread_.Reset(CreateThread(nullptr, 0, Run, this, 0, nullptr));
    }
    // The thread writes to reply_, so the object must outlive it. A test that leaves early on a
    // failed ASSERT also waits here, at worst until the delayed request is answered.
    ~BlockedRequest() { Wait(INFINITE); }

    bool Started() const { return device_ && thread_; }
    HANDLE Thread() const { return thread_.Get(); }
    HANDLE Device() const { return device_.Get(); }
    // Called from the test's thread without a lock while Run uses the same member. Call it only
    // once the request is known to have reached the driver, because by then Run has already read
    // the handle.
    void CloseDevice() { device_.Reset(); }
    bool Wait(DWORD timeoutMs) const
    {
        // Without a thread there is nothing to wait for, so this returns true and the destructor
        // does not hang. A timeout of 0 just polls.
        return !thread_ || WaitForSingleObject(thread_.Get(), timeoutMs) == WAIT_OBJECT_0;
    }
    // Complete once Wait has returned true.
    const Reply& Result() const { return reply_; }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        auto* request = static_cast<BlockedRequest*>(self);
        request->reply_ = Send(request->device_.Get(), request->packet_, request->room_);
        return 0;
    }

    Bytes packet_;
    DWORD room_;
    quarn::UniqueFile device_;
    Reply reply_;
    quarn::UniqueHandle thread_;
};

class DelayedRequestTest : public SimTest {
protected:
    // The device has taken count requests of the function code: a delayed
    // one among them is pending in the driver.
    bool WaitForRequests(unsigned code, unsigned long count, DWORD timeoutMs = 10000)
    {
        // The count is a total and not a number of new requests: a test that sends two writes
        // waits for 1 after the first and for 2 after the second.
        return WaitForStat([&](const SIM_STATS& s) { return s.requests[code] >= count; }, timeoutMs);
    }

    bool WaitForCancelled(unsigned long count, DWORD timeoutMs)
    {
        return WaitForStat([&](const SIM_STATS& s) { return s.cancelled >= count; }, timeoutMs);
    }

    // Looks at the condition before the deadline, so it is tested at least once even with a
    // timeout of 0. A failed statistics call is treated as not done yet and tried again.
    bool WaitForStat(const std::function<bool(const SIM_STATS&)>& done, DWORD timeoutMs)
    {
        const ULONGLONG deadline = quarntest::NowMs() + timeoutMs;
        for (;;) {
            const auto stats = Sim().Stats();
            if (stats && done(*stats))
                return true;
            if (quarntest::NowMs() >= deadline)
                return false;
            Sleep(5);
        }
    }

    // The last request the history holds.
    SIM_REQUEST_RECORD LastRecord()
    {
        const auto history = Sim().History();
        // ASSERT cannot be used in a function that returns a value. An empty history therefore
        // fails the test here and yields a zeroed record, which keeps the index count - 1 from
        // wrapping.
        EXPECT_TRUE(history && history->count > 0);
        return history && history->count > 0 ? history->records[history->count - 1] : SIM_REQUEST_RECORD{};
    }

    // Gives a cancelled request's worker the time it would have answered in.
    static void OutwaitTheDelay(ULONGLONG sentAt)
    {
        // sentAt is taken just before the request starts, so its delay ends a little later than
        // sentAt + 2500; the extra 300 ms cover that and the worker's own time.
        const ULONGLONG over = sentAt + kCancelDelayMs + 300;
        const ULONGLONG now = quarntest::NowMs();
        // The times are unsigned: subtracting once the moment has passed would wrap to an enormous
        // sleep.
        if (now < over)
            Sleep(static_cast<DWORD>(over - now));
    }
};

struct CancelCase {
    const char* name;
    // Returns whether the cancelling call itself succeeded; whether the caller was released is for
    // the test to check.
    std::function<bool(BlockedRequest&)> cancel;
};

QUARN_CASE_PRINTS_ITS_NAME(CancelCase)

class DelayedCancel : public DelayedRequestTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(DelayedCancel, ReleasesTheCallerAtOnceAndChangesNothing)
{
    const CancelCase& c = GetParam();
    SCOPED_TRACE(c.name);
    constexpr unsigned kAddress = 0x40;
    ASSERT_TRUE(Sim().EepromSet(kAddress, 0x11));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kCancelDelayMs));

    const ULONGLONG sentAt = quarntest::NowMs();
    BlockedRequest request({SIM_FUNC_EEPROM_WRITE, kAddress, 0, 0x99, 0}, 1);
    ASSERT_TRUE(request.Started());
    // The cancel must find a request pending. Sent too early, CancelSynchronousIo would find no
    // I/O on the thread and fail.
    ASSERT_TRUE(WaitForRequests(SIM_FUNC_EEPROM_WRITE, 1));
    ASSERT_FALSE(request.Wait(100)) << "the delayed request was answered at once";

    const ULONGLONG cancelledAt = quarntest::NowMs();
    ASSERT_TRUE(c.cancel(request)) << "error " << GetLastError();
    ASSERT_TRUE(request.Wait(kCancelBoundMs))
        << "the caller was still blocked " << kCancelBoundMs << " ms after the cancel";
    const ULONGLONG took = quarntest::NowMs() - cancelledAt;

    const Reply& reply = request.Result();
    EXPECT_FALSE(reply.ok) << "released after " << took << " ms";
    // The Win32 error that STATUS_CANCELLED is turned into; the driver's own record below holds
    // the NT status.
    EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(reply.count, kPoisonCount);
    EXPECT_TRUE(reply.restUntouched) << "a cancelled request wrote reply bytes";
    EXPECT_TRUE(WaitForCancelled(1, kCancelBoundMs)) << "cancelled " << Stats().cancelled;
    EXPECT_EQ(LastRecord().status, kStatusCancelled);
    EXPECT_EQ(Sim().EepromGet(kAddress), 0x11);

    // Nor does the worker act on it when its delay is over.
    OutwaitTheDelay(sentAt);
    const SIM_STATS stats = Stats();
    EXPECT_EQ(Sim().EepromGet(kAddress), 0x11) << "the cancelled write was stored after its delay";
    EXPECT_EQ(stats.cancelled, 1u);
    EXPECT_EQ(stats.failed, 0u) << "a cancelled request is not a failed answer";
    // A late answer by the worker would add a second record, so a total of 1 after the delay rules
    // it out.
    EXPECT_EQ(Sim().History()->total, 1u) << "the cancelled request was answered as well";
}

// The request is cancelled through its thread, through its handle, and by closing that handle.
// With a null OVERLAPPED, CancelIoEx covers the requests this process has pending on the handle;
// the object has just one. The close has no result to report, so it returns true.
const CancelCase kCancelCases[] = {
    {"cancel_synchronous_io", [](BlockedRequest& r) { return CancelSynchronousIo(r.Thread()) != FALSE; }},
    {"cancel_io_ex", [](BlockedRequest& r) { return CancelIoEx(r.Device(), nullptr) != FALSE; }},
    {"close_handle", [](BlockedRequest& r) { r.CloseDevice(); return true; }},
};

INSTANTIATE_TEST_SUITE_P(Ways, DelayedCancel, testing::ValuesIn(kCancelCases),
                         quarntest::CaseName());

TEST_F(DelayedRequestTest, CancelledSerialReadDeliversNothingAndTheBytesStayQueued)
{
    ASSERT_TRUE(Sim().Feed(Counting(20)));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kCancelDelayMs));
    const ULONGLONG sentAt = quarntest::NowMs();
    BlockedRequest request(kReadSerial, 255);
    ASSERT_TRUE(request.Started());
    ASSERT_TRUE(WaitForRequests(SIM_FUNC_RS232_READ, 1));
    ASSERT_TRUE(CancelSynchronousIo(request.Thread()));
    ASSERT_TRUE(request.Wait(kCancelBoundMs));
    EXPECT_EQ(request.Result().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // Bytes could still be taken from the queue when the delay ends, so the counters are read only
    // after that moment.
    OutwaitTheDelay(sentAt);
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.delivered, 0u);
    EXPECT_EQ(stats.waiting, 20u);
    EXPECT_EQ(DrainSerial(), Counting(20)) << "the queued bytes were disturbed";
}

TEST_F(DelayedRequestTest, CancellingOneDelayedRequestLeavesAnotherToBeAnswered)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 2, kCancelDelayMs));
    BlockedRequest cancelled({SIM_FUNC_EEPROM_WRITE, 0x50, 0, 0x01, 0}, 1);
    // Waiting before the second object is made fixes the order of arrival and shows that each
    // write was pending when it was counted.
    ASSERT_TRUE(WaitForRequests(SIM_FUNC_EEPROM_WRITE, 1));
    BlockedRequest answered({SIM_FUNC_EEPROM_WRITE, 0x51, 0, 0x02, 0}, 1);
    ASSERT_TRUE(WaitForRequests(SIM_FUNC_EEPROM_WRITE, 2));
    EXPECT_EQ(Stats().delayed_pending, 2u);

    ASSERT_TRUE(CancelSynchronousIo(cancelled.Thread()));
    ASSERT_TRUE(cancelled.Wait(kCancelBoundMs));
    // A poll without waiting: the second write has most of its 2500 ms still to run, so it must be
    // blocked at this point.
    EXPECT_FALSE(answered.Wait(0)) << "cancelling one request released the other";
    EXPECT_EQ(Stats().delayed_pending, 1u) << "the cancelled request is still counted pending";
    ASSERT_TRUE(answered.Wait(kCancelDelayMs + 5000));
    EXPECT_EQ(Stats().delayed_pending, 0u) << "the answered request is still counted pending";
    EXPECT_EQ(Stats().faults_served, 2u);

    EXPECT_EQ(cancelled.Result().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(answered.Result().ok) << "error " << answered.Result().error;
    EXPECT_EQ(answered.Result().bytes, Bytes{0x02});
    // The cancelled write would have left 0x01. This test does not set the cell itself, so it
    // needs an EEPROM that holds 0xFF there at the start.
    EXPECT_EQ(Sim().EepromGet(0x50), 0xFF);
    EXPECT_EQ(Sim().EepromGet(0x51), 0x02);
    EXPECT_EQ(Stats().cancelled, 1u);
}

// The counterpart of the cancel tests: a device that simply lost every delayed write would pass
// those, but not this one.
TEST_F(DelayedRequestTest, DelayedWriteThatNobodyCancelsIsStored)
{
    ASSERT_TRUE(Sim().EepromSet(0x42, 0x11));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 300));
    BlockedRequest request({SIM_FUNC_EEPROM_WRITE, 0x42, 0, 0x99, 0}, 1);
    ASSERT_TRUE(request.Wait(10000));
    EXPECT_TRUE(request.Result().ok) << "error " << request.Result().error;
    EXPECT_EQ(request.Result().bytes, Bytes{0x99});
    EXPECT_EQ(Sim().EepromGet(0x42), 0x99);
    EXPECT_EQ(Stats().cancelled, 0u);
}

TEST_F(DelayedRequestTest, DelayedRequestOfAKilledProcessIsCancelled)
{
    constexpr unsigned kAddress = 0x43;
    ASSERT_TRUE(Sim().EepromSet(kAddress, 0x11));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kCancelDelayMs));
    const ULONGLONG sentAt = quarntest::NowMs();
    // The arguments after the first are the five packet bytes: function code 9, which is the
    // EEPROM write, address 0x43 low byte first, then value 0x99.
    auto child = quarntest::ChildProcess::Start("quarn_test_helper", {"device-request", "9", "0x43", "0", "0x99", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitForRequests(SIM_FUNC_EEPROM_WRITE, 1));

    // Windows ends the pending I/O of a killed process and closes its handles, so the driver must
    // see a cancel without anyone asking for it.
    child->Kill();
    ASSERT_TRUE(child->Wait(10000));
    EXPECT_TRUE(WaitForCancelled(1, kCancelBoundMs)) << "cancelled " << Stats().cancelled;
    OutwaitTheDelay(sentAt);
    EXPECT_EQ(Sim().EepromGet(kAddress), 0x11) << "the killed process's write was stored";
    EXPECT_EQ(Stats().cancelled, 1u);
    // The dead process's handle must be closed too, or opens would stay one ahead.
    EXPECT_EQ(Stats().opens, Stats().closes);
}

TEST_F(SimTest, BadFaultArgumentsAreRefused)
{
    EXPECT_FALSE(Sim().Fault(static_cast<SIM_FAULT_MODE>(9), 1));
    EXPECT_FALSE(Sim().Fault(SIM_FAULT_FAIL, 0));
    // A refused fault must not be armed in part, so the mode stays at none after both attempts.
    EXPECT_EQ(Stats().fault_mode, static_cast<unsigned long>(SIM_FAULT_NONE));
}

// ---- The receive buffer's bound ----------------------------------------

TEST_F(SimTest, BytesArrivingAtAFullBufferAreDroppedAndCounted)
{
    const Bytes fed = Counting(SIM_RX_CAPACITY + 10);
    unsigned long accepted = 0;
    ASSERT_TRUE(Sim().Feed(fed, &accepted));
    EXPECT_EQ(accepted, SIM_RX_CAPACITY);

    SIM_STATS stats = Stats();
    EXPECT_EQ(stats.dropped, 10u);
    EXPECT_EQ(stats.waiting, SIM_RX_CAPACITY);
    // Received counts arrivals, dropped ones included, so it is ten more than was accepted.
    EXPECT_EQ(stats.received, SIM_RX_CAPACITY + 10);

    EXPECT_EQ(DrainSerial(), Prefix(fed, SIM_RX_CAPACITY)) << "the oldest bytes are kept, the late ones dropped";
    ASSERT_TRUE(Sim().Feed(Bytes{0x42}, &accepted));
    EXPECT_EQ(accepted, 1u) << "room again once drained";
}

TEST_F(SimTest, SmallerReceiveBufferKeepsTheOldestBytesAndCountsTheRestDropped)
{
    const Bytes fed = Counting(100);
    ASSERT_TRUE(Sim().Feed(fed));
    ASSERT_EQ(Serial(Send(kReadSerial, 11)), Prefix(fed, 10));  // the circle no longer starts at 0

    // Ninety bytes wait after the first ten were read. Room for 40 keeps fed[10..50) and drops the
    // newest 50.
    ASSERT_TRUE(Sim().SetRxCapacity(40));
    SIM_STATS stats = Stats();
    EXPECT_EQ(stats.rx_capacity, 40u);
    EXPECT_EQ(stats.waiting, 40u);
    EXPECT_EQ(stats.dropped, 50u);

    unsigned long accepted = 0;
    ASSERT_TRUE(Sim().Feed(Bytes{0xEE}, &accepted));
    EXPECT_EQ(accepted, 0u) << "a byte found room in a full buffer";
    EXPECT_EQ(DrainSerial(), Bytes(fed.begin() + 10, fed.begin() + 50));

    // Bytes go round the smaller circle in order.
    const Bytes again = Counting(70);
    ASSERT_TRUE(Sim().Feed(Prefix(again, 30)));
    ASSERT_EQ(Serial(Send(kReadSerial, 21)), Prefix(again, 20));
    // Ten of the first 30 bytes still wait, which leaves room for 30. Of the 40 offered,
    // again[30..60) gets in and the last ten are dropped, so the drain below yields again[20..60).
    ASSERT_TRUE(Sim().Feed(Bytes(again.begin() + 30, again.end()), &accepted));
    EXPECT_EQ(accepted, 30u);
    EXPECT_EQ(DrainSerial(), Bytes(again.begin() + 20, again.begin() + 60));

    ASSERT_TRUE(Sim().Reset());
    EXPECT_EQ(Stats().rx_capacity, SIM_RX_CAPACITY) << "reset keeps a changed capacity";
}

TEST_F(SimTest, LargestReceiveBufferHoldsItsCapacity)
{
    ASSERT_TRUE(Sim().SetRxCapacity(SIM_RX_CAPACITY_MAX));
    const Bytes fed = Counting(SIM_RX_CAPACITY_MAX + 5);
    unsigned long accepted = 0;
    ASSERT_TRUE(Sim().Feed(fed, &accepted));
    EXPECT_EQ(accepted, SIM_RX_CAPACITY_MAX);
    EXPECT_EQ(Stats().dropped, 5u);
    EXPECT_EQ(DrainSerial(), Prefix(fed, SIM_RX_CAPACITY_MAX));
}

TEST_F(SimTest, ReceiveBufferCapacityOutsideItsRangeIsRefused)
{
    ASSERT_TRUE(Sim().Feed(Counting(10)));
    // Zero, one above the maximum, and the largest 32-bit value, where size arithmetic could wrap
    // round.
    for (unsigned long capacity : {0ul, SIM_RX_CAPACITY_MAX + 1ul, 0xFFFFFFFFul}) {
        EXPECT_FALSE(Sim().SetRxCapacity(capacity)) << capacity;
        EXPECT_EQ(Sim().LastError(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER)) << capacity;
    }
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.rx_capacity, SIM_RX_CAPACITY);
    EXPECT_EQ(stats.waiting, 10u);
    EXPECT_EQ(stats.dropped, 0u);
}

// ---- The stream ----------------------------------------------------------

bool WaitForStreamEnd(quarnsim::SimControl& sim, DWORD timeoutMs)
{
    const ULONGLONG deadline = quarntest::NowMs() + timeoutMs;
    for (;;) {
        const auto stats = sim.Stats();
        if (stats && stats->stream_rate == 0)
            return true;
        if (quarntest::NowMs() >= deadline)
            return false;
        Sleep(50);
    }
}

TEST_F(SimTest, StreamProducesItsRateTimesItsSecondsOfThePattern)
{
    ASSERT_TRUE(Sim().Stream(4000, 1));
    EXPECT_EQ(Stats().stream_rate, 4000u);
    Bytes got;
    const ULONGLONG deadline = quarntest::NowMs() + 10000;
    // Reads while the stream runs, so that the buffer does not fill; the test demands that nothing
    // was dropped.
    while (quarntest::NowMs() < deadline) {
        const Bytes part = DrainSerial();
        got.insert(got.end(), part.begin(), part.end());
        // The order of the two checks matters: once the rate is 0 no more bytes arrive, so an
        // empty queue seen after that is final. The other way round, bytes could arrive between
        // the two calls and be missed.
        if (Stats().stream_rate == 0 && Stats().waiting == 0)
            break;
        Sleep(20);
    }
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.stream_rate, 0u) << "the stream did not end after its seconds";
    EXPECT_EQ(stats.stream_position, 4000u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(got, Pattern(0, 4000));
}

TEST_F(SimTest, StreamIntoAnUnreadBufferDropsWhatDoesNotFit)
{
    // Must be above SIM_RX_CAPACITY, or nothing would be dropped and the unsigned subtraction
    // below would wrap.
    constexpr unsigned long kRate = 20000;
    ASSERT_TRUE(Sim().Stream(kRate, 1));
    ASSERT_TRUE(WaitForStreamEnd(Sim(), 10000));

    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.received, kRate);
    EXPECT_EQ(stats.waiting, SIM_RX_CAPACITY);
    EXPECT_EQ(stats.dropped, kRate - SIM_RX_CAPACITY);
    EXPECT_EQ(DrainSerial(), Pattern(0, SIM_RX_CAPACITY));
}

// The device tells the drops of an unplugged stretch apart: those and no
// others, the stream's bytes due before the unplug counted as plugged ones
// even when nobody looked at the device in between.
TEST_F(SimTest, DropsWhileUnpluggedAreCountedApart)
{
    unsigned long accepted = 0;
    ASSERT_TRUE(Sim().Feed(Counting(SIM_RX_CAPACITY + 10), &accepted));
    ASSERT_TRUE(Sim().SetPlugged(false));
    ASSERT_TRUE(Sim().Feed(Counting(7), &accepted));
    ASSERT_TRUE(Sim().SetPlugged(true));
    ASSERT_TRUE(Sim().Feed(Counting(3), &accepted));
    SIM_STATS stats = Stats();
    EXPECT_EQ(stats.dropped, 20u);
    EXPECT_EQ(stats.dropped_unplugged, 7u);

    // A stream into the full buffer: at least half a second of it was due
    // before the unplug, and none of that counts as unplugged.
    constexpr unsigned long kRate = 10000;
    ASSERT_TRUE(Sim().Stream(kRate));
    Sleep(500);
    ASSERT_TRUE(Sim().SetPlugged(false));
    stats = Stats();
    ASSERT_TRUE(Sim().SetPlugged(true));
    ASSERT_TRUE(Sim().Stream(0));
    EXPECT_GE(stats.dropped - 20 - (stats.dropped_unplugged - 7), kRate / 2)
        << "bytes due before the unplug were counted as dropped while unplugged: " << stats.dropped_unplugged - 7
        << " of " << stats.dropped - 20;
}

TEST_F(SimTest, FedBytesAndStreamKeepArrivalOrder)
{
    ASSERT_TRUE(Sim().Feed(Bytes{0xF0}));
    ASSERT_TRUE(Sim().Stream(1000, 1));
    // 0xF1 may be fed only after the stream has ended, or it would land among the pattern bytes.
    // Nothing is read before then, so all 1002 bytes must fit in the buffer.
    ASSERT_TRUE(WaitForStreamEnd(Sim(), 10000));
    ASSERT_TRUE(Sim().Feed(Bytes{0xF1}));

    Bytes expected{0xF0};
    const Bytes pattern = Pattern(0, 1000);
    expected.insert(expected.end(), pattern.begin(), pattern.end());
    expected.push_back(0xF1);
    EXPECT_EQ(DrainSerial(), expected);
}

TEST_F(SimTest, StreamRateZeroStops)
{
    ASSERT_TRUE(Sim().Stream(1000));
    Sleep(100);
    ASSERT_TRUE(Sim().Stream(0));
    const unsigned long received = Stats().received;
    // At 1000 bytes a second a stream still running would add about 200 bytes in this time, enough
    // to show in the counter.
    Sleep(200);
    EXPECT_EQ(Stats().received, received);
    EXPECT_EQ(Stats().stream_rate, 0u);
}

// ---- Counters, history and reset ---------------------------------------

TEST_F(SimTest, CountsOpensClosesAndRequestsByCode)
{
    for (int i = 0; i < 3; ++i) {
        quarn::UniqueFile device = OpenDevice();
        ASSERT_TRUE(device);
        Send(device.Get(), kReadPorts, 3);
        Send(device.Get(), kReadSerial, 255);
        Send(device.Get(), kReadSerial, 255);
    }
    Send({SIM_FUNC_EEPROM_READ, 0, 0, 0, 0}, 1);
    Send({SIM_FUNC_EEPROM_WRITE, 0, 0, 0, 0}, 1);
    // Four bytes instead of five: it is counted as invalid and not under its function code, so the
    // ports count stays at 3.
    Send({SIM_FUNC_IN_PORTS, 0, 0, 0}, 3);  // malformed: counted apart

    const SIM_STATS stats = Stats();
    // Three handles from the loop and one for each of the three single requests; each was closed
    // when its owner went out of scope.
    EXPECT_EQ(stats.opens, 6u);
    EXPECT_EQ(stats.closes, 6u);
    EXPECT_EQ(stats.requests[SIM_FUNC_IN_PORTS], 3u);
    EXPECT_EQ(stats.requests[SIM_FUNC_RS232_READ], 6u);
    EXPECT_EQ(stats.requests[SIM_FUNC_EEPROM_READ], 1u);
    EXPECT_EQ(stats.requests[SIM_FUNC_EEPROM_WRITE], 1u);
    EXPECT_EQ(stats.invalid, 1u);
}

TEST_F(SimTest, HistoryRecordsEachRequestAsItArrived)
{
    Send({SIM_FUNC_EEPROM_WRITE, 35, 1, 171, 0}, 1);
    // A serial reply stops at 255 bytes, so a room of 256 shows that the history keeps the room
    // the host offered, not the length delivered.
    Send(kReadSerial, 256);

    const auto history = Sim().History();
    ASSERT_TRUE(history);
    ASSERT_EQ(history->count, 2u);
    const SIM_REQUEST_RECORD& write = history->records[0];
    EXPECT_EQ(write.control_code, SIM_IOCTL_DEVICE_REQUEST);
    EXPECT_EQ(write.input_length, SIM_PACKET_SIZE);
    EXPECT_EQ(Bytes(write.packet, write.packet + 5), (Bytes{9, 35, 1, 171, 0}));
    EXPECT_EQ(write.output_length, 1u);
    EXPECT_EQ(write.answered, 1u);
    const SIM_REQUEST_RECORD& read = history->records[1];
    EXPECT_EQ(read.output_length, 256u);
    EXPECT_EQ(read.answered, 1u);
    EXPECT_EQ(read.sequence, write.sequence + 1);
}

TEST_F(SimTest, ResetRestoresTheStartButKeepsTheEeprom)
{
    ASSERT_TRUE(Sim().EepromSet(9, 0x3C));
    ASSERT_TRUE(Sim().SetPorts(1, 2, 3));
    ASSERT_TRUE(Sim().Feed(Counting(50)));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_FAIL, 3));
    ASSERT_TRUE(Sim().Stream(1000));
    // Moves one more setting off its start. The ports request below opens the device, so it
    // succeeds only if the reset has plugged it in again.
    ASSERT_TRUE(Sim().SetPlugged(false));

    ASSERT_TRUE(Sim().Reset());
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.plugged, 1u);
    EXPECT_EQ(stats.waiting, 0u);
    EXPECT_EQ(stats.received, 0u);
    EXPECT_EQ(stats.faults_left, 0u);
    EXPECT_EQ(stats.stream_rate, 0u);
    EXPECT_EQ(Send(kReadPorts, 3).bytes, (Bytes{0, 0, 0}));
    EXPECT_EQ(Sim().EepromGet(9), 0x3C);
}

// ---- Across processes and restarts -------------------------------------

TEST_F(SimTest, DeviceIsSharedBetweenProcessesAndAKilledHolderIsClosed)
{
    quarntest::NamedEvent ready("device-open");
    auto holder = quarntest::ChildProcess::Start("quarn_test_helper", {"open-device", ready.Name()});
    ASSERT_TRUE(holder);
    // The helper must hold the device before this process opens it, or the test would not show two
    // holders at the same time.
    ASSERT_TRUE(ready.Wait(20000)) << holder->Output();

    ASSERT_TRUE(Sim().SetPorts(0x61, 0x62, 0x63));
    EXPECT_EQ(Send(kReadPorts, 3).bytes, (Bytes{0x61, 0x62, 0x63})) << "a second opener was refused";
    // Taken after the request above, whose own close is then already counted; the next close can
    // only be the helper's.
    const unsigned long closesBefore = Stats().closes;

    holder->Kill();
    ASSERT_TRUE(holder->Wait(10000));
    const ULONGLONG deadline = quarntest::NowMs() + 5000;
    // The close may reach the driver a little after the process has ended, so it is polled for up
    // to five seconds.
    while (Stats().closes == closesBefore && quarntest::NowMs() < deadline)
        Sleep(20);
    EXPECT_EQ(Stats().closes, closesBefore + 1);
    EXPECT_EQ(Stats().opens, Stats().closes);
}

// No handle of the device may be open while its driver stops, so this test
// keeps its own control handle only while it needs it.
TEST(SimRestart, EepromSurvivesARestartOfTheDevice)
{
    {
        // The inner block closes the control handle at its end. The reset clears armed faults and
        // an unplugged state that would spoil the writes below.
        auto sim = quarnsim::SimControl::Open();
        ASSERT_TRUE(sim);
        ASSERT_TRUE(sim->Reset());
    }
    ASSERT_TRUE(Send({SIM_FUNC_EEPROM_WRITE, 100, 0, 0x77, 0}, 1).ok);
    // Address 0x7FF, low byte first, so a cell far from the first one is checked as well.
    ASSERT_TRUE(Send({SIM_FUNC_EEPROM_WRITE, 0xFF, 0x07, 0x01, 0}, 1).ok);

    std::string error;
    ASSERT_TRUE(quarnsim::StopDriver(error)) << error;
    // An EXPECT and not an ASSERT, so the driver is started again even when this check fails.
    EXPECT_FALSE(OpenDevice()) << "the device path outlived the driver";
    ASSERT_TRUE(quarnsim::StartDriver(error)) << error;

    EXPECT_EQ(Send({SIM_FUNC_EEPROM_READ, 100, 0, 0, 0}, 1).bytes, Bytes{0x77});
    EXPECT_EQ(Send({SIM_FUNC_EEPROM_READ, 0xFF, 0x07, 0, 0}, 1).bytes, Bytes{0x01});
}

}  // namespace
