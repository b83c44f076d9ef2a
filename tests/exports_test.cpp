// The seven exports against the simulated device: the requests they send,
// their results, what they write through the caller's pointers, and what
// they leave alone after a failure.
#include "tests/support/cases.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using quarntest::QuarnExports;
using quarntest::QuarnTest;
using Bytes = std::vector<std::uint8_t>;

// Prefilled into each output byte before a call. No test in this file sets the device to return
// 0xA5, so a byte that still holds it afterwards was not written.
constexpr std::uint8_t kPoison = 0xA5;

// The exports called with whole 32-bit argument slots, as a caller in any
// language may fill them.
using RawRead = int(QUARN_CALL*)(std::uint32_t, std::uint8_t*);
using RawWrite = int(QUARN_CALL*)(std::uint32_t, std::uint32_t);

// Lets a test pass all 32 bits of a slot: 0xFFFF0201 goes into the call as it stands, not narrowed
// first to the export's own parameter type.
template <typename Raw, typename Export>
Raw AsRaw(Export function)
{
    return reinterpret_cast<Raw>(reinterpret_cast<void*>(function));
}

// Copies the full packet size whatever length was recorded, so the caller has to check
// input_length separately.
Bytes PacketOf(const SIM_REQUEST_RECORD& record)
{
    return Bytes(record.packet, record.packet + SIM_PACKET_SIZE);
}

// ---- Requests, results and the bytes delivered ----------------------------

struct ExportCase {
    const char* name;
    // May be null when the device needs no preparation; the test then skips it.
    std::function<void(quarnsim::SimControl&)> arrange;
    // Calls the export; the bytes it should have written are gathered in out.
    std::function<int(const QuarnExports&, Bytes& out)> call;
    // For DoEEPROMRead2 a success returns the byte itself, so the table expects 0, 1 and 255
    // there; the other exports return 0.
    int result;
    // The five bytes sent: the command (7 ports, 8 read, 9 write), the address low byte first, the
    // value to write, and 0. Reading 0x201 gives 8, 0x01, 0x02, 0, 0.
    Bytes packet;
    // Size of the reply buffer offered to the device: 1 for an EEPROM read or write, 3 for the
    // ports.
    unsigned long room;
    Bytes written;
    int eepromAddress = -1;  // when not -1: the EEPROM byte there afterwards
    // Compared only when eepromAddress is set, so read and port rows can omit both.
    std::uint8_t eepromValue = 0;
};

QUARN_CASE_PRINTS_ITS_NAME(ExportCase)

int ReadWith(std::uint32_t slot, int (*how)(const QuarnExports&, std::uint32_t, std::uint8_t*),
             const QuarnExports& dll, Bytes& out)
{
    // Starts as poison, so an export that returns the right result but never stores the byte still
    // fails the comparison of written bytes.
    std::uint8_t value = kPoison;
    const int result = how(dll, slot, &value);
    out = {value};
    return result;
}

int Read(const QuarnExports& d, std::uint32_t slot, std::uint8_t* v)
{
    return AsRaw<RawRead>(d.DoEEPROMRead)(slot, v);
}

int Read2(const QuarnExports& d, std::uint32_t slot, std::uint8_t* v)
{
    return AsRaw<RawRead>(d.DoEEPROMRead2)(slot, v);
}

int AllPorts(const QuarnExports& d, Bytes& out)
{
    // The order is port 1, port 2, port 3, then the mask; a full reply ends in 7, which is 1 + 2 +
    // 4.
    out.assign(4, kPoison);
    return d.DoGetInDataPorts(&out[0], &out[1], &out[2], &out[3]);
}

class ExportRequests : public QuarnTest, public testing::WithParamInterface<ExportCase> {};

TEST_P(ExportRequests, SendOneRequestAndDeliverTheReply)
{
    const ExportCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // Calling an empty std::function would throw, and the write rows have none.
    if (c.arrange)
        c.arrange(Sim());
    Bytes written;
    EXPECT_EQ(c.call(Dll(), written), c.result);
    // Write rows leave this vector empty, which matches their empty expected list.
    EXPECT_EQ(written, c.written);

    const auto requests = Requests();
    // Must stop the test here on a mismatch, because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u) << "one request per call";
    EXPECT_EQ(requests[0].control_code, SIM_IOCTL_DEVICE_REQUEST);
    EXPECT_EQ(requests[0].input_length, SIM_PACKET_SIZE);
    EXPECT_EQ(PacketOf(requests[0]), c.packet);
    EXPECT_EQ(requests[0].output_length, c.room);
    if (c.eepromAddress >= 0) {
        EXPECT_EQ(Sim().EepromGet(c.eepromAddress), c.eepromValue);
    }
    EXPECT_EQ(Stats().opens, Stats().closes) << "a device handle was left open";
}

// Upper bits are dropped on the way to the packet: address 0x123407FF is sent as 0x07FF, bytes
// 0xFF and 0x07, and value 0x1FF is sent as 0xFF.
const ExportCase kExportCases[] = {
    {"read_513", [](auto& s) { s.EepromSet(0x201, 0x5A); },
     [](auto& d, auto& out) { return ReadWith(0x201, Read, d, out); }, 0, {8, 0x01, 0x02, 0, 0}, 1, {0x5A}},
    {"read_upper_address_bits_ignored", [](auto& s) { s.EepromSet(0x201, 0x5B); },
     [](auto& d, auto& out) { return ReadWith(0xFFFF0201u, Read, d, out); }, 0, {8, 0x01, 0x02, 0, 0}, 1, {0x5B}},
    {"read2_byte_0", [](auto& s) { s.EepromSet(7, 0); },
     [](auto& d, auto& out) { return ReadWith(7, Read2, d, out); }, 0, {8, 7, 0, 0, 0}, 1, {0}},
    {"read2_byte_1", [](auto& s) { s.EepromSet(7, 1); },
     [](auto& d, auto& out) { return ReadWith(7, Read2, d, out); }, 1, {8, 7, 0, 0, 0}, 1, {1}},
    {"read2_byte_255", [](auto& s) { s.EepromSet(0x7FF, 255); },
     [](auto& d, auto& out) { return ReadWith(0x123407FFu, Read2, d, out); }, 255, {8, 0xFF, 0x07, 0, 0}, 1, {255}},
    {"write_5_0x45", nullptr, [](auto& d, auto&) { return d.DoEEPROMWrite(5, 0x45); }, 0, {9, 5, 0, 0x45, 0}, 1,
     {}, 5, 0x45},
    {"write_value_511_writes_0xff", nullptr,
     [](auto& d, auto&) { return AsRaw<RawWrite>(d.DoEEPROMWrite)(5, 0x1FF); }, 0, {9, 5, 0, 0xFF, 0}, 1,
     {}, 5, 0xFF},
    {"write_upper_address_bits_ignored", nullptr,
     [](auto& d, auto&) { return AsRaw<RawWrite>(d.DoEEPROMWrite)(0xABCD0123u, 0xFFFFFF33u); }, 0,
     {9, 0x23, 0x01, 0x33, 0}, 1, {}, 0x123, 0x33},
    {"ports", [](auto& s) { s.SetPorts(0x11, 0x22, 0x33); }, AllPorts, 0, {7, 0, 0, 0, 0}, 3,
     {0x11, 0x22, 0x33, 7}},
    {"port", [](auto& s) { s.SetPorts(0x44, 0x55, 0x66); },
     [](auto& d, auto& out) {
         // The vector arrives empty and needs its one element before the address of out[0] is
         // taken.
         out = {kPoison};
         return d.DoGetInDataPort(&out[0]);
     },
     0, {7, 0, 0, 0, 0}, 3, {0x44}},
};

INSTANTIATE_TEST_SUITE_P(Exports, ExportRequests, testing::ValuesIn(kExportCases),
                         quarntest::CaseName());

// ---- Failures leave every pointer as it was -------------------------------

struct FailureCase {
    const char* name;
    std::function<void(quarnsim::SimControl&)> arrange;  // before each call
    // Tells a device that cannot be opened (0) from a failure that is not repeated (1) and from
    // empty replies that are tried again (3).
    std::size_t requestsPerCall;
};

QUARN_CASE_PRINTS_ITS_NAME(FailureCase)

class ExportFailures : public QuarnTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(ExportFailures, ReturnTheFailureCodeAndWriteNothing)
{
    const FailureCase& c = GetParam();
    SCOPED_TRACE(c.name);
    struct Call {
        const char* name;
        std::function<int(const QuarnExports&, Bytes&)> run;
        // DoEEPROMRead2 fails with 1000 because its successes cover 0 to 255; a 1 from it would
        // look like a stored byte of 1.
        int failure;
    };
    const Call calls[] = {
        {"DoEEPROMRead", [](auto& d, auto& b) { return d.DoEEPROMRead(3000, &b[0]); }, 1},
        {"DoEEPROMRead2", [](auto& d, auto& b) { return d.DoEEPROMRead2(3000, &b[0]); }, 1000},
        {"DoEEPROMWrite", [](auto& d, auto&) { return d.DoEEPROMWrite(3000, 0x12); }, 1},
        {"DoGetInDataPorts", [](auto& d, auto& b) { return d.DoGetInDataPorts(&b[0], &b[1], &b[2], &b[3]); }, 1},
        {"DoGetInDataPort", [](auto& d, auto& b) { return d.DoGetInDataPort(&b[0]); }, 1},
    };
    for (const Call& call : calls) {
        // Each export starts from a fresh device, so the condition is armed anew and the request
        // count below belongs to this call alone.
        ASSERT_TRUE(Sim().Reset());
        c.arrange(Sim());
        Bytes poisoned(4, kPoison);
        EXPECT_EQ(call.run(Dll(), poisoned), call.failure) << "" << call.name;
        EXPECT_EQ(poisoned, Bytes(4, kPoison)) << "" << call.name << " wrote after a failure";
        EXPECT_EQ(Requests().size(), c.requestsPerCall) << "" << call.name;
    }
}

// Both faults are armed for three requests. The failing device still sees only one, which shows
// that a plain failure ends the call, while empty replies use up all three attempts.
const FailureCase kFailureCases[] = {
    {"device_absent", [](auto& s) { s.SetPlugged(false); }, 0},
    {"device_fails", [](auto& s) { s.Fault(SIM_FAULT_FAIL, 3); }, 1},
    {"three_empty_replies", [](auto& s) { s.Fault(SIM_FAULT_EMPTY, 3); }, 3},
};

INSTANTIATE_TEST_SUITE_P(Conditions, ExportFailures, testing::ValuesIn(kFailureCases),
                         quarntest::CaseName());

// Addresses start at 0, so SIM_EEPROM_SIZE itself is the first one past the end.
TEST_F(QuarnTest, EepromAddressBeyondTheDeviceFailsAfterOneRequest)
{
    std::uint8_t value = kPoison;
    EXPECT_EQ(Dll().DoEEPROMRead(SIM_EEPROM_SIZE, &value), 1);
    EXPECT_EQ(value, kPoison);
    EXPECT_EQ(Requests().size(), 1u) << "a refusal that reports no count is not retried";
}

// Two empty replies plus the good one make three requests, the last attempt a call has; a third
// empty reply would have turned this into a failure.
TEST_F(QuarnTest, TwoEmptyRepliesThenAByteSucceeds)
{
    ASSERT_TRUE(Sim().EepromSet(9, 0x99));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_EMPTY, 2));
    std::uint8_t value = kPoison;
    EXPECT_EQ(Dll().DoEEPROMRead2(9, &value), 0x99);
    EXPECT_EQ(value, 0x99);
    EXPECT_EQ(Requests().size(), 3u);
}

// ---- Short replies and the delivered-ports mask ----------------------------

struct PortsCase {
    const char* name;
    unsigned long replyBytes;   // the device answers at most this many
    bool port1, port2, port3;   // which port pointers are given
    Bytes expected;             // port1, port2, port3, mask afterwards
};

QUARN_CASE_PRINTS_ITS_NAME(PortsCase)

class PortsReplies : public QuarnTest, public testing::WithParamInterface<PortsCase> {};

// A mask bit is set only if the reply reached that port and its pointer was given. A skipped port
// keeps its poison, and the call still returns 0 without a second request.
TEST_P(PortsReplies, DeliverWhatTheReplyHoldsToThePointersGiven)
{
    const PortsCase& c = GetParam();
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sim().SetPorts(0x31, 0x32, 0x33));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_SHORT, 1, c.replyBytes));
    Bytes b(4, kPoison);
    EXPECT_EQ(Dll().DoGetInDataPorts(c.port1 ? &b[0] : nullptr, c.port2 ? &b[1] : nullptr,
                                     c.port3 ? &b[2] : nullptr, &b[3]),
              0)
       ;
    EXPECT_EQ(b, c.expected);
    EXPECT_EQ(Requests().size(), 1u);
}

constexpr std::uint8_t P = kPoison;
// Mask bits are 1, 2 and 4 for ports 1 to 3. In the last row two bytes would give 3, but the null
// port 1 pointer takes away bit 1 and leaves 2.
const PortsCase kPortsCases[] = {
    {"one_byte", 1, true, true, true, {0x31, P, P, 1}},
    {"two_bytes", 2, true, true, true, {0x31, 0x32, P, 3}},
    {"three_bytes", 3, true, true, true, {0x31, 0x32, 0x33, 7}},
    {"port2_null", 3, true, false, true, {0x31, P, 0x33, 5}},
    {"all_ports_null", 3, false, false, false, {P, P, P, 0}},
    {"two_bytes_port1_null", 2, false, true, true, {P, 0x32, P, 2}},
};

INSTANTIATE_TEST_SUITE_P(Ports, PortsReplies, testing::ValuesIn(kPortsCases),
                         quarntest::CaseName());

// The port byte 0x40 is stored first and bit 1 is then merged into it, giving 0x41. A mask stored
// whole at the end would leave 0x01, and a port byte stored last would leave 0x40.
TEST_F(QuarnTest, PortMaskSharingPort1EndsAsTheByteWithBit1)
{
    ASSERT_TRUE(Sim().SetPorts(0x40, 0x50, 0x60));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_SHORT, 1, 1));
    std::uint8_t shared = kPoison;
    EXPECT_EQ(Dll().DoGetInDataPorts(&shared, nullptr, nullptr, &shared), 0);
    EXPECT_EQ(shared, 0x41);
}

// Only port 1 and the result are pinned down; what the shared byte ends up holding is deliberately
// not checked.
TEST_F(QuarnTest, PortMaskSharingPort2AndPort3StillDeliversPort1)
{
    ASSERT_TRUE(Sim().SetPorts(0x70, 0x71, 0x72));
    std::uint8_t port1 = kPoison, shared = kPoison;
    EXPECT_EQ(Dll().DoGetInDataPorts(&port1, &shared, &shared, &shared), 0);
    EXPECT_EQ(port1, 0x70);
}

// The result still follows the device, 0 when plugged in and 1 when not, although there is nowhere
// to put the byte.
TEST_F(QuarnTest, GetInDataPortWithNullPortStillAsksTheDevice)
{
    EXPECT_EQ(Dll().DoGetInDataPort(nullptr), 0);
    EXPECT_EQ(Requests().size(), 1u);
    ASSERT_TRUE(Sim().SetPlugged(false));
    EXPECT_EQ(Dll().DoGetInDataPort(nullptr), 1);
}

// ---- Null result pointers ---------------------------------------------------

// Called with the lock held elsewhere: an export that took the lock would
// wait for it (and then show the box), one that checks first returns at once.
int WINAPI NoBox(HWND, LPCSTR, LPCSTR, UINT)
{
    // Answers at once, so a call that did reach the box would fail the test rather than leave it
    // waiting for a click.
    return IDOK;
}

TEST_F(QuarnTest, NullResultPointerFailsAtOnceWithoutLockOrRequest)
{
    quarntest::ImportPatch box(Library().Module(), "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&NoBox));
    quarntest::LockEvent lock;
    ASSERT_TRUE(lock.Take(5000));

    // Read after the lock is taken, so time spent getting the lock does not count against the
    // limit.
    const ULONGLONG start = quarntest::NowMs();
    // One byte stands in for all three ports, so a write through any of those pointers shows up in
    // the single check below.
    std::uint8_t port = kPoison;
    EXPECT_EQ(Dll().DoEEPROMRead(5, nullptr), 1);
    EXPECT_EQ(Dll().DoEEPROMRead2(5, nullptr), 1000);
    EXPECT_EQ(Dll().DoGetInDataPorts(&port, &port, &port, nullptr), 1);
    EXPECT_LT(quarntest::NowMs() - start, 5000u) << "a null pointer call waited for the lock";
    EXPECT_EQ(port, kPoison);
    EXPECT_TRUE(lock.IsHeld()) << "a null pointer call touched the lock";
    EXPECT_TRUE(Requests().empty());
    lock.Release();
}

// ---- The probe ---------------------------------------------------------------

TEST_F(QuarnTest, ProbeReportsAReachableDriverAndSendsNothing)
{
    // Three rounds of two probes account for the six opens and six closes expected below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Dll().TestDriver(), 200);
        EXPECT_EQ(Dll().DoEEPROMRead3(), 200);
    }
    const SIM_STATS stats = Stats();
    EXPECT_EQ(stats.opens, 6u);
    EXPECT_EQ(stats.closes, 6u) << "the probe keeps its handle open";
    EXPECT_TRUE(Requests().empty());
}

TEST_F(QuarnTest, ProbeWithoutTheDeviceReportsUnreachableAndLeavesTheLock)
{
    ASSERT_TRUE(Sim().SetPlugged(false));
    quarntest::LockEvent lock;
    // Creating a LockEvent does not take the lock. The probes run once with it free and once with
    // it held, and must leave it as they found it both times.
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(Dll().TestDriver(), 100);
    EXPECT_EQ(Dll().DoEEPROMRead3(), 100);
    EXPECT_FALSE(lock.IsHeld());

    ASSERT_TRUE(lock.Take());
    EXPECT_EQ(Dll().TestDriver(), 100);
    EXPECT_EQ(Dll().DoEEPROMRead3(), 100);
    EXPECT_TRUE(lock.IsHeld()) << "an unreachable probe freed the lock";
    lock.Release();
}

TEST_F(QuarnTest, ReachableProbeFreesATakenLock)
{
    // Each probe gets a lock taken anew, since the one before it has already freed its own.
    for (auto probe : {Dll().TestDriver, Dll().DoEEPROMRead3}) {
        quarntest::LockEvent lock;
        ASSERT_TRUE(lock.Take());
        EXPECT_EQ(probe(), 200);
        EXPECT_FALSE(lock.IsHeld());
    }
}

}  // namespace
