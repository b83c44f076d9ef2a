// quarnctl --verbose and quarnctl lock, run as a technician runs them while
// another process holds the device lock or owns the ring: what they say
// holds up a call (the holder, its end and take-over, the release by force,
// the ring's owner and its end, a failed request), each against a real
// holder in another process and the simulated device.
#include "common/lock_record.h"
#include "tests/support/child_process.h"
#include "tests/support/json_check.h"
#include "tests/support/named_objects.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::RunProgram;
using quarntest::RunResult;
using quarntest::WaitUntil;
using Args = std::vector<std::string>;

constexpr DWORD kOk = 0;

RunResult Quarnctl(const Args& args, DWORD timeoutMs = 60000)
{
    return RunProgram("quarnctl", args, timeoutMs);
}

bool Says(const std::string& output, const std::string& text)
{
    return output.find(text) != std::string::npos;
}

// The lock's record, mapped read-only as any other program maps it.
class Record {
public:
    const volatile quarn::LockRecord* Get()
    {
        if (!view_) {
            mapping_.Reset(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kLockRecordName));
            if (mapping_)
                view_.Reset(static_cast<quarn::LockRecord*>(
                    MapViewOfFile(mapping_.Get(), FILE_MAP_READ, 0, 0, sizeof(quarn::LockRecord))));
        }
        return view_.Get();
    }

    // The named holder's process, 0 when nobody is named.
    DWORD HolderProcess()
    {
        const auto* record = Get();
        if (record == nullptr)
            return 0;
        const LONG64 word = quarn::ReadLockWord(*record);
        quarn::LockHolderIdentity holder;
        return quarn::MarkOf(word) == quarn::LockMark::kNamed && quarn::ReadLockHolder(*record, word, holder)
                   ? holder.ProcessId
                   : 0;
    }

    DWORD RingOwnerProcess()
    {
        const auto* record = Get();
        return record == nullptr ? 0 : static_cast<DWORD>(record->RingOwnerProcessId);
    }

    ULONG Generation()
    {
        const auto* record = Get();
        return record == nullptr ? 0 : quarn::GenerationOf(quarn::ReadLockWord(*record));
    }

private:
    quarn::UniqueHandle mapping_;
    quarn::UniqueView<quarn::LockRecord> view_;
};

// The lock command's JSON line, empty without one.
std::string LockJson(const std::string& output)
{
    const std::size_t at = output.find("{\"lock\":");
    if (at == std::string::npos)
        return "";
    const std::size_t end = output.find('\n', at);
    std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The member at a dotted path ("lock.holder.pid") of a JSON object, as its
// text (a string's without its quotes).
std::string Field(std::string json, const std::string& path)
{
    for (std::size_t from = 0;;) {
        const std::size_t dot = path.find('.', from);
        const auto members = quarntest::JsonReader::Object(json);
        if (!members)
            return "<not an object: " + json + ">";
        const auto member = members->find(path.substr(from, dot == std::string::npos ? dot : dot - from));
        if (member == members->end())
            return "<no " + path + ">";
        json = member->second;
        if (dot == std::string::npos)
            return json;
        from = dot + 1;
    }
}

class QuarnctlVerboseTest : public quarntest::SimTest {
protected:
    // A host of this library that stays loaded: its pump owns the ring when
    // it is the first.
    std::unique_ptr<ChildProcess> StartLibraryHost()
    {
        NamedEvent loaded("verbose-host-loaded");
        auto host = ChildProcess::Start("quarn_test_helper", {"run", "load", "signal:" + loaded.Name(), "sleep:forever"});
        EXPECT_TRUE(host && loaded.Wait(30000)) << "the host did not load the library";
        EXPECT_TRUE(WaitUntil([&] { return record_.RingOwnerProcess() == host->Id(); }, 10000))
            << "the record does not name the host as the ring's owner";
        return host;
    }

    // Holds the host's pump inside a request that the device delays: the
    // host holds the lock, named, for delayMs from about now.
    void HoldInDelayedRequest(const ChildProcess& host, DWORD delayMs)
    {
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, delayMs));
        ASSERT_TRUE(WaitUntil([&] { return record_.HolderProcess() == host.Id() && Stats().delayed_pending == 1; },
                              5000))
            << "the host's pump did not take the delayed request";
    }

    Record record_;
};

// A holder of this library: the lock command names it (process, thread,
// program, this library, for how long); a call behind it says whom it waits
// for and, after, how long it took.
TEST_F(QuarnctlVerboseTest, HolderOfThisLibraryIsNamedWithItsProcessAndHowLong)
{
    auto host = StartLibraryHost();
    ASSERT_TRUE(host);
    HoldInDelayedRequest(*host, 2500);
    const ULONGLONG heldFrom = quarntest::NowMs();

    const RunResult lock = Quarnctl({"lock", "--json"});
    ASSERT_EQ(lock.exitCode, kOk) << lock.output;
    const auto json = LockJson(lock.output);
    ASSERT_FALSE(json.empty()) << lock.output;
    EXPECT_EQ(Field(json, "lock.state"), "held") << lock.output;
    EXPECT_EQ(Field(json, "lock.holder.pid"), std::to_string(host->Id())) << lock.output;
    EXPECT_EQ(Field(json, "lock.holder.process"), "quarn_test_helper.exe") << lock.output;
    EXPECT_EQ(Field(json, "lock.holder.library"), "this") << lock.output;
    EXPECT_EQ(Field(json, "lock.holder.ring_pump"), "true") << lock.output;
    EXPECT_EQ(Field(json, "lock.holder.ended"), "false") << lock.output;
    const unsigned long heldMs = std::stoul(Field(json, "lock.holder.held_ms"));
    EXPECT_GT(heldMs, 0ul) << lock.output;
    EXPECT_LE(heldMs, quarntest::NowMs() - heldFrom + 200) << lock.output;
    EXPECT_EQ(Field(json, "ring.owner.pid"), std::to_string(host->Id())) << lock.output;

    const RunResult read = Quarnctl({"--verbose", "eeprom", "read", "0"});
    ASSERT_EQ(read.exitCode, kOk) << read.output;
    const std::string holder = "held by pid " + std::to_string(host->Id()) + " (quarn_test_helper.exe), thread ";
    EXPECT_TRUE(Says(read.output, "DoEEPROMRead(0x0000) waits for the lock, which is " + holder)) << read.output;
    EXPECT_TRUE(Says(read.output, "the ring owner's receive pump, for ")) << read.output;
    EXPECT_TRUE(Says(read.output, "DoEEPROMRead(0x0000) returned 0 after ")) << read.output;
    EXPECT_TRUE(Says(read.output, "\n0x0000 0x")) << "the result itself: " << read.output;
}

// A plain holder (an older library, or a program that takes the event
// itself) names nobody; the tools say so, and the call gets in after it.
TEST_F(QuarnctlVerboseTest, PlainHolderIsToldAsOneThatNamesNobody)
{
    NamedEvent taken("verbose-plain-taken");
    auto plain = ChildProcess::Start("quarn_test_helper",
                                     {"run", "take-lock", "signal:" + taken.Name(), "sleep:3000", "free-lock", "sleep:forever"});
    ASSERT_TRUE(plain && taken.Wait(30000));

    const RunResult lock = Quarnctl({"lock", "--json"});
    ASSERT_EQ(lock.exitCode, kOk) << lock.output;
    const auto json = LockJson(lock.output);
    ASSERT_FALSE(json.empty()) << lock.output;
    EXPECT_EQ(Field(json, "lock.state"), "held_naming_nobody") << lock.output;
    EXPECT_EQ(Field(json, "lock.holder.library"), "older_or_none") << lock.output;

    const RunResult read = Quarnctl({"--verbose", "eeprom", "read", "0"});
    ASSERT_EQ(read.exitCode, kOk) << read.output;
    EXPECT_TRUE(Says(read.output, "DoEEPROMRead(0x0000) waits for the lock, which is held by a holder that names "
                                  "nobody (an older quarn.dll"))
        << read.output;
    EXPECT_TRUE(Says(read.output, "DoEEPROMRead(0x0000) returned 0 after ")) << read.output;
}

// A holder of this library killed while it holds the lock: the call behind
// it says that the holder ended and that the lock was taken over, and gets
// it long before the time-out.
TEST_F(QuarnctlVerboseTest, KilledHolderIsToldEndedAndTakenOver)
{
    auto host = StartLibraryHost();
    ASSERT_TRUE(host);
    HoldInDelayedRequest(*host, 15000);
    const ULONG generation = record_.Generation();

    auto read = ChildProcess::Start("quarnctl", {"--verbose", "eeprom", "read", "0"});
    ASSERT_TRUE(read);
    ASSERT_TRUE(WaitUntil([&] { return Says(read->Output(), "waits for the lock, which is held by pid " +
                                                                std::to_string(host->Id())); },
                          10000))
        << read->Output();
    host->Kill();
    const ULONGLONG killedAt = quarntest::NowMs();
    ASSERT_EQ(read->Wait(30000), kOk) << read->Output();
    EXPECT_LT(quarntest::NowMs() - killedAt, 5000u) << "the call waited for the time-out";
    const std::string output = read->Output();
    EXPECT_TRUE(Says(output, "its holder pid " + std::to_string(host->Id())) &&
                Says(output, "had ended holding the lock: it was taken over"))
        << output;
    EXPECT_TRUE(Says(output, "DoEEPROMRead(0x0000) returned 0 after ")) << output;
    EXPECT_GT(record_.Generation(), generation) << "the lock was not freed for the dead holder";

    const RunResult lock = Quarnctl({"lock", "--json"});
    const auto json = LockJson(lock.output);
    ASSERT_FALSE(json.empty()) << lock.output;
    EXPECT_NE(Field(json, "ring.owner.pid"), std::to_string(host->Id())) << "the ring still names the dead owner";
}

// A plain holder that never lets go: after the 20 s time-out the library
// frees the lock by force and shows its error box; the call says so, with
// its failure's code.
TEST_F(QuarnctlVerboseTest, ForcedReleaseAfterTheTimeOutIsTold)
{
    NamedEvent taken("verbose-forever-taken");
    auto plain = ChildProcess::Start("quarn_test_helper", {"hold-lock", taken.Name()});
    ASSERT_TRUE(plain && taken.Wait(30000));

    auto read = ChildProcess::Start("quarnctl", {"--verbose", "eeprom", "read", "0"});
    ASSERT_TRUE(read);
    // With a display the box waits for its OK; without one it returns at once.
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (const HWND box = FindWindowA("#32770", "Error"))
                PostMessageA(box, WM_COMMAND, IDOK, 0);
            return WaitForSingleObject(read->Handle(), 0) == WAIT_OBJECT_0;
        },
        40000))
        << read->Output();
    ASSERT_TRUE(read->Wait(10000)) << read->Output();
    const std::string output = read->Output();
    EXPECT_TRUE(Says(output, "held by a holder that names nobody")) << output;
    EXPECT_TRUE(Says(output, "still: DoEEPROMRead(0x0000) waits for the lock")) << output;
    EXPECT_TRUE(Says(output, "the lock held by a holder that names nobody was freed (the 20 s time-out")) << output;
    // Its own 20 s, or later when another waiter of the process (its pump)
    // timed out first and took the freed lock.
    EXPECT_TRUE(Says(output, "DoEEPROMRead(0x0000) failed after 2") &&
                Says(output, "returned 1, error 1460 (") && Says(output, "the library freed it by force"))
        << output;
}

// The ring's owner killed while a command runs: the watch says that it
// ended and which pump took the ring over.
TEST_F(QuarnctlVerboseTest, RingOwnersEndAndItsSuccessorAreTold)
{
    auto host = StartLibraryHost();
    ASSERT_TRUE(host);
    auto monitor = ChildProcess::Start("quarnctl", {"--verbose", "monitor", "--seconds", "10"});
    ASSERT_TRUE(monitor);
    const std::string owner = "the ring's owner is pid " + std::to_string(host->Id()) + " (quarn_test_helper.exe)";
    ASSERT_TRUE(WaitUntil([&] { return Says(monitor->Output(), owner); }, 10000)) << monitor->Output();
    host->Kill();
    // The end itself can take Wine a while when the host's pump is inside a
    // request to the driver; the successor is told once it has the ring.
    ASSERT_TRUE(host->Wait(5000)) << "the killed owner did not end";
    const std::string successor = "the ring's owner was pid " + std::to_string(host->Id()) +
                                  " (quarn_test_helper.exe, ended); now the ring's owner is pid " +
                                  std::to_string(monitor->Id()) + " (quarnctl.exe, this process)";
    EXPECT_TRUE(WaitUntil([&] { return Says(monitor->Output(), successor); }, 5000)) << monitor->Output();
    ASSERT_TRUE(monitor->Wait(30000)) << monitor->Output();
}

// A request that the device fails: the call's result and error, beside the
// failure line that quarnctl prints without --verbose too.
TEST_F(QuarnctlVerboseTest, FailedRequestIsToldWithItsResultAndError)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_FAIL, 1000));
    const RunResult read = Quarnctl({"--verbose", "eeprom", "read", "0"});
    ASSERT_TRUE(read.exitCode) << read.output;
    EXPECT_EQ(*read.exitCode, 1u) << read.output;
    EXPECT_TRUE(Says(read.output, "DoEEPROMRead(0x0000) failed after ")) << read.output;
    EXPECT_TRUE(Says(read.output, ": returned 1, error 1117 (")) << read.output;
}

// Without --verbose nothing of this is said.
TEST_F(QuarnctlVerboseTest, WithoutVerboseNothingIsTold)
{
    auto host = StartLibraryHost();
    ASSERT_TRUE(host);
    HoldInDelayedRequest(*host, 1500);
    const RunResult read = Quarnctl({"eeprom", "read", "0"});
    ASSERT_EQ(read.exitCode, kOk) << read.output;
    EXPECT_FALSE(Says(read.output, "waits for the lock")) << read.output;
    EXPECT_EQ(read.output.rfind("0x0000 0x", 0), 0u) << read.output;
}

// The library names its ring's owner in the record while its pump holds
// the ring, and takes the name away when it lets go (an unload).
TEST_F(QuarnctlVerboseTest, RecordNamesTheRingsOwnerWhileItOwnsIt)
{
    NamedEvent loaded("verbose-owner-loaded"), unload("verbose-owner-unload"), unloaded("verbose-owner-unloaded");
    auto host = ChildProcess::Start("quarn_test_helper", {"run", "load", "signal:" + loaded.Name(), "wait:" + unload.Name(),
                                                          "unload", "signal:" + unloaded.Name(), "sleep:forever"});
    ASSERT_TRUE(host && loaded.Wait(30000));
    EXPECT_TRUE(WaitUntil([&] { return record_.RingOwnerProcess() == host->Id(); }, 10000));
    const auto* record = record_.Get();
    ASSERT_NE(record, nullptr);
    const DWORD published = static_cast<DWORD>(record->RingPublishedAt);
    EXPECT_TRUE(WaitUntil([&] { return static_cast<DWORD>(record->RingPublishedAt) != published; }, 2000))
        << "the pump does not note its publications";
    unload.Set();
    ASSERT_TRUE(unloaded.Wait(30000));
    EXPECT_EQ(record_.RingOwnerProcess(), 0u) << "an unloaded owner is still named";
}

}  // namespace
