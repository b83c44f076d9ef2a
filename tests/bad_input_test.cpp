// Bad input: what callers, other programs and the device may hand the
// library that they should not. Every caller buffer is the last byte of a
// page with an inaccessible page right behind it, and the rest of its page
// is poisoned, so a write outside it crashes the test or shows.
//
// None of the cases may crash, write outside a buffer or the ring, or give
// a wrong value; where a foreign object sits under one of the library's
// names, the exports that need it fail cleanly.
#include "tests/support/cases.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_fixture.h"
#include "tests/support/ring_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quarntest;

constexpr BYTE kPoison = 0xA5;
constexpr BYTE kPagePoison = 0x5A;
constexpr DWORD kPage = 4096;

// One byte at the very end of a page, an inaccessible page behind it.
class GuardedByte {
public:
    GuardedByte()
    {
        base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
        std::memset(base_, kPagePoison, kPage);
        *Get() = kPoison;
    }
    ~GuardedByte() { VirtualFree(base_, 0, MEM_RELEASE); }
    GuardedByte(const GuardedByte&) = delete;
    GuardedByte& operator=(const GuardedByte&) = delete;

    BYTE* Get() const { return base_ + kPage - 1; }
    // Nothing before the byte was written.
    bool RestUntouched() const
    {
        for (DWORD i = 0; i < kPage - 1; ++i)
            if (base_[i] != kPagePoison)
                return false;
        return true;
    }

private:
    BYTE* base_ = nullptr;
};

// The exports with 32-bit argument slots, as a caller in another language
// may fill them: the upper bits of the address and the value are whatever
// that caller left there.
class BadInputTest : public QuarnTest {};

// ---- Upper bits ---------------------------------------------------------------

TEST_F(BadInputTest, UpperBitsOfAddressAndValueAreIgnored)
{
    struct Case {
        DWORD address;
        DWORD value;
    };
    static const Case kCases[] = {
        {0x00010005, 0x00000123}, {0xFFFF0010, 0xFFFFFF42}, {0x80000100, 0x80000000},
        {0x7FFF07FF, 0x12345678}, {0xABCD0000, 0xFFFFFFFF},
    };
    const auto write = Library().Get<int __stdcall(DWORD, DWORD)>("DoEEPROMWrite");
    const auto read = Library().Get<int __stdcall(DWORD, unsigned char*)>("DoEEPROMRead");
    const auto read2 = Library().Get<int __stdcall(DWORD, unsigned char*)>("DoEEPROMRead2");
    for (const Case& c : kCases) {
        const unsigned address = c.address & 0xFFFF;
        const BYTE value = static_cast<BYTE>(c.value);
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address << ", value 0x" << c.value);
        ASSERT_TRUE(Sim().EepromSet(address, static_cast<BYTE>(~value)));
        EXPECT_EQ(write(c.address, c.value), QUARN_SUCCESS);
        EXPECT_EQ(Sim().EepromGet(address), std::optional<std::uint8_t>(value));

        GuardedByte byte;
        EXPECT_EQ(read(c.address | 0x00A50000, byte.Get()), QUARN_SUCCESS);
        EXPECT_EQ(*byte.Get(), value);
        EXPECT_TRUE(byte.RestUntouched());
        GuardedByte byte2;
        EXPECT_EQ(read2(c.address ^ 0xFFFF0000, byte2.Get()), value);
        EXPECT_EQ(*byte2.Get(), value);
        EXPECT_TRUE(byte2.RestUntouched());
    }
    // Each request carried the low 16 bits of the address and the low 8 of
    // the value, never more.
    for (const auto& record : Requests()) {
        if (record.packet[0] == 9) {
            EXPECT_EQ(record.packet[4], 0) << "the second parameter of a write is one byte";
        }
        if (record.packet[0] == 8) {
            EXPECT_EQ(record.packet[3] | record.packet[4], 0);
        }
    }
}

// ---- Null pointers --------------------------------------------------------------

TEST_F(BadInputTest, NullPointersFailAtOnceWhereForbiddenAndWorkWhereAllowed)
{
    ASSERT_TRUE(Sim().SetPorts(0x11, 0x22, 0x33));
    ASSERT_TRUE(Sim().EepromSet(40, 0x77));
    struct Case {
        const char* name;
        std::function<int(const QuarnExports&)> call;
        int result;
        bool sendsRequest;
    };
    const Case kCases[] = {
        {"DoEEPROMRead(40, null)", [](const QuarnExports& d) { return d.DoEEPROMRead(40, nullptr); }, 1, false},
        {"DoEEPROMRead2(40, null)", [](const QuarnExports& d) { return d.DoEEPROMRead2(40, nullptr); }, 1000, false},
        {"DoGetInDataPorts(p, p, p, null)",
         [](const QuarnExports& d) {
             GuardedByte a, b, c;
             const int result = d.DoGetInDataPorts(a.Get(), b.Get(), c.Get(), nullptr);
             return *a.Get() == kPoison && *b.Get() == kPoison && *c.Get() == kPoison ? result : -1;
         },
         1, false},
        {"DoGetInDataPorts(null, null, null, null)",
         [](const QuarnExports& d) { return d.DoGetInDataPorts(nullptr, nullptr, nullptr, nullptr); }, 1, false},
        {"DoGetInDataPorts(null, null, null, mask)",
         [](const QuarnExports& d) {
             GuardedByte mask;
             const int result = d.DoGetInDataPorts(nullptr, nullptr, nullptr, mask.Get());
             return *mask.Get() == 0 && mask.RestUntouched() ? result : -1;
         },
         0, true},
        {"DoGetInDataPorts(null, p2, null, mask)",
         [](const QuarnExports& d) {
             GuardedByte p2, mask;
             const int result = d.DoGetInDataPorts(nullptr, p2.Get(), nullptr, mask.Get());
             return *p2.Get() == 0x22 && *mask.Get() == 2 && p2.RestUntouched() ? result : -1;
         },
         0, true},
        {"DoGetInDataPort(null)", [](const QuarnExports& d) { return d.DoGetInDataPort(nullptr); }, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Requests().size();
        EXPECT_EQ(c.call(Dll()), c.result);
        EXPECT_EQ(Requests().size() - before, c.sendsRequest ? 1u : 0u);
        EXPECT_FALSE(LockEvent().IsHeld()) << "the lock is free after the call";
    }
    EXPECT_EQ(Sim().EepromGet(40), std::optional<std::uint8_t>(0x77));
}

// ---- Aliased port pointers -------------------------------------------------------

// The caller's four bytes after DoGetInDataPorts, for pointers given as
// indexes into them (-1 for null), done step by step as the contract says:
// the mask is cleared, then each delivered port is written and its bit
// added by reading the mask byte back.
std::array<BYTE, 4> ExpectedAliased(const std::array<int, 4>& pointers, const std::array<BYTE, 3>& reply)
{
    std::array<BYTE, 4> memory{kPoison, kPoison, kPoison, kPoison};
    const int mask = pointers[3];
    memory[mask] = 0;
    for (int port = 0; port < 3; ++port) {
        if (pointers[port] < 0)
            continue;
        memory[pointers[port]] = reply[port];
        memory[mask] |= static_cast<BYTE>(1u << port);
    }
    return memory;
}

TEST_F(BadInputTest, AliasedPortPointersGetEachStepInTurn)
{
    const std::array<BYTE, 3> ports{0xC8, 0x31, 0x5E};
    ASSERT_TRUE(Sim().SetPorts(ports[0], ports[1], ports[2]));
    // Indexes of the caller's bytes: port1, port2, port3, mask.
    static const std::array<int, 4> kCases[] = {
        {0, 0, 0, 0}, {0, 0, 0, 3}, {0, 1, 2, 0}, {0, 1, 2, 2}, {0, 1, 1, 1},
        {3, 3, 3, 3}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {1, 1, -1, 1}, {2, -1, 2, 2},
    };
    for (const auto& pointers : kCases) {
        SCOPED_TRACE(testing::Message() << "pointers " << pointers[0] << " " << pointers[1] << " " << pointers[2]
                                        << " mask " << pointers[3]);
        GuardedByte bytes[4];
        auto at = [&](int index) { return index < 0 ? nullptr : bytes[index].Get(); };
        ASSERT_EQ(Dll().DoGetInDataPorts(at(pointers[0]), at(pointers[1]), at(pointers[2]), at(pointers[3])),
                  QUARN_SUCCESS);
        const auto expected = ExpectedAliased(pointers, ports);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(*bytes[i].Get(), expected[i]) << "byte " << i;
            EXPECT_TRUE(bytes[i].RestUntouched()) << "byte " << i;
        }
    }
    // DoGetInDataPort's one byte aliased with nothing: the first port.
    GuardedByte port;
    EXPECT_EQ(Dll().DoGetInDataPort(port.Get()), QUARN_SUCCESS);
    EXPECT_EQ(*port.Get(), ports[0]);
    EXPECT_TRUE(port.RestUntouched());
}

// ---- Every reply length, and counts beyond the room offered ----------------------

// The device as scripted by the test: each request gets `length` reply
// bytes counted, of which only the room offered is written.
struct ReplyScript {
    std::atomic<bool> active{false};
    DWORD length = 0;  // the bytes-returned value reported
    std::atomic<int> calls{0};
};
ReplyScript gScript;
ImportPatch* gDevice = nullptr;

BOOL WINAPI ScriptedDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                    LPDWORD returned, LPOVERLAPPED overlapped)
{
    const bool serial = in != nullptr && inSize > 0 && static_cast<BYTE*>(in)[0] == 14;
    if (!gScript.active || serial)
        return gDevice->Original<decltype(DeviceIoControl)>()(device, code, in, inSize, out, outSize, returned,
                                                              overlapped);
    gScript.calls++;
    auto* reply = static_cast<BYTE*>(out);
    for (DWORD i = 0; i < std::min(gScript.length, outSize); ++i)
        reply[i] = static_cast<BYTE>(0x40 + i);
    *returned = gScript.length;
    return TRUE;
}

TEST_F(BadInputTest, EveryReplyLengthAndCountsBeyondTheRoomGiveRightResults)
{
    ImportPatch patch(Library().Module(), "kernel32.dll", "DeviceIoControl",
                      reinterpret_cast<void*>(&ScriptedDeviceIoControl));
    ASSERT_TRUE(patch.Applied());
    gDevice = &patch;
    std::vector<DWORD> lengths;
    for (DWORD length = 0; length <= 255; ++length)
        lengths.push_back(length);
    for (DWORD beyond : {256ul, 257ul, 1000ul, 65536ul, 0x7FFFFFFFul, 0xFFFFFFFFul})
        lengths.push_back(beyond);

    gScript.active = true;
    for (DWORD length : lengths) {
        SCOPED_TRACE(testing::Message() << "bytes returned " << length);
        gScript.length = length;
        // The room offered is 1 for an EEPROM byte and 3 for the ports: a
        // count beyond it says no more than the room.
        const bool answered = length > 0;
        GuardedByte value;
        EXPECT_EQ(Dll().DoEEPROMRead(7, value.Get()), answered ? 0 : 1);
        EXPECT_EQ(*value.Get(), answered ? 0x40 : kPoison);
        EXPECT_TRUE(value.RestUntouched());

        GuardedByte value2;
        EXPECT_EQ(Dll().DoEEPROMRead2(7, value2.Get()), answered ? 0x40 : 1000);
        EXPECT_EQ(*value2.Get(), answered ? 0x40 : kPoison);
        EXPECT_TRUE(value2.RestUntouched());

        EXPECT_EQ(Dll().DoEEPROMWrite(7, 0x99), answered ? 0 : 1);

        GuardedByte p1, p2, p3, mask;
        EXPECT_EQ(Dll().DoGetInDataPorts(p1.Get(), p2.Get(), p3.Get(), mask.Get()), answered ? 0 : 1);
        const DWORD delivered = std::min<DWORD>(length, 3);
        const BYTE expectedMask = answered ? static_cast<BYTE>((1u << delivered) - 1) : kPoison;
        EXPECT_EQ(*mask.Get(), expectedMask);
        EXPECT_EQ(*p1.Get(), delivered > 0 ? 0x40 : kPoison);
        EXPECT_EQ(*p2.Get(), delivered > 1 ? 0x41 : kPoison);
        EXPECT_EQ(*p3.Get(), delivered > 2 ? 0x42 : kPoison);
        for (const GuardedByte* b : {&p1, &p2, &p3, &mask})
            EXPECT_TRUE(b->RestUntouched());

        GuardedByte port;
        EXPECT_EQ(Dll().DoGetInDataPort(port.Get()), answered ? 0 : 1);
        EXPECT_EQ(*port.Get(), answered ? 0x40 : kPoison);
        EXPECT_TRUE(port.RestUntouched());
        if (HasFailure())
            break;
    }
    gScript.active = false;
    EXPECT_FALSE(LockEvent().IsHeld());
}

// The pump under every serial reply length: the device's own short:N fault
// gives at most N reply bytes (the header and N - 1 data bytes), and the
// bytes not delivered stay queued, so every byte fed must reach the ring in
// order, whatever the lengths, and nothing beyond the ring is written.
class BadInputPumpTest : public QuarnTest {
protected:
    bool KeepPump() const override { return true; }
    void BeforeLoad() override
    {
        ring_ = RingReader::Create();
        ASSERT_TRUE(ring_);
        Reserved(kReservedPoison);
    }
    // Sets the bytes that are never written, or checks them.
    bool Reserved(std::optional<BYTE> set)
    {
        bool same = true;
        for (unsigned long offset = quarn::RingSize; offset < quarn::RingSectionSize; ++offset) {
            if (offset >= quarn::RingWritePosOffset && offset < quarn::RingWritePosOffset + 4)
                continue;
            if (set)
                ring_.MutableData()[offset] = *set;
            else
                same = same && ring_.Data()[offset] == kReservedPoison;
        }
        return same;
    }
    static constexpr BYTE kReservedPoison = 0xEE;
    RingReader ring_;
};

TEST_F(BadInputPumpTest, EverySerialReplyLengthDeliversEveryByteInOrder)
{
    RingCollector collector(ring_);
    std::vector<std::uint8_t> fed;
    for (unsigned long most = 0; most <= 254; ++most) {
        SCOPED_TRACE(testing::Message() << "short:" << most);
        std::vector<std::uint8_t> bytes(1 + most % 7 * 40);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(fed.size() * 31 + (&b - bytes.data()) * 7 + most);
        // Several requests in a row answered short (a reply of 0 bytes is
        // retried, so a few more than one).
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_SHORT, 3, most));
        ASSERT_TRUE(Sim().Feed(bytes));
        fed.insert(fed.end(), bytes.begin(), bytes.end());
        const ULONGLONG deadline = NowMs() + 10000;
        while (Stats().waiting > 0 || Stats().faults_left > 0) {
            ASSERT_LT(NowMs(), deadline) << "the pump does not drain the device";
            Sleep(2);
        }
    }
    Sim().ClearFault();
    const long end = static_cast<long>(fed.size() % quarn::RingSize);
    EXPECT_TRUE(ring_.WaitForPosition(end, 5000)) << "position " << ring_.Position();
    const auto collected = collector.Finish();
    EXPECT_EQ(collected, fed);
    EXPECT_TRUE(Reserved(std::nullopt)) << "a byte beyond the ring was written";
}

// ---- A write position outside the ring, left by another program ----------------

class ForeignPositionTest : public BadInputPumpTest, public testing::WithParamInterface<long> {
protected:
    void BeforeLoad() override
    {
        BadInputPumpTest::BeforeLoad();
        ring_.SetPosition(GetParam());
    }
};

TEST_P(ForeignPositionTest, PumpStartsAtTheRingsStartAndWritesNothingOutside)
{
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(Sim().Feed(bytes));
    ASSERT_TRUE(ring_.WaitForPosition(10, 5000)) << "position " << ring_.Position();
    EXPECT_EQ(ring_.Between(0, 10), bytes);
    EXPECT_TRUE(Reserved(std::nullopt)) << "a byte beyond the ring was written";
}

INSTANTIATE_TEST_SUITE_P(Positions, ForeignPositionTest,
                         testing::Values(-1L, 100001L, 100017L, 1L << 20, LONG_MAX, LONG_MIN));

// ---- Foreign objects under the library's names ------------------------------------

enum class Foreign {
    kSmallSection,       // the section's name, 4096 bytes
    kReadOnlySection,    // the section's name, read-only
    kMutexAsSection,     // a mutex under the section's name
    kEventAsMutex,       // an event under the owner mutex's name
    kHeldMutex,          // the owner mutex itself, held by another program
    kMutexAsLock,        // a mutex under the lock's name
    kSectionAsLock,      // a section under the lock's name
};

enum class Ring {
    kFills,   // the fed bytes reach the ring
    kStays,   // they stay in the device: the pump has no ring, no lock, or is not the writer
    kMapped,  // the platform decides whether a view of the foreign section can be written; if the
              // bytes leave the device, they are in that section where its position says
};

struct ForeignCase {
    const char* name;
    Foreign kind;
    bool exportsWork;  // else they fail cleanly: failure results, nothing sent, nothing written
    Ring ring;
};

const ForeignCase kForeignCases[] = {
    {"small_section", Foreign::kSmallSection, true, Ring::kStays},
    {"read_only_section", Foreign::kReadOnlySection, true, Ring::kMapped},
    {"mutex_as_section", Foreign::kMutexAsSection, true, Ring::kStays},
    {"event_as_mutex", Foreign::kEventAsMutex, true, Ring::kFills},
    {"held_mutex", Foreign::kHeldMutex, true, Ring::kStays},
    {"mutex_as_lock", Foreign::kMutexAsLock, false, Ring::kStays},
    {"section_as_lock", Foreign::kSectionAsLock, false, Ring::kStays},
};

class ForeignObjectTest : public QuarnTest, public testing::WithParamInterface<ForeignCase> {
protected:
    bool KeepPump() const override { return true; }
    void BeforeLoad() override
    {
        switch (GetParam().kind) {
        case Foreign::kSmallSection:
            object_.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kPage, quarn::kRingSectionName));
            view_.Reset(MapViewOfFile(object_.Get(), FILE_MAP_WRITE, 0, 0, kPage));
            ASSERT_TRUE(view_);
            std::memset(view_.Get(), kPagePoison, kPage);
            break;
        case Foreign::kReadOnlySection:
            object_.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, quarn::RingSectionSize,
                                             quarn::kRingSectionName));
            break;
        case Foreign::kMutexAsSection:
            object_.Reset(CreateMutexA(nullptr, FALSE, quarn::kRingSectionName));
            break;
        case Foreign::kEventAsMutex:
            object_.Reset(CreateEventA(nullptr, TRUE, FALSE, quarn::kRingOwnerMutexName));
            break;
        case Foreign::kHeldMutex:
            holder_ = std::make_unique<Holder>();
            ASSERT_TRUE(holder_->Start());
            break;
        case Foreign::kMutexAsLock:
            object_.Reset(CreateMutexA(nullptr, FALSE, quarn::kAccessLockName));
            break;
        case Foreign::kSectionAsLock:
            object_.Reset(
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kPage, quarn::kAccessLockName));
            break;
        }
        if (GetParam().kind != Foreign::kHeldMutex) {
            ASSERT_TRUE(object_) << "cannot create the foreign object: error " << GetLastError();
        }
    }
    void TearDown() override
    {
        QuarnTest::TearDown();
        holder_.reset();
    }

    // The owner mutex taken by a thread of its own, which keeps it, as
    // another program would.
    struct Holder {
        quarn::UniqueHandle mutex{CreateMutexA(nullptr, FALSE, quarn::kRingOwnerMutexName)};
        quarn::UniqueHandle taken{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        quarn::UniqueHandle done{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        quarn::UniqueHandle thread;
        static DWORD WINAPI Run(LPVOID self)
        {
            auto* h = static_cast<Holder*>(self);
            WaitForSingleObject(h->mutex.Get(), INFINITE);
            SetEvent(h->taken.Get());
            WaitForSingleObject(h->done.Get(), INFINITE);
            ReleaseMutex(h->mutex.Get());
            return 0;
        }
        bool Start()
        {
            thread.Reset(CreateThread(nullptr, 0, Run, this, 0, nullptr));
            return thread && WaitForSingleObject(taken.Get(), 5000) == WAIT_OBJECT_0;
        }
        ~Holder()
        {
            SetEvent(done.Get());
            if (thread)
                WaitForSingleObject(thread.Get(), 5000);
        }
    };

    quarn::UniqueHandle object_;
    quarn::UniqueView<void> view_;
    std::unique_ptr<Holder> holder_;
};

TEST_P(ForeignObjectTest, ExportsWorkOrFailCleanlyAndNothingForeignIsWritten)
{
    const ForeignCase& c = GetParam();
    ASSERT_TRUE(Sim().SetPorts(9, 8, 7));
    ASSERT_TRUE(Sim().EepromSet(300, 0x21));

    GuardedByte value, value2, p1, p2, p3, mask;
    const int write = Dll().DoEEPROMWrite(300, 0x43);
    const int read = Dll().DoEEPROMRead(300, value.Get());
    const int read2 = Dll().DoEEPROMRead2(300, value2.Get());
    const int ports = Dll().DoGetInDataPorts(p1.Get(), p2.Get(), p3.Get(), mask.Get());
    if (c.exportsWork) {
        EXPECT_EQ(write, 0);
        EXPECT_EQ(read, 0);
        EXPECT_EQ(*value.Get(), 0x43);
        EXPECT_EQ(read2, 0x43);
        EXPECT_EQ(ports, 0);
        EXPECT_EQ(*mask.Get(), 7);
        EXPECT_EQ(*p3.Get(), 7);
    } else {
        EXPECT_EQ(write, 1);
        EXPECT_EQ(read, 1);
        EXPECT_EQ(*value.Get(), kPoison);
        EXPECT_EQ(read2, 1000);
        EXPECT_EQ(*value2.Get(), kPoison);
        EXPECT_EQ(ports, 1);
        EXPECT_EQ(*mask.Get(), kPoison);
        EXPECT_EQ(Sim().EepromGet(300), std::optional<std::uint8_t>(0x21)) << "a failed write changed the EEPROM";
        EXPECT_TRUE(Requests().empty()) << "a request reached the device without the lock";
    }
    for (const GuardedByte* b : {&value, &value2, &p1, &p2, &p3, &mask})
        EXPECT_TRUE(b->RestUntouched());
    EXPECT_EQ(Dll().TestDriver(), QUARN_DRIVER_REACHABLE);

    // The pump: fed bytes reach the ring only where the library has its
    // ring and is its writer.
    const std::vector<std::uint8_t> bytes{0x10, 0x20, 0x30};
    ASSERT_TRUE(Sim().Feed(bytes));
    if (c.ring == Ring::kFills) {
        const ULONGLONG deadline = NowMs() + 5000;
        while (Stats().waiting > 0 && NowMs() < deadline)
            Sleep(5);
        EXPECT_EQ(Stats().waiting, 0u) << "the pump did not drain";
        EXPECT_EQ(Stats().delivered, bytes.size());
    } else if (c.ring == Ring::kMapped) {
        const ULONGLONG deadline = NowMs() + 1000;
        while (Stats().waiting > 0 && NowMs() < deadline)
            Sleep(5);
        if (Stats().delivered > 0) {
            quarn::UniqueView<void> view(MapViewOfFile(object_.Get(), FILE_MAP_READ, 0, 0, quarn::RingSectionSize));
            ASSERT_TRUE(view);
            const auto* section = static_cast<const std::uint8_t*>(view.Get());
            const long position = *reinterpret_cast<const long*>(section + quarn::RingWritePosOffset);
            EXPECT_EQ(position, 3);
            EXPECT_EQ(std::vector<std::uint8_t>(section, section + 3), bytes);
        }
    } else {
        // Nothing may take them while the library has no ring to put them
        // in (or another program holds the writer's mutex): a few drains'
        // time later they are still waiting.
        for (int tick = 0; tick < 20; ++tick) {
            Sleep(10);
            EXPECT_EQ(Stats().delivered, 0u) << "bytes left the device with nowhere to go";
        }
    }
    if (view_) {
        for (DWORD i = 0; i < kPage; ++i)
            ASSERT_EQ(static_cast<BYTE*>(view_.Get())[i], kPagePoison) << "the foreign section was written at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Objects, ForeignObjectTest, testing::ValuesIn(kForeignCases),
                         quarntest::CaseName());

}  // namespace
