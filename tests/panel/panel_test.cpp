// quarnpanel as the people at the bench use it: the real window under
// Xvfb, in its own process, driven through its controls by this program
// against the simulated device.
#include "tests/panel/panel_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NowMs;
using quarntest::PanelDriver;
using quarntest::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

// Runs the real panel in its own process against the simulated device and checks what its controls
// show. Tests built on the fixture get a fresh panel each, used only once its status strip reports
// the driver reachable, and closed before the simulator's own teardown. A test changes the device
// through its control channel or works the panel's fields, buttons and grid, then polls until the
// expected text or cell state appears, because the panel answers in its own time. Where it
// matters, the device is then read directly, so that the panel's word is not the only evidence.
// The lock holder test starts its processes itself, since there a host has to load the library
// before the panel does.
std::string TempPath(const char* name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // GetTempPathA returns the folder with its closing backslash, so the name is joined on
    // directly.
    return std::string(folder) + quarntest::UniqueName(name) + ".bin";
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the panel is told to open it. Binary mode keeps a 0x0A byte from becoming two bytes.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, which then fails the caller's comparison
    // with the bytes it expects.
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Builds numbers as the panel writes them, so that texts can be compared whole: upper-case digits,
// padded with zeros to at least the given count. Hex(0x5A) gives "0x5A" and Hex(0x100, 4) gives
// "0x0100"; a larger value is not cut.
std::string Hex(unsigned value, int digits = 2)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The text form of a lamp row, highest bit first: 0xA5 gives "10100101".
std::string Bits(std::uint8_t value)
{
    std::string bits;
    for (int bit = 7; bit >= 0; --bit)
        bits += (value >> bit) & 1 ? '1' : '0';
    return bits;
}

// The number after "Received: ", without its commas.
unsigned long long Number(const std::string& text)
{
    // Text before the first digit is skipped and commas inside the number are passed over, so
    // "Received: 1,234 bytes" gives 1234. A text without digits gives 0.
    unsigned long long n = 0;
    bool any = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + static_cast<unsigned>(c - '0');
            any = true;
        } else if (c != ',' && any) {
            // Ends at the first other character after the number, so that in "read 37 of 2048
            // bytes" the second number is not joined on to the 37.
            break;
        }
    }
    return n;
}

// The pointer to the panel stays null when the set-up fails before the window appears, so the
// teardown has to check it; a test body runs only after a set-up without fatal failures.
class PanelTest : public quarntest::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // A failed ASSERT in the base's SetUp returns from that function only. Without this check
        // a panel would be started although the simulator is not ready.
        if (HasFatalFailure())
            return;
        panel_ = PanelDriver::Start();
        ASSERT_TRUE(panel_) << "the panel's window did not appear";
        // Tests begin only after the panel has reported the device once, so a slow start does not
        // count against the time limits they measure.
        ASSERT_TRUE(panel_->WaitForText(IDC_ST_DRIVER, "Driver: reachable", 15000, true))
            << panel_->Text(IDC_ST_DRIVER);
    }

    // Also runs after a failed set-up. The panel is closed first, so that it no longer polls the
    // device while the base class finishes with the simulator.
    void TearDown() override
    {
        if (panel_) {
            EXPECT_TRUE(panel_->Close()) << "the panel did not end when its window was closed";
        }
        SimTest::TearDown();
    }

    PanelDriver& Panel() { return *panel_; }

    // Sets a range of the device's EEPROM through its control channel.
    void SetEeprom(unsigned first, const Bytes& bytes)
    {
        // Sets one address per call. A failed ASSERT leaves only this helper: the failure is
        // recorded, but the calling test goes on.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            ASSERT_TRUE(Sim().EepromSet(first + static_cast<unsigned>(i), bytes[i]));
    }

    // Reads the device directly, not through the panel, which makes it an independent check of
    // what the panel wrote. An address that gives no value counts as 0.
    Bytes GetEeprom(unsigned first, unsigned count)
    {
        Bytes bytes;
        for (unsigned i = 0; i < count; ++i)
            bytes.push_back(Sim().EepromGet(first + i).value_or(0));
        return bytes;
    }

    // Reads an inclusive range through the panel and returns once the result line reports the
    // whole of it, so the grid can be checked straight after. The two address fields keep the
    // range, which the keyboard test relies on for F5 and Ctrl+S.
    void ReadRange(unsigned first, unsigned last)
    {
        ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, Hex(first, 4)));
        ASSERT_TRUE(Panel().SetText(IDC_EE_TO, Hex(last, 4)));
        Panel().Click(IDC_EE_READ);
        // Both numbers are the full count, so a read that stopped early does not match: 0x100 to
        // 0x11F gives "Read 32 of 32".
        const std::string done = "Read " + std::to_string(last - first + 1) + " of " + std::to_string(last - first + 1);
        ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, done, 30000, true)) << Panel().Text(IDC_EE_RESULT);
    }

    // Photographs one pane, or the whole window when paneId is 0. The count of colours catches a
    // picture in which nothing was drawn.
    void Shoot(const char* name, int paneId)
    {
        RECT rect;
        GetWindowRect(paneId == 0 ? Panel().Window() : Panel().Item(paneId), &rect);
        const std::string path = quarntest::ShotFolder() + name + ".png";
        const auto shot = quarntest::SaveScreenPng(rect, path);
        ASSERT_TRUE(shot) << "cannot write " << path;
        EXPECT_GT(shot->colours, 8) << name << ": the picture is blank";
    }

private:
    std::unique_ptr<PanelDriver> panel_;
};

// ---- Ports ------------------------------------------------------------------

TEST_F(PanelTest, PortsSetOnTheDeviceAppearWithin300MsLampsIncluded)
{
    struct Ports {
        std::uint8_t p1, p2, p3;
    };
    // Neighbouring cases differ in other bits each time, so the change marks differ too: from the
    // third case to the fourth, port 3 goes from 0x5A to 0xA5 and all eight bits change, while
    // port 1 goes from 0x80 to 0x13 and marks 0x93.
    const Ports cases[] = {{0x12, 0x34, 0xA5}, {0x00, 0xFF, 0x01}, {0x80, 0x7F, 0x5A}, {0x13, 0x34, 0xA5}};
    // The values last set on the device. They must match the zeros set next, because the expected
    // change marks are worked out from them.
    Ports before{0, 0, 0};
    ASSERT_TRUE(Sim().SetPorts(0, 0, 0));
    // The panel has to have shown the zeros first; otherwise the first case's marks would be
    // measured against whatever it showed before.
    ASSERT_TRUE(Panel().WaitForText(IDC_PORT_LAMPS + 2, "00000000", 2000));
    for (const Ports& ports : cases) {
        SCOPED_TRACE(Hex(ports.p1) + " " + Hex(ports.p2) + " " + Hex(ports.p3));
        // The last change's marks fade first, so that this one's are its own.
        ASSERT_TRUE(WaitUntil([&] { return Panel().Send(IDC_PORT_LAMPS, LAMPS_GETCHANGED).value_or(-1) == 0 &&
                                           Panel().Send(IDC_PORT_LAMPS + 1, LAMPS_GETCHANGED).value_or(-1) == 0 &&
                                           Panel().Send(IDC_PORT_LAMPS + 2, LAMPS_GETCHANGED).value_or(-1) == 0; },
                              3000));
        const std::uint8_t values[3] = {ports.p1, ports.p2, ports.p3};
        const std::uint8_t old[3] = {before.p1, before.p2, before.p3};
        ASSERT_TRUE(Sim().SetPorts(ports.p1, ports.p2, ports.p3));
        // The clock starts after the control call has returned, so that call's own time is not
        // charged to the panel.
        const ULONGLONG set = NowMs();
        // True only when hexadecimal, decimal and lamps agree for all three ports in one pass, so
        // the measured time is that of the last control to follow.
        auto shown = [&] {
            for (int i = 0; i < 3; ++i)
                if (Panel().Text(IDC_PORT_HEX + i) != Hex(values[i]) ||
                    Panel().Text(IDC_PORT_DEC + i) != std::to_string(values[i]) ||
                    Panel().Text(IDC_PORT_LAMPS + i) != Bits(values[i]))
                    return false;
            return true;
        };
        // Waits longer than the 300 ms allowed, so that a late panel is reported with the time it
        // took and not just as a timeout.
        ASSERT_TRUE(WaitUntil(shown, 2000)) << Panel().Text(IDC_PORT_HEX) << " " << Panel().Text(IDC_PORT_LAMPS);
        const ULONGLONG took = NowMs() - set;
        EXPECT_LE(took, 300u) << "the ports appeared after " << took << " ms";
        // The bits that changed are shown as changed for a moment, the
        // others not.
        for (int i = 0; i < 3; ++i) {
            // An empty answer means that the control did not reply, which is kept apart from a
            // reply of 0, meaning that no bit is marked.
            const auto changed = Panel().Send(IDC_PORT_LAMPS + i, LAMPS_GETCHANGED);
            ASSERT_TRUE(changed);
            // The mask is the exclusive or of new and old value: 0x34 to 0xFF on port 2 must mark
            // 0xCB.
            EXPECT_EQ(*changed, values[i] ^ old[i]) << "port " << i + 1;
        }
        before = ports;
    }
}

// Measures the rate at the device, by counting the port requests that reach it in two seconds. Ten
// a second should give about 20, and 14 to 22 is accepted; two a second should give about 4, and 3
// to 6 is accepted.
TEST_F(PanelTest, ThePollRateIsSettable)
{
    auto requestsIn = [&](DWORD ms) {
        const unsigned long before = Stats().requests[SIM_FUNC_IN_PORTS];
        Sleep(ms);  // counting over a fixed span is the measurement itself
        return Stats().requests[SIM_FUNC_IN_PORTS] - before;
    };
    const unsigned long atTen = requestsIn(2000);
    ASSERT_TRUE(Panel().SetText(IDC_POLL_RATE, "2"));
    ASSERT_TRUE(Panel().WaitForText(IDC_PORTS_INFO, "Read 2 times a second", 2000));
    // Longer than one period at the new rate (500 ms), so the change-over is past before the
    // second count begins.
    Sleep(600);
    const unsigned long atTwo = requestsIn(2000);
    EXPECT_GE(atTen, 14u);
    EXPECT_LE(atTen, 22u);
    EXPECT_GE(atTwo, 3u);
    EXPECT_LE(atTwo, 6u);
}

// ---- Status strip: the driver ------------------------------------------------

TEST_F(PanelTest, UnpluggingShowsNotReachableWithin1500MsAndPluggingInShowsItBack)
{
    // The second round shows that a panel which has recovered once still notices the next
    // unplugging.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(Sim().SetPlugged(false));
        ULONGLONG start = NowMs();
        ASSERT_TRUE(Panel().WaitForText(IDC_ST_DRIVER, "Driver: not reachable", 3000, true))
            << Panel().Text(IDC_ST_DRIVER);
        // The wait above allows 3 s, so a panel that is late but working fails here, on the limit
        // itself.
        EXPECT_LE(NowMs() - start, 1500u);
        // The cause is the one the library names in the thread's last error.
        EXPECT_TRUE(Panel().WaitForText(IDC_ST_FAILURE, "reading the ports: the device's driver cannot be reached", 2000))
            << Panel().Text(IDC_ST_FAILURE);
        ASSERT_TRUE(Sim().SetPlugged(true));
        start = NowMs();
        ASSERT_TRUE(Panel().WaitForText(IDC_ST_DRIVER, "Driver: reachable", 3000, true)) << Panel().Text(IDC_ST_DRIVER);
        EXPECT_LE(NowMs() - start, 1500u);
    }
    // Losing the device twice must not change what the strip says about the ring's writer.
    EXPECT_EQ(Panel().Text(IDC_ST_RING), "Ring: a process writes it");
}

// ---- No old value shown as current ------------------------------------------------

// A read that fails (the device taken away, every request failing) leaves
// no value looking current: the ports and their lamps are cleared with the
// failure beside them, and the EEPROM grid greys what its failed read did
// not reach (and, when the device went away, every byte it showed), until
// the next good read.
TEST_F(PanelTest, AFailedReadShowsNoOldValueAsCurrent)
{
    struct Case {
        const char* name;
        bool unplug;               // else every request fails (STATUS_IO_DEVICE_ERROR)
        const char* portsCause;    // a part of the line beside the ports
        bool othersStale;          // bytes outside the failed range go grey too
    };
    // The two ways a read can fail. 1117 is ERROR_IO_DEVICE, the Win32 code that
    // STATUS_IO_DEVICE_ERROR is turned into. Only the unplugged device makes bytes outside the
    // failed range stale.
    const Case cases[] = {
        {"unplugged", true, "Read failed: no driver (unplugged?)", true},
        {"failing_requests", false, "Read failed: error 1117", false},
    };
    Bytes bytes;
    // Address 0x100 + i holds 0xA0 + i, so each cell can be told from its neighbours, and 0x105
    // must later be described as 0xA5.
    for (unsigned i = 0; i < 32; ++i)
        bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Sim().SetPorts(0x12, 0x34, 0x56));
        // The panel has to show good values before the failure; otherwise there would be no old
        // value to clear.
        ASSERT_TRUE(Panel().WaitForText(IDC_PORT_LAMPS + 2, Bits(0x56), 3000)) << Panel().Text(IDC_PORT_LAMPS + 2);
        SetEeprom(0x100, bytes);
        // Reads 32 bytes, while the failing read further down asks for the first 16 only. 0x110 is
        // thus a good byte outside the failed range.
        ReadRange(0x100, 0x11F);
        ASSERT_EQ(Panel().GridCell(0x110).state, GRID_READ);

        // The failure has to last until it is undone at the end of the case, because the panel
        // goes on polling the ports in the meantime.
        ASSERT_TRUE(c.unplug ? Sim().SetPlugged(false) : Sim().Fault(SIM_FAULT_FAIL, 100000));
        ASSERT_TRUE(Panel().WaitForText(IDC_PORTS_INFO, c.portsCause, 3000, true)) << Panel().Text(IDC_PORTS_INFO);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Panel().Text(IDC_PORT_HEX + i), "--");
            EXPECT_EQ(Panel().Text(IDC_PORT_DEC + i), "--");
            EXPECT_EQ(Panel().Text(IDC_PORT_LAMPS + i), "") << "the lamps still show bits";
            // Zero is required, not merely an answer: an old bit pattern could be partly worked
            // out from marks left standing.
            EXPECT_EQ(Panel().Send(IDC_PORT_LAMPS + i, LAMPS_GETCHANGED), 0) << "a change mark tells the old bits";
        }
        ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, "0x100"));
        ASSERT_TRUE(Panel().SetText(IDC_EE_TO, "0x10F"));
        Panel().Click(IDC_EE_READ);
        ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Read stopped at 0x0100: ", 30000, true))
            << Panel().Text(IDC_EE_RESULT);
        // The read stopped on its first address, which is therefore marked unread. The addresses
        // after it were never tried again and keep their bytes as stale.
        EXPECT_EQ(Panel().GridCell(0x100).state, GRID_UNREAD);
        for (unsigned a = 0x101; a <= 0x10F; ++a) {
            const PanelDriver::Cell cell = Panel().GridCell(a);
            EXPECT_EQ(cell.state, GRID_STALE) << Hex(a, 4);
            EXPECT_EQ(cell.value, bytes[a - 0x100]) << "the earlier byte is kept, greyed: " << Hex(a, 4);
        }
        // The cell outside the failed range separates the two cases: a vanished device puts every
        // shown byte in doubt, a failed request only those it was asked for.
        EXPECT_EQ(Panel().GridCell(0x110).state, c.othersStale ? GRID_STALE : GRID_READ);
        // The cell line describes the byte under the cursor. The assertion checks only that the
        // grid answered, not what it returned.
        ASSERT_TRUE(Panel().Send(IDC_EE_GRID, GRID_SETCURSOR, 0x105));
        EXPECT_TRUE(Panel().WaitForText(IDC_EE_CELL, "0x0105: 0xA5 from an earlier read, not current", 2000))
            << Panel().Text(IDC_EE_CELL);
        // The driver line is checked for the unplugged device alone; the case of failing requests
        // makes no demand on it.
        if (c.unplug)
            EXPECT_TRUE(Panel().WaitForText(IDC_ST_DRIVER, "Driver: not reachable", 3000, true));
        Shoot((std::string("stale-") + c.name).c_str(), 0);

        ASSERT_TRUE(c.unplug ? Sim().SetPlugged(true) : Sim().ClearFault());
        // The ports come back by themselves, since the panel polls them. The grid needs the new
        // read requested below.
        ASSERT_TRUE(Panel().WaitForText(IDC_PORT_LAMPS, Bits(0x12), 3000)) << Panel().Text(IDC_PORT_LAMPS);
        EXPECT_EQ(Panel().Text(IDC_PORT_HEX + 1), "0x34");
        EXPECT_TRUE(Panel().WaitForText(IDC_PORTS_INFO, "Read 10 times a second", 2000)) << Panel().Text(IDC_PORTS_INFO);
        // A good read of the same range must turn the unread and the stale cells back to read.
        ReadRange(0x100, 0x10F);
        for (unsigned a = 0x100; a <= 0x10F; ++a)
            EXPECT_EQ(Panel().GridCell(a).state, GRID_READ) << Hex(a, 4);
    }
}

// A reply that lacks a port (one byte short): that port shows no value,
// the others theirs, until a reply holds it again.
TEST_F(PanelTest, APortTheReplyLacksShowsNoOldValue)
{
    ASSERT_TRUE(Sim().SetPorts(0x21, 0x43, 0x65));
    // Port 3's value has to be on show before the short replies begin, so that the dashes below
    // are a change and not the starting state.
    ASSERT_TRUE(Panel().WaitForText(IDC_PORT_HEX + 2, "0x65", 3000)) << Panel().Text(IDC_PORT_HEX + 2);
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_SHORT, 100000, SIM_SHORT_ONE_FEWER));
    ASSERT_TRUE(Panel().WaitForText(IDC_PORTS_INFO, "The device's reply lacked a port", 3000, true))
        << Panel().Text(IDC_PORTS_INFO);
    EXPECT_TRUE(Panel().WaitForText(IDC_PORT_HEX + 2, "--", 2000)) << Panel().Text(IDC_PORT_HEX + 2);
    EXPECT_EQ(Panel().Text(IDC_PORT_DEC + 2), "--");
    EXPECT_EQ(Panel().Text(IDC_PORT_LAMPS + 2), "");
    // The ports that the short reply still holds keep their values; only the missing one is
    // cleared.
    EXPECT_EQ(Panel().Text(IDC_PORT_HEX), "0x21");
    EXPECT_EQ(Panel().Text(IDC_PORT_LAMPS + 1), Bits(0x43));
    ASSERT_TRUE(Sim().ClearFault());
    EXPECT_TRUE(Panel().WaitForText(IDC_PORT_HEX + 2, "0x65", 3000)) << Panel().Text(IDC_PORT_HEX + 2);
    EXPECT_EQ(Panel().Text(IDC_PORT_LAMPS + 2), Bits(0x65));
}

// ---- Serial ------------------------------------------------------------------

TEST_F(PanelTest, FedSerialBytesAppearInTheTerminalAsTextAndAsHex)
{
    const std::string line = "hello from the bench\n";
    ASSERT_TRUE(Sim().Feed(Bytes(line.begin(), line.end())));
    ASSERT_TRUE(Panel().WaitForText(IDC_SER_VIEW, "hello from the bench", 3000)) << Panel().Text(IDC_SER_VIEW);
    // The newline counts as a received byte: 20 characters and the newline make "Received: 21
    // bytes".
    EXPECT_TRUE(Panel().WaitForText(IDC_ST_RECEIVED, "Received: " + std::to_string(line.size()) + " bytes", 2000))
        << Panel().Text(IDC_ST_RECEIVED);
    // Switching to hexadecimal has to redraw the bytes already received. The expected text is
    // "hello from", with a wider gap after the eighth byte.
    Panel().Click(IDC_SER_HEX);
    ASSERT_TRUE(Panel().WaitForText(IDC_SER_VIEW, "68 65 6C 6C 6F 20 66 72  6F 6D", 3000)) << Panel().Text(IDC_SER_VIEW);
    const std::string more = "OK";
    ASSERT_TRUE(Sim().Feed(Bytes(more.begin(), more.end())));
    // 0A is the newline of the first line, so finding it directly before 4F 4B shows that new
    // bytes join on to the earlier ones.
    EXPECT_TRUE(Panel().WaitForText(IDC_SER_VIEW, "0A 4F 4B", 3000)) << Panel().Text(IDC_SER_VIEW);
    Panel().Click(IDC_SER_CLEAR);
    EXPECT_TRUE(WaitUntil([&] { return Panel().Text(IDC_SER_VIEW).empty(); }, 2000));
    // Emptying the view on request is not a loss, and the strip must not count it as one.
    EXPECT_EQ(Panel().Text(IDC_ST_LOSSES), "Losses: none");
}

// Save asks for a file with the common dialog; the test fills in its name
// and presses its OK, as a person would.
TEST_F(PanelTest, SaveWritesTheSerialBytesShownIntoAFile)
{
    // The newlines are part of the check: the file must hold the same 18 bytes, with no carriage
    // returns added.
    const std::string text = "line one\nline two\n";
    ASSERT_TRUE(Sim().Feed(Bytes(text.begin(), text.end())));
    ASSERT_TRUE(Panel().WaitForText(IDC_SER_VIEW, "line two", 3000)) << Panel().Text(IDC_SER_VIEW);
    const std::string path = TempPath("panel-serial");
    Panel().Click(IDC_SER_SAVE);
    // #32770 is the window class of Windows dialogs in general, so the title is needed to pick out
    // this one.
    const HWND dialog = quarntest::WaitForWindow("#32770", "Save the serial bytes", 10000);
    ASSERT_NE(dialog, nullptr) << "no file dialog";
    // The name field of the dialog (cmb13, or edt1 in the older form).
    HWND name = GetDlgItem(dialog, 0x47C);
    if (name == nullptr)
        name = GetDlgItem(dialog, 0x480);
    ASSERT_NE(name, nullptr);
    // Widens the path character by character, which is right as long as the temporary folder's
    // path is plain ASCII.
    const std::wstring wide(path.begin(), path.end());
    DWORD_PTR result = 0;
    // Windows carries the text of WM_SETTEXT over to the other process, so a pointer into this one
    // may be passed. The timeout keeps a hung dialog from holding the test.
    ASSERT_TRUE(SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG,
                                    2000, &result));
    // Stands for a press of the dialog's OK button. It is posted, so the test does not wait inside
    // the call while the panel closes the dialog and writes the file.
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(Panel().WaitForText(IDC_SER_INFO, "Saved " + std::to_string(text.size()) + " bytes", 5000))
        << Panel().Text(IDC_SER_INFO);
    EXPECT_EQ(ReadBytes(path), Bytes(text.begin(), text.end()));
    DeleteFileA(path.c_str());
}

TEST_F(PanelTest, ThePlotsRateFollowsAStream)
{
    struct Step {
        unsigned long rate;
    };
    // The order matters: the last step stops the stream, and the checks after the loop look for
    // the 16000 B/s stretch among the plot's earlier seconds.
    for (const Step step : {Step{4000}, Step{16000}, Step{0}}) {
        SCOPED_TRACE("stream " + std::to_string(step.rate) + " B/s");
        ASSERT_TRUE(Sim().Stream(step.rate));
        // Two whole seconds at the new rate before the last complete one.
        const auto atRate = [&](long bytes) {
            // Allows 20 % either way, so 4000 B/s accepts 3200 to 4800 bytes in a second. A
            // stopped stream must give exactly 0, and the -1 put in for a missing answer fails in
            // each case.
            return step.rate == 0 ? bytes == 0
                                  : bytes >= static_cast<long>(step.rate * 8 / 10) && bytes <= static_cast<long>(step.rate * 12 / 10);
        };
        ASSERT_TRUE(WaitUntil([&] { return atRate(Panel().Send(IDC_SER_PLOT, PLOT_GETSECOND, 0).value_or(-1)) &&
                                           atRate(Panel().Send(IDC_SER_PLOT, PLOT_GETSECOND, 1).value_or(-1)); },
                              6000))
            << Panel().Text(IDC_SER_PLOT);
        // The strip's rate is separate from the plot, and its text has to lie within the same
        // bounds.
        EXPECT_TRUE(atRate(static_cast<long>(Number(Panel().Text(IDC_ST_RATE))))) << Panel().Text(IDC_ST_RATE);
        EXPECT_EQ(Panel().Text(IDC_SER_PLOT).rfind("now ", 0), 0u) << Panel().Text(IDC_SER_PLOT);
    }
    // The seconds back: the 16000 B/s stretch is still on the plot.
    long peak = 0;
    // Looks through each second the plot keeps; the highest must still reach 12800, the lower
    // bound for the 16000 B/s step.
    for (WPARAM back = 0; back < PLOT_SECONDS; ++back)
        peak = std::max(peak, static_cast<long>(Panel().Send(IDC_SER_PLOT, PLOT_GETSECOND, back).value_or(-1)));
    EXPECT_GE(peak, 16000 * 8 / 10);
    // One step past the oldest second must be refused with -1. A missing answer becomes 0 here, so
    // that it cannot pass for the refusal.
    EXPECT_EQ(Panel().Send(IDC_SER_PLOT, PLOT_GETSECOND, PLOT_SECONDS).value_or(0), -1);
    EXPECT_EQ(Panel().Text(IDC_ST_LOSSES), "Losses: none");
}

TEST_F(PanelTest, ARingLapLostBehindAPausedViewIsMarkedAndNoneWithoutPause)
{
    struct Case {
        const char* name;
        bool pause;
    };
    // The case without a pause comes first, because it expects the strip to report no losses at
    // all, and the paused case then adds a lap.
    for (const Case c : {Case{"not paused", false}, Case{"paused", true}}) {
        SCOPED_TRACE(c.name);
        // The view is emptied so that the text found later belongs to this case.
        Panel().Click(IDC_SER_CLEAR);
        ASSERT_TRUE(WaitUntil([&] { return Panel().Text(IDC_SER_VIEW).empty(); }, 2000));
        if (c.pause) {
            Panel().Click(IDC_SER_PAUSE);
            ASSERT_TRUE(Panel().WaitForText(IDC_SER_INFO, "Paused", 2000)) << Panel().Text(IDC_SER_INFO);
        }
        // The total may already hold bytes from the case before, so the amount received is
        // measured as a difference.
        const unsigned long long before = Number(Panel().Text(IDC_ST_RECEIVED));
        // More than a whole ring (100001 bytes) while the view may not read.
        // (The device may drop some of the stream on a busy machine: that
        // is the device's loss, not the ring's, and marks nothing.)
        ASSERT_TRUE(Sim().SetRxCapacity(65536));
        ASSERT_TRUE(Sim().Stream(40000));
        // 130000 bytes are more than one lap of 100001 but fewer than the 200002 of two, which is
        // why the strip is expected to say "in 1 lap". Waiting on the received count, not on time,
        // allows for bytes the device drops.
        ASSERT_TRUE(WaitUntil([&] { return Number(Panel().Text(IDC_ST_RECEIVED)) >= before + 130000; }, 30000))
            << Panel().Text(IDC_ST_RECEIVED);
        ASSERT_TRUE(Sim().Stream(0));
        if (c.pause) {
            // The received count has passed a whole ring while the view stayed empty, so the pause
            // stops the view and not the counting.
            EXPECT_TRUE(Panel().Text(IDC_SER_VIEW).empty()) << "the paused view moved on";
            // The same button ends the pause; the view then finds that the bytes it had not read
            // were overwritten.
            Panel().Click(IDC_SER_PAUSE);
            ASSERT_TRUE(Panel().WaitForText(IDC_SER_VIEW, "while the view was paused]", 3000))
                << Panel().Text(IDC_SER_VIEW).substr(0, 300);
            EXPECT_TRUE(Panel().WaitForText(IDC_ST_LOSSES, "in 1 lap", 1000)) << Panel().Text(IDC_ST_LOSSES);
            // The bytes after the lap are shown after the mark.
            const std::string view = Panel().Text(IDC_SER_VIEW);
            // The wait above has already found the mark, so find gives a real position and the
            // difference is the length of the text from the mark on.
            EXPECT_GT(view.size() - view.find("while the view was paused]"), 1000u);
        } else {
            Sleep(300);  // the last bytes reach the view
            EXPECT_EQ(Panel().Text(IDC_SER_VIEW).find("lost"), std::string::npos);
            EXPECT_EQ(Panel().Text(IDC_ST_LOSSES), "Losses: none");
        }
    }
}

// ---- EEPROM ------------------------------------------------------------------

TEST_F(PanelTest, ARangeReadFillsTheGridAndCancelStopsItPartWay)
{
    Bytes pattern;
    // Steps of 7 give 64 different values, 0x03 up to 0xBC after wrapping at 256, so a byte shown
    // at the wrong address is noticed.
    for (unsigned i = 0; i < 64; ++i)
        pattern.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    SetEeprom(0x40, pattern);
    ReadRange(0x40, 0x7F);
    for (unsigned i = 0; i < 64; ++i) {
        const auto cell = Panel().GridCell(0x40 + i);
        EXPECT_EQ(cell.value, pattern[i]) << Hex(0x40 + i, 4);
        EXPECT_EQ(cell.state, GRID_READ) << Hex(0x40 + i, 4);
    }
    // The first address after the range: a read that went one too far would show here.
    EXPECT_EQ(Panel().GridCell(0x80).state, GRID_UNKNOWN);

    // A slow device: the whole EEPROM would take a minute.
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 100000, 25));
    ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, "0"));
    ASSERT_TRUE(Panel().SetText(IDC_EE_TO, "0x7FF"));
    Panel().Click(IDC_EE_READ);
    // While the read runs the total is written with a comma; the final line checked further down
    // has "2048" without one.
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, " of 2,048 bytes", 5000)) << Panel().Text(IDC_EE_RESULT);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Reading... ", 100, true)) << Panel().Text(IDC_EE_RESULT);
    // The cancel has to fall part way, so the test first waits until at least ten bytes are done.
    ASSERT_TRUE(WaitUntil([&] { return Panel().Send(IDC_EE_PROGRESS, PBM_GETPOS).value_or(0) >= 10; }, 10000));
    // With FALSE, PBM_GETRANGE returns the upper limit, which must be the number of bytes asked
    // for.
    EXPECT_EQ(Panel().Send(IDC_EE_PROGRESS, PBM_GETRANGE, FALSE).value_or(0), 2048);
    // The button is disabled while a read runs, so a second one cannot be started from it, and it
    // must be enabled again after the cancel.
    EXPECT_FALSE(IsWindowEnabled(Panel().Item(IDC_EE_READ)));
    Panel().Click(IDC_EE_CANCEL);
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Cancelled: read ", 5000, true)) << Panel().Text(IDC_EE_RESULT);
    ASSERT_TRUE(Sim().ClearFault());
    const std::string result = Panel().Text(IDC_EE_RESULT);
    const unsigned long long read = Number(result);
    EXPECT_NE(result.find(" of 2048 bytes"), std::string::npos) << result;
    EXPECT_GE(read, 10u);
    EXPECT_LT(read, 2048u);
    // The range began at address 0, so a count of 37 means that 36 was the last address read.
    EXPECT_EQ(Panel().GridCell(static_cast<unsigned>(read) - 1).state, GRID_READ);
    // 0x100 lies outside the earlier range 0x40 to 0x7F, whose cells were already read. At 25 ms a
    // byte the read would need about 6.4 s to get there.
    EXPECT_EQ(Panel().GridCell(0x100).state, GRID_UNKNOWN) << "read on after the cancel";
    EXPECT_TRUE(IsWindowEnabled(Panel().Item(IDC_EE_READ)));
}

TEST_F(PanelTest, AByteEditedInTheGridReachesTheDevice)
{
    // The cell starts at 0x00, so 0x4B on the device can only come from the edit.
    ASSERT_TRUE(Sim().EepromSet(0x10, 0x00));
    ASSERT_TRUE(Panel().Send(IDC_EE_GRID, GRID_SETCURSOR, 0x10));
    // A byte takes two digits, the high one first. Nothing is complete after the '4', so the
    // cursor has to stay; the 'b', accepted in lower case, makes 0x4B.
    Panel().Send(IDC_EE_GRID, WM_CHAR, '4');
    EXPECT_EQ(Panel().Send(IDC_EE_GRID, GRID_GETCURSOR).value_or(-1), 0x10) << "one digit moved the cursor";
    Panel().Send(IDC_EE_GRID, WM_CHAR, 'b');
    ASSERT_TRUE(WaitUntil([&] { return Panel().GridCell(0x10).state == GRID_WRITTEN; }, 5000))
        << Panel().Text(IDC_EE_RESULT);
    EXPECT_EQ(Panel().GridCell(0x10).value, 0x4B);
    // Asks the device itself, since the grid would show 0x4B even if only its own copy had
    // changed.
    EXPECT_EQ(Sim().EepromGet(0x10).value_or(0), 0x4B);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "0x0010: wrote 0x4B and read it back.", 2000))
        << Panel().Text(IDC_EE_RESULT);
    EXPECT_EQ(Panel().Send(IDC_EE_GRID, GRID_GETCURSOR).value_or(-1), 0x11) << "the cursor goes on to the next byte";
}

TEST_F(PanelTest, AFailedWriteIsMarked)
{
    struct Case {
        const char* name;
        unsigned address;
        bool worn;             // the device answers the write but stores nothing
        const char* result;    // a part of the line it shows
    };
    // Two kinds of failure with one outcome. 0x0900 lies past the EEPROM's last address, 0x07FF,
    // and error 87 is ERROR_INVALID_PARAMETER; at 0x0030 the write itself succeeds and only
    // reading back shows that nothing was stored.
    const Case cases[] = {
        {"the device refuses the address", 0x0900, false,
         "0x0900: the write of 0x42 failed: the device failed the request: error 87"},
        {"the cell does not store", 0x0030, true, "0x0030: wrote 0x42, but read back 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.worn) {
            // The cell must hold something other than the 0x42 typed below, or the read-back would
            // agree although nothing was stored.
            ASSERT_TRUE(Sim().EepromSet(c.address, 0x00));
            ASSERT_TRUE(Sim().Fault(SIM_FAULT_NOSTORE, 100000));
        }
        ASSERT_TRUE(Panel().Send(IDC_EE_GRID, GRID_SETCURSOR, c.address));
        Panel().Send(IDC_EE_GRID, WM_CHAR, '4');
        Panel().Send(IDC_EE_GRID, WM_CHAR, '2');
        ASSERT_TRUE(WaitUntil([&] { return Panel().GridCell(c.address).state == GRID_FAILED; }, 5000))
            << Panel().Text(IDC_EE_RESULT);
        EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, c.result, 2000)) << Panel().Text(IDC_EE_RESULT);
        EXPECT_TRUE(Panel().WaitForText(IDC_ST_FAILURE, "writing EEPROM " + Hex(c.address, 4), 2000))
            << Panel().Text(IDC_ST_FAILURE);
        ASSERT_TRUE(Sim().ClearFault());
        if (c.worn) {
            // An address that gives no value becomes 0xAA, so a missing answer fails and does not
            // pass for the expected 0x00.
            EXPECT_EQ(Sim().EepromGet(c.address).value_or(0xAA), 0x00);
        }
    }
}

TEST_F(PanelTest, AFileShowsItsDifferencesAndThenTheDeviceHoldsIt)
{
    constexpr unsigned kAt = 0x100;
    SetEeprom(kAt, Bytes(256, 0xFF));
    Bytes file;
    unsigned differing = 0;
    // Each fourth byte is 0xFF, equal to what the device holds; the others are their own index.
    for (unsigned i = 0; i < 256; ++i) {
        file.push_back(i % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(i));
        // Counted by value, not by index: 64 bytes are 0xFF by the rule above, and index 255 is
        // 0xFF as well, so 191 differ. The first of them is index 1, address 0x0101.
        differing += file.back() != 0xFF;
    }
    const std::string path = TempPath("panel-load");
    WriteBytes(path, file);
    ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, Hex(kAt, 4)));
    ASSERT_TRUE(Panel().SetText(IDC_EE_FILE, path));
    // Writing is possible only after a compare, since the compare finds the bytes to write.
    EXPECT_FALSE(IsWindowEnabled(Panel().Item(IDC_EE_WRITE))) << "writing before a compare";
    Panel().Click(IDC_EE_COMPARE);
    const std::string compared = "Compared 256 of 256 bytes of ";
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, compared, 20000, true)) << Panel().Text(IDC_EE_RESULT);
    const std::string result = Panel().Text(IDC_EE_RESULT);
    EXPECT_NE(result.find(": " + std::to_string(differing) + " differ, first at 0x0101."), std::string::npos) << result;
    // Shown, not yet written.
    for (unsigned i = 0; i < 256; ++i) {
        const auto cell = Panel().GridCell(kAt + i);
        if (file[i] == 0xFF) {
            EXPECT_EQ(cell.state, GRID_READ) << Hex(kAt + i, 4);
        } else {
            // A differing cell holds both sides: its value is still the device's 0xFF, and the
            // file's byte stands beside it.
            EXPECT_EQ(cell.state, GRID_DIFFERS) << Hex(kAt + i, 4);
            EXPECT_EQ(cell.file, file[i]) << Hex(kAt + i, 4);
            EXPECT_EQ(cell.value, 0xFF) << Hex(kAt + i, 4);
        }
    }
    EXPECT_EQ(GetEeprom(kAt, 256), Bytes(256, 0xFF)) << "the compare wrote to the device";
    // The button may be enabled slightly after the result line changes, and a click before that
    // would be lost.
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Panel().Item(IDC_EE_WRITE)) != FALSE; }, 2000));

    Panel().Click(IDC_EE_WRITE);
    // Only the differing bytes are written, so both counts are 191 and not the file's 256.
    const std::string wrote = "Wrote " + std::to_string(differing) + " of " + std::to_string(differing) + " bytes of ";
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, wrote, 30000, true)) << Panel().Text(IDC_EE_RESULT);
    EXPECT_NE(Panel().Text(IDC_EE_RESULT).find("Each read back equal."), std::string::npos) << Panel().Text(IDC_EE_RESULT);
    EXPECT_EQ(GetEeprom(kAt, 256), file);
    EXPECT_EQ(Panel().GridCell(kAt + 1).state, GRID_WRITTEN);
    EXPECT_EQ(Panel().GridCell(kAt + 1).value, file[1]);
    // The byte at kAt was equal already. Its state stays at read, which shows that the write
    // passed it by.
    EXPECT_EQ(Panel().GridCell(kAt).state, GRID_READ) << "an equal byte was written";
    DeleteFileA(path.c_str());
}

TEST_F(PanelTest, AFileLongerThanTheEepromStopsPartWayWithItsCounts)
{
    // 300 bytes from 0x0700: the device's 2048 bytes end at 0x07FF.
    SetEeprom(0x700, Bytes(256, 0x00));
    Bytes file(300);
    for (unsigned i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i < 200 ? 0x00 : 0x5A);  // 56 differ within the EEPROM
    const std::string path = TempPath("panel-long");
    WriteBytes(path, file);
    ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, "0x0700"));
    ASSERT_TRUE(Panel().SetText(IDC_EE_FILE, path));
    Panel().Click(IDC_EE_COMPARE);
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Compared 256 of 300 bytes", 20000, true))
        << Panel().Text(IDC_EE_RESULT);
    // Byte 200 is the first 0x5A, at 0x0700 + 200 = 0x07C8, and bytes 200 to 255 make the 56. The
    // result line is already complete, so a short wait is enough.
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "56 differ, first at 0x07C8.", 100)) << Panel().Text(IDC_EE_RESULT);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "The device refused 0x0800", 100)) << Panel().Text(IDC_EE_RESULT);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "44 bytes could not be compared", 100)) << Panel().Text(IDC_EE_RESULT);
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Panel().Item(IDC_EE_WRITE)) != FALSE; }, 2000));
    Panel().Click(IDC_EE_WRITE);
    // The 100 bytes to write are the 56 that differ and the 44 beyond the EEPROM that could not be
    // compared. The write stops at the first of those 44.
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Wrote 56 of 100 bytes of ", 30000, true))
        << Panel().Text(IDC_EE_RESULT);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Stopped at 0x0800: the write failed: ", 100))
        << Panel().Text(IDC_EE_RESULT);
    // The part that fits must be on the device although the write as a whole stopped.
    EXPECT_EQ(GetEeprom(0x700, 256), Bytes(file.begin(), file.begin() + 256));
    EXPECT_EQ(Panel().GridCell(0x800).state, GRID_FAILED);
    DeleteFileA(path.c_str());
}

TEST_F(PanelTest, SavingTheDeviceIntoAFileVerifiesIt)
{
    Bytes bytes;
    for (unsigned i = 0; i < 256; ++i)
        bytes.push_back(static_cast<std::uint8_t>(255 - i));
    SetEeprom(0x200, bytes);
    const std::string path = TempPath("panel-save");
    ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, "0x200"));
    ASSERT_TRUE(Panel().SetText(IDC_EE_TO, "0x2FF"));
    ASSERT_TRUE(Panel().SetText(IDC_EE_FILE, path));
    Panel().Click(IDC_EE_SAVE);
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Saved 256 bytes, 0x0200 to 0x02FF, into ", 30000, true))
        << Panel().Text(IDC_EE_RESULT);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Verified: the file and a second read of the device agree.", 100))
        << Panel().Text(IDC_EE_RESULT);
    // Values that fall from 0xFF to 0x00 make a shifted or reordered file visible.
    EXPECT_EQ(ReadBytes(path), bytes);

    // To the end of the EEPROM: the first address the device refuses ends it.
    ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, "0x780"));
    ASSERT_TRUE(Panel().SetText(IDC_EE_TO, ""));
    Panel().Click(IDC_EE_SAVE);
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Saved 128 bytes, 0x0780 to 0x07FF, into ", 30000, true))
        << Panel().Text(IDC_EE_RESULT);
    // The same path is used again with 128 bytes in place of 256, so this also fails if the tail
    // of the earlier file is left behind.
    EXPECT_EQ(ReadBytes(path), GetEeprom(0x780, 128));
    DeleteFileA(path.c_str());
}

// ---- Keyboard ------------------------------------------------------------------

TEST_F(PanelTest, F5ReadsAgainCtrlSSavesAndTabWalksTheControls)
{
    // Puts 0x0000 to 0x000F into the address fields; F5 and Ctrl+S below both work on that range.
    ReadRange(0, 0x0F);
    // Changed behind the panel's back, so the grid can show 0x77 only after another read.
    ASSERT_TRUE(Sim().EepromSet(5, 0x77));
    PostMessageW(Panel().Item(IDC_EE_GRID), WM_KEYDOWN, VK_F5, 0);
    EXPECT_TRUE(WaitUntil([&] { return Panel().GridCell(5).value == 0x77; }, 5000));

    // Ctrl+S, typed (the accelerator looks at the keyboard's state, which
    // a posted key does not carry): the EEPROM pane has the keyboard.
    const std::string path = TempPath("panel-keys");
    ASSERT_TRUE(Panel().SetText(IDC_EE_FILE, path));
    // A click inside the grid gives it the keyboard, which the typed keys need because they go to
    // whichever window has the focus.
    PostMessageW(Panel().Item(IDC_EE_GRID), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(60, 40));
    PostMessageW(Panel().Item(IDC_EE_GRID), WM_LBUTTONUP, 0, MAKELPARAM(60, 40));
    Sleep(100);  // the click is taken before the keys
    INPUT keys[4] = {};
    // Control goes down before S and comes up after it; the last two entries are the releases.
    const WORD codes[4] = {VK_CONTROL, 'S', 'S', VK_CONTROL};
    for (int i = 0; i < 4; ++i) {
        keys[i].type = INPUT_KEYBOARD;
        keys[i].ki.wVk = codes[i];
        keys[i].ki.dwFlags = i >= 2 ? KEYEVENTF_KEYUP : 0;
    }
    // SendInput returns how many events were put in, so anything below 4 means that part of the
    // key stroke is missing.
    ASSERT_EQ(SendInput(4, keys, sizeof keys[0]), 4u);
    EXPECT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Saved 16 bytes, 0x0000 to 0x000F, into ", 10000, true))
        << Panel().Text(IDC_EE_RESULT);
    EXPECT_EQ(ReadBytes(path), GetEeprom(0, 16));
    DeleteFileA(path.c_str());

    // Tab from the grid goes on to the ports' rate, the serial pane, and
    // round to the EEPROM's first field.
    GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless the structure's size is filled in.
    info.cbSize = sizeof info;
    const DWORD thread = GetWindowThreadProcessId(Panel().Window(), nullptr);
    // The focus belongs to the panel's thread in another process, where this program's own
    // GetFocus cannot see it.
    auto focus = [&] {
        GetGUIThreadInfo(thread, &info);
        return GetDlgCtrlID(info.hwndFocus);
    };
    const int order[] = {IDC_EE_GRID, IDC_POLL_RATE, IDC_SER_HEX, IDC_SER_PAUSE, IDC_SER_CLEAR, IDC_SER_SAVE,
                         IDC_SER_VIEW, IDC_EE_FROM, IDC_EE_TO, IDC_EE_READ};
    // A click on the grid gives it the keyboard.
    PostMessageW(Panel().Item(IDC_EE_GRID), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(60, 40));
    PostMessageW(Panel().Item(IDC_EE_GRID), WM_LBUTTONUP, 0, MAKELPARAM(60, 40));
    ASSERT_TRUE(WaitUntil([&] { return focus() == IDC_EE_GRID; }, 2000)) << "focus is on " << focus();
    // Sends one Tab at a time to the control that has the focus and waits for it to move; a second
    // Tab posted too early would go to the wrong control.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        GetGUIThreadInfo(thread, &info);
        PostMessageW(info.hwndFocus, WM_KEYDOWN, VK_TAB, 0);
        EXPECT_TRUE(WaitUntil([&] { return focus() == order[i]; }, 2000))
            << "after " << order[i - 1] << " focus is on " << focus();
    }
}

// ---- The lock -------------------------------------------------------------------

// Another process takes the library's lock itself (the named event) and
// keeps it past the library's 20 s wait. The panel's calls wait, it says
// so, the library's error box comes up on a worker: the window answers
// within 100 ms all along.
TEST_F(PanelTest, TheWindowAnswersWhileTheLockIsHeldAndTheErrorBoxIsUp)
{
    quarntest::NamedEvent ready("panel-lock");
    auto holder = ChildProcess::Start("quarn_test_helper", {"hold-lock", ready.Name()});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(ready.Wait(10000)) << holder->Output();
    // All times below count from here, when the helper has reported that it holds the lock.
    const ULONGLONG held = NowMs();
    Sleep(300);  // a call that had the lock before the holder ends
    const unsigned long portReads = Stats().requests[SIM_FUNC_IN_PORTS];
    ULONGLONG slowest = 0;
    ULONGLONG waitingShown = 0;
    ULONGLONG boxShown = 0;
    // Up to just before the library's own 20 s wait frees the lock by force.
    std::optional<unsigned long> portReadsDuringHold;
    // Runs past the library's 20 s wait, which leaves time for the error box to come up and for
    // the window to be tested with the box on the screen.
    while (NowMs() - held < 24000) {
        const ULONGLONG asked = NowMs();
        DWORD_PTR result = 0;
        // WM_NULL does nothing in the window, so the time measured is only how long its thread
        // takes to get to a message.
        const BOOL answered =
            SendMessageTimeoutW(Panel().Window(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result);
        const ULONGLONG took = NowMs() - asked;
        ASSERT_TRUE(answered) << "no answer at " << asked - held << " ms";
        slowest = std::max(slowest, took);
        const std::string call = Panel().Text(IDC_ST_CALL);
        // Only the first sight is kept, as the time since the lock was taken; 0 means not seen
        // yet.
        if (call.rfind("Device: waiting ", 0) == 0 && waitingShown == 0)
            waitingShown = NowMs() - held;
        if (call.find("error box is up") != std::string::npos && boxShown == 0)
            boxShown = NowMs() - held;
        // Sampled once, at 19 s: after the library has freed the lock by force the panel's calls
        // may reach the device again and would spoil the count.
        if (!portReadsDuringHold && NowMs() - held >= 19000)
            portReadsDuringHold = Stats().requests[SIM_FUNC_IN_PORTS] - portReads;
        Sleep(20);
    }
    EXPECT_LE(slowest, 100u) << "the window took " << slowest << " ms to answer";
    EXPECT_GT(waitingShown, 0u) << "the waiting call was not shown";
    EXPECT_LE(waitingShown, 2000u);
    // The box shows that the lock stayed held for the library's whole wait:
    // no probe of the panel's freed it.
    ASSERT_GT(boxShown, 0u) << "no error box: the lock was not held for 20 s. " << Panel().Text(IDC_ST_CALL);
    // A little under 20 s is accepted, because the panel's call may have begun to wait shortly
    // before the clock here was started.
    EXPECT_GE(boxShown, 19500u);
    // If the sample was never taken, 99 makes the check fail.
    EXPECT_EQ(portReadsDuringHold.value_or(99), 0u) << "the panel's calls reached the device while the lock was held";

    holder->Kill();
    // Killing the holder does not close the box; the call that raised it goes on only when OK is
    // pressed.
    const HWND box = quarntest::WaitForWindow("#32770", "Error", 2000);
    ASSERT_NE(box, nullptr);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(Panel().WaitForText(IDC_ST_CALL, "Device: idle", 5000)) << Panel().Text(IDC_ST_CALL);
    // New port values prove that the device is read again and that the panel does not merely show
    // what it had.
    ASSERT_TRUE(Sim().SetPorts(0x21, 0x43, 0x65));
    EXPECT_TRUE(Panel().WaitForText(IDC_PORT_HEX + 2, "0x65", 3000)) << "the ports are not read again";
}

// The holder of the lock named while a call of the panel's own waits: a
// host of this library whose pump the device holds in a delayed request
// (it owns the ring: it loaded first), then a program that takes the
// lock's event itself and names nobody.
TEST(PanelLockHolder, TheStatusStripNamesWhoHoldsTheLockWhileACallWaits)
{
    auto sim = quarnsim::SimControl::Open();
    ASSERT_TRUE(sim && sim->Reset());
    quarntest::NamedEvent loaded("panel-holder-loaded");
    auto host = ChildProcess::Start("quarn_test_helper", {"run", "load", "signal:" + loaded.Name(), "sleep:forever"});
    ASSERT_TRUE(host && loaded.Wait(30000));
    // The pump has to be running before the fault is set, so that the one delayed request is the
    // pump's.
    ASSERT_TRUE(quarntest::Pumping(*sim)) << "the host's pump does not drain";
    ASSERT_TRUE(sim->Fault(SIM_FAULT_DELAY, 1, 8000));
    // The panel is not started until the host's request is pending, and so cannot take the delay
    // itself or get the lock first.
    ASSERT_TRUE(WaitUntil([&] { return sim->Stats() && sim->Stats()->delayed_pending == 1; }, 5000));

    auto panel = PanelDriver::Start();
    ASSERT_TRUE(panel) << "the panel's window did not appear";
    // The text stops before the duration, which grows while the lock is held.
    const std::string named = "lock held by quarn_test_helper.exe (pid " + std::to_string(host->Id()) + ", ring pump) for ";
    EXPECT_TRUE(panel->WaitForText(IDC_ST_CALL, named, 6000)) << panel->Text(IDC_ST_CALL);
    EXPECT_EQ(panel->Text(IDC_ST_CALL).rfind("Device: waiting ", 0), 0u) << panel->Text(IDC_ST_CALL);
    RECT rect;
    GetWindowRect(panel->Window(), &rect);
    const auto shot = quarntest::SaveScreenPng(rect, quarntest::ShotFolder() + "lock_holder_named.png");
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->colours, 8);
    // The delayed request ends; the panel's calls go on.
    EXPECT_TRUE(panel->WaitForText(IDC_ST_CALL, "Device: idle", 12000)) << panel->Text(IDC_ST_CALL);

    quarntest::NamedEvent taken("panel-holder-plain");
    auto plain = ChildProcess::Start("quarn_test_helper",
                                     {"run", "take-lock", "signal:" + taken.Name(), "sleep:4000", "free-lock", "sleep:forever"});
    ASSERT_TRUE(plain && taken.Wait(30000));
    // The helper keeps the lock for 4 s after its signal, so the strip has to name the holder
    // within 3.5 s, while the lock is still taken.
    EXPECT_TRUE(panel->WaitForText(IDC_ST_CALL, "lock held by an older quarn.dll or a program that names nobody", 3500))
        << panel->Text(IDC_ST_CALL);
    GetWindowRect(panel->Window(), &rect);
    ASSERT_TRUE(quarntest::SaveScreenPng(rect, quarntest::ShotFolder() + "lock_holder_nobody.png"));
    EXPECT_TRUE(panel->WaitForText(IDC_ST_CALL, "Device: idle", 8000)) << panel->Text(IDC_ST_CALL);
    // There is no fixture here to close the panel or to put the simulator back, so the test does
    // both.
    EXPECT_TRUE(panel->Close());
    sim->Reset();
}

// ---- Layout ------------------------------------------------------------------

TEST_F(PanelTest, TheLayoutFollowsTheWindowsSize)
{
    struct Size {
        int width, height;
    };
    RECT previousGrid{}, previousView{};
    // Each size is taller than the one before, which the growth checks need. The last step adds
    // only 10 pixels of width but 40 of height.
    for (const Size size : {Size{800, 580}, Size{1000, 720}, Size{1010, 760}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        ASSERT_TRUE(SetWindowPos(Panel().Window(), nullptr, 0, 0, size.width, size.height, SWP_NOZORDER | SWP_NOACTIVATE));
        RECT client;
        // The controls are moved after the window, so this waits until the failure line sits
        // within 40 pixels above the client area's lower edge.
        ASSERT_TRUE(WaitUntil([&] {
            GetClientRect(Panel().Window(), &client);
            RECT status;
            GetWindowRect(Panel().Item(IDC_ST_FAILURE), &status);
            POINT corner{client.right, client.bottom};
            ClientToScreen(Panel().Window(), &corner);
            return status.bottom <= corner.y && status.bottom >= corner.y - 40;
        }, 3000));
        // Every control lies inside the client area, and the panes do not
        // overlap.
        POINT origin{0, 0};
        ClientToScreen(Panel().Window(), &origin);
        // Walks the window's direct children, so a control added later is checked without being
        // named here.
        for (HWND child = GetWindow(Panel().Window(), GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            RECT r;
            GetWindowRect(child, &r);
            EXPECT_GE(r.left, origin.x) << GetDlgCtrlID(child);
            EXPECT_GE(r.top, origin.y) << GetDlgCtrlID(child);
            EXPECT_LE(r.right, origin.x + client.right) << GetDlgCtrlID(child);
            EXPECT_LE(r.bottom, origin.y + client.bottom) << GetDlgCtrlID(child);
        }
        RECT eeprom, ports, serial, overlap;
        GetWindowRect(Panel().Item(IDC_GRP_EEPROM), &eeprom);
        GetWindowRect(Panel().Item(IDC_GRP_PORTS), &ports);
        GetWindowRect(Panel().Item(IDC_GRP_SERIAL), &serial);
        // IntersectRect reports only a shared area, so panes whose edges touch pass.
        EXPECT_FALSE(IntersectRect(&overlap, &eeprom, &ports));
        EXPECT_FALSE(IntersectRect(&overlap, &eeprom, &serial));
        EXPECT_FALSE(IntersectRect(&overlap, &ports, &serial));
        RECT grid, view;
        GetWindowRect(Panel().Item(IDC_EE_GRID), &grid);
        GetWindowRect(Panel().Item(IDC_SER_VIEW), &view);
        // On the first round the rectangles are still all zero and there is nothing to compare
        // with.
        if (previousGrid.bottom != 0) {
            EXPECT_GT(grid.bottom - grid.top, previousGrid.bottom - previousGrid.top) << "the grid did not grow";
            EXPECT_GT(view.bottom - view.top, previousView.bottom - previousView.top) << "the terminal did not grow";
            // The width may stay the same; only the heights have to grow at each step.
            EXPECT_GE(view.right - view.left, previousView.right - previousView.left);
        }
        previousGrid = grid;
        previousView = view;
    }
}

// ---- The program ----------------------------------------------------------------

// What the window is built on: Unicode windows, and a manifest that asks
// for common controls 6 (visual styles) and per-monitor DPI awareness.
TEST_F(PanelTest, TheWindowIsUnicodeAndItsManifestAsksForStylesAndPerMonitorDpi)
{
    EXPECT_TRUE(IsWindowUnicode(Panel().Window()));
    EXPECT_TRUE(IsWindowUnicode(Panel().Item(IDC_EE_GRID)));
    const std::string exe = quarntest::ExeDirectory() + "quarnpanel.exe";
    // Maps the program as data only: none of its code runs, but its resources can be read.
    HMODULE image = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    // Type 24 is RT_MANIFEST, and 1 is the number under which a program carries its own manifest.
    HRSRC found = FindResourceA(image, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(found, nullptr) << "no manifest";
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(image, found)));
    // The resource has no terminating zero, so its length comes from SizeofResource. The text is
    // copied because the pointer is no longer valid after FreeLibrary.
    const std::string manifest(bytes, SizeofResource(image, found));
    FreeLibrary(image);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << manifest;
    // PerMonitorV2 is the setting newer versions of Windows read, true/pm the one older versions
    // read; both must be present.
    EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("true/pm"), std::string::npos) << manifest;
}

// ---- Screenshots ------------------------------------------------------------------

TEST_F(PanelTest, ScreenshotsOfEachPaneShowTheWindowAtItsSize)
{
    // A bench at work: ports, an EEPROM read with a cell written, a file's
    // differences shown, lines arriving on the serial channel.
    ASSERT_TRUE(Sim().SetPorts(0x12, 0x34, 0xA5));
    const std::string name = "quarn panel 1.0";
    SetEeprom(0, Bytes(name.begin(), name.end()));
    // The file compared below is plain text and holds no 0xFF, so each of its bytes shows as a
    // difference.
    SetEeprom(0x40, Bytes(32, 0xFF));
    ReadRange(0, 0xFF);
    ASSERT_TRUE(Panel().Send(IDC_EE_GRID, GRID_SETCURSOR, 0x20));
    Panel().Send(IDC_EE_GRID, WM_CHAR, '4');
    Panel().Send(IDC_EE_GRID, WM_CHAR, '2');
    ASSERT_TRUE(WaitUntil([&] { return Panel().GridCell(0x20).state == GRID_WRITTEN; }, 5000));
    const std::string calibration = "gain 1.042 offset -3";
    const std::string path = TempPath("panel-shot");
    WriteBytes(path, Bytes(calibration.begin(), calibration.end()));
    ASSERT_TRUE(Panel().SetText(IDC_EE_FROM, "0x0040"));
    ASSERT_TRUE(Panel().SetText(IDC_EE_FILE, path));
    Panel().Click(IDC_EE_COMPARE);
    ASSERT_TRUE(Panel().WaitForText(IDC_EE_RESULT, "Compared ", 10000, true)) << Panel().Text(IDC_EE_RESULT);
    // 0x42 is the third byte of the compared range, so the cell line describes a difference in the
    // picture.
    ASSERT_TRUE(Panel().Send(IDC_EE_GRID, GRID_SETCURSOR, 0x42));
    for (int i = 0; i < 80; ++i) {  // four seconds of readings for the plot: what is photographed
        char line[64];
        // Twenty lines make one second of the printed time, in steps of 0.05 s: i = 79 gives
        // t=03.95.
        std::snprintf(line, sizeof line, "t=%02d.%02d s  sensor 3: %.1f C  %d hPa\n", i / 20, i % 20 * 5,
                      21.0 + (i % 7) * 0.1, 1010 + i % 5);
        ASSERT_TRUE(Sim().Feed(Bytes(line, line + std::strlen(line))));
        Sleep(50);
    }
    // Only bit 0 of port 1 changes, from 0x12 to 0x13, so the picture shows a single marked lamp.
    ASSERT_TRUE(Sim().SetPorts(0x13, 0x34, 0xA5));
    ASSERT_TRUE(Panel().WaitForText(IDC_PORT_HEX, "0x13", 2000));
    Sleep(200);  // the lamps' repaint, with the changed bit marked

    RECT window;
    GetWindowRect(Panel().Window(), &window);
    const auto shot = quarntest::SaveScreenPng(window, quarntest::ShotFolder() + "quarnpanel.png");
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, window.right - window.left);
    EXPECT_EQ(shot->height, window.bottom - window.top);
    // The whole window has to show more colours than Shoot asks of a single pane.
    EXPECT_GT(shot->colours, 32) << "the picture is blank";
    EXPECT_GT(shot->notCommon, 0.15) << "the picture is nearly one colour";
    Shoot("ports", IDC_GRP_PORTS);
    Shoot("eeprom", IDC_GRP_EEPROM);
    Shoot("serial", IDC_GRP_SERIAL);
    RECT strip;
    GetWindowRect(Panel().Item(IDC_GRP_STATUS), &strip);
    // Extends the strip's rectangle down to the window's lower edge, so the picture takes in
    // everything below the group's top.
    strip.bottom = window.bottom;
    ASSERT_TRUE(quarntest::SaveScreenPng(strip, quarntest::ShotFolder() + "status.png"));
    DeleteFileA(path.c_str());
}

}  // namespace
