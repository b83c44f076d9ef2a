// What each pane and the status strip show, and what their buttons do.
#include "tools/panel/panel.h"

#include "tools/panel/controls.h"
#include "tools/panel/holder_line.h"
#include "tools/panel/panel_ids.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>

namespace qp {

// Shows what the poller, the EEPROM worker and the serial feed report, and turns the buttons into
// work for them. OnPoll, OnEeprom and OnStatusTimer each fetch a snapshot and set the controls
// from it, so a late or repeated call shows the present state. The EEPROM actions check the typed
// fields, hand the job to eeprom_ and call EnableEeprom, so the buttons follow at once; progress
// and the result arrive later through OnEeprom. The status strip has two writers, OnPoll and
// OnStatusTimer, which both set the ring's field.
std::wstring Grouped(unsigned long long n)
{
    std::wstring digits = std::to_wstring(n);
    // Works from the right, so an inserted comma never shifts a place still to come: 1234567 gets
    // one at 4, then at 1, and becomes 1,234,567. Three digits give at = 0 and no comma.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), L",");
    return digits;
}

// An address typed by the user: decimal or 0x hex, 0 to 0xFFFF.
std::optional<unsigned> ParseAddress(const std::wstring& text)
{
    std::wstring trimmed = text;
    while (!trimmed.empty() && trimmed.back() == L' ')
        trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == L' ')
        trimmed.erase(trimmed.begin());
    if (trimmed.empty())
        return std::nullopt;
    // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and is
    // refused below. The base is always given, so "010" is ten and not octal, and "0x1F" is 31.
    const bool hex = trimmed.size() > 2 && trimmed[0] == L'0' && (trimmed[1] == L'x' || trimmed[1] == L'X');
    wchar_t* end = nullptr;
    const unsigned long value = std::wcstoul(trimmed.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // Anything left after the number, as in "12z", refuses the whole text. A number too large for
    // wcstoul comes back as the largest unsigned long and fails the bound.
    if (end == nullptr || *end != 0 || value >= kAddressCount)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

namespace {

// Passed through EnumWindows as its context: process goes in, found comes out.
struct BoxSearch {
    DWORD process;
    bool found;
};

// Called for one top-level window after another; FALSE ends the search at the first match. The
// process is compared first, so windows of other programs are not asked for their class or
// caption.
BOOL CALLBACK FindErrorBox(HWND candidate, LPARAM context)
{
    auto* search = reinterpret_cast<BoxSearch*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(candidate, &process);
    // Longer names are cut to 15 characters, which cannot turn them into a match, as both texts
    // looked for are shorter than that. #32770 is the system's class for dialogs, message boxes
    // included.
    wchar_t cls[16] = {};
    wchar_t caption[16] = {};
    if (process == search->process && IsWindowVisible(candidate) && GetClassNameW(candidate, cls, 16) &&
        std::wcscmp(cls, L"#32770") == 0 && GetWindowTextW(candidate, caption, 16) &&
        std::wcscmp(caption, L"Error") == 0) {
        search->found = true;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// The library's box: a dialog of this process captioned "Error", on a
// worker's thread (it has no owner window).
bool Panel::ErrorBoxShowing() const
{
    BoxSearch search{GetCurrentProcessId(), false};
    // The return value says nothing useful here, since it is also FALSE when the callback stops
    // early on a match; found holds the answer.
    EnumWindows(FindErrorBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The ports as the last read found them. After a failed read no value is
// shown as current: the port fields and lamps are cleared, and the line
// beside them tells the failure, until the next good read; a port that a
// good reply lacked is cleared alike.
void Panel::OnPoll()
{
    // One copy serves the whole function, so the ports, the failure and the driver's state shown
    // together come from the same look at the poller.
    const PollView view = poller_.View();
    for (int i = 0; i < 3; ++i) {
        if (!view.portsValid)
            continue;
        // Bit i of the mask stands for port i + 1: a mask of 5 shows ports 1 and 3 and clears port
        // 2.
        if (view.portsFailed || !(view.mask & (1u << i))) {
            SetText(IDC_PORT_HEX + i, L"--");
            SetText(IDC_PORT_DEC + i, L"--");
            SetText(IDC_PORT_LAMPS + i, L"");  // the lamps' unknown look
            continue;
        }
        wchar_t hex[8];
        std::swprintf(hex, 8, L"0x%02X", view.ports[i]);
        SetText(IDC_PORT_HEX + i, hex);
        SetText(IDC_PORT_DEC + i, std::to_wstring(view.ports[i]));
        std::wstring bits;
        for (int bit = 7; bit >= 0; --bit)
            bits += (view.ports[i] >> bit) & 1 ? L'1' : L'0';
        SetText(IDC_PORT_LAMPS + i, bits);
    }
    std::wstring info;
    // This is the rate set in the spin control, not a measured one.
    const unsigned rate = static_cast<unsigned>(SendMessageW(Item(IDC_POLL_SPIN), UDM_GETPOS32, 0, 0));
    if (view.portsFailed)
        info = L"Read failed: " + BriefCauseOf(view.portsFailure);
    else if (view.portsValid && view.mask != 7)
        info = L"The device's reply lacked a port: it shows -- until a reply holds it.";
    else
        info = L"Read " + std::to_wstring(rate) + (rate == 1 ? L" time a second." : L" times a second.");
    SetText(IDC_PORTS_INFO, info);

    // A device taken away (or another one plugged in after) holds what it
    // holds: the EEPROM bytes shown from before are not current.
    const DWORD cause = view.portsFailure.lastError;
    // Apart from an unreachable driver, only these two error codes count as the device being gone.
    // A read that failed for another cause leaves the grid's bytes as they are.
    const bool gone = view.reach == Reach::Unreachable ||
                      (view.portsFailed && (cause == ERROR_FILE_NOT_FOUND || cause == ERROR_DEVICE_NOT_CONNECTED));
    // Acts only on the change from present to gone, not on each poll while the device stays away.
    // When it comes back the flag is cleared but the cells stay stale, since their bytes have not
    // been read again.
    if (gone && !deviceGone_) {
        grid_.MarkStale(0, kAddressCount);
        InvalidateRect(Item(IDC_EE_GRID), nullptr, FALSE);
        ShowCell(static_cast<unsigned>(SendMessageW(Item(IDC_EE_GRID), GRID_GETCURSOR, 0, 0)));
    }
    deviceGone_ = gone;

    std::wstring driver;
    switch (view.reach) {
    case Reach::Unknown: driver = L"Driver: not probed yet"; break;
    case Reach::Reachable: driver = L"Driver: reachable"; break;
    case Reach::Unreachable: driver = L"Driver: not reachable"; break;
    }
    if (view.probeDeferred)
        driver += L" (not probed now: the device lock is held)";
    SetText(IDC_ST_DRIVER, driver);
    SetText(IDC_ST_RING, view.ringWriter == 1   ? L"Ring: a process writes it"
                         : view.ringWriter == 0 ? L"Ring: no process writes it"
                                                : L"Ring: writer not known");
}

void Panel::OnStatusTimer()
{
    // Stamped on each run, so StatusDue steps in only when no update has happened for two timer
    // periods, 400 ms.
    lastStatusMs_ = GetTickCount64();
    // A call that takes long is shown with its time: a wait on the lock,
    // or a device that is slow to answer.
    const wchar_t* name = nullptr;
    const wchar_t* other = nullptr;
    ULONGLONG running = poller_.Slot().Running(&name);
    const ULONGLONG eepromRunning = eeprom_.Slot().Running(&other);
    // The strip has room for one call, so the one that has run longer is shown, with its own name.
    // At equal times the poller's stays.
    if (eepromRunning > running) {
        running = eepromRunning;
        name = other;
    }
    std::wstring call = L"Device: idle";
    // Looked for first, because the call that raised the box may still count as running and would
    // otherwise be shown as an ordinary wait.
    if (ErrorBoxShowing()) {
        call = L"Device: the library's error box is up (a call waited 20 s for the lock)";
    } else if (running >= kShowWaitAfterMs && name != nullptr) {
        // Whole seconds, rounded down: a call shown from 500 ms on starts with 0 s, and 2700 ms
        // reads 2 s. The lock is looked at only in this branch, so an idle panel does not touch
        // it.
        call = L"Device: waiting " + std::to_wstring(running / 1000) + L" s in " + name + L": " +
               HolderLine(lockLook_);
    }
    SetText(IDC_ST_CALL, call);
    unsigned long count = 0;
    const std::wstring failure = failures_.Last(&count);
    SetText(IDC_ST_FAILURE, failure.empty() ? L"Last failure: none"
                                            : L"Last failure: " + failure +
                                                  (count > 1 ? L" (" + Grouped(count) + L" so far)" : L""));

    const SerialStats stats = feed_.Stats();
    SetText(IDC_ST_RECEIVED, L"Received: " + Grouped(stats.received) + L" bytes");
    SetText(IDC_ST_RATE, L"Rate: " + Grouped(stats.perSecond[0]) + L" B/s");
    std::wstring losses = L"Losses: none";
    // Either kind of loss brings up the full line, so possible losses alone read like "0 bytes in
    // 0 laps, 3 possible".
    if (stats.overruns > 0 || stats.possibleLosses > 0) {
        losses = L"Losses: " + Grouped(stats.lostBytes) + L" bytes in " + Grouped(stats.overruns) +
                 (stats.overruns == 1 ? L" lap" : L" laps");
        if (stats.possibleLosses > 0)
            losses += L", " + Grouped(stats.possibleLosses) + L" possible";
    }
    SetText(IDC_ST_LOSSES, losses);
    PlotSetData(Item(IDC_SER_PLOT), stats);
    // Comes after OnPoll's word on the ring's writer and replaces it at each tick while no ring is
    // open.
    if (!stats.ringOpen)
        SetText(IDC_ST_RING, L"Ring: not there (no process has the library loaded)");
    // OnSerial returns early while the view is paused, so the count of waiting bytes has to be
    // kept fresh here.
    if (paused_)
        SetText(IDC_SER_INFO, L"Paused: " + Grouped(static_cast<unsigned long long>(stats.waiting)) +
                                  L" bytes waiting in the ring");
    // Moves the progress along at the timer's pace too, even between the worker's own messages. It
    // passes the progress code, so the result text is left to the finishing message.
    if (eeprom_.Progress().busy)
        OnEeprom(kEepromProgress);
}

void Panel::OnSerial()
{
    if (paused_)
        return;  // the items wait in the feed until the view goes on
    serialView_.Append(feed_.Take());
    SetText(IDC_SER_INFO, L"Showing " + Grouped(serialView_.KeptBytes()) + L" bytes");
}

void Panel::SaveSerial()
{
    wchar_t path[MAX_PATH] = L"serial.bin";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrTitle = L"Save the serial bytes";
    // Pairs of label and pattern, parted by nulls. The list has to end in two nulls; the second is
    // the literal's own terminator.
    dialog.lpstrFilter = L"Raw bytes (*.bin)\0*.bin\0All files\0*.*\0";
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrDefExt = L"bin";
    dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT | OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameW(&dialog))
        return;
    DWORD error = 0;
    // Fetched after the dialog closes. The dialog runs its own message loop, so bytes the view
    // took in while it was open are saved as well.
    const std::vector<std::uint8_t> bytes = serialView_.KeptRaw();
    if (WriteWholeFile(path, bytes, &error))
        SetText(IDC_SER_INFO, L"Saved " + Grouped(bytes.size()) + L" bytes" +
                                  (serialView_.Trimmed() ? L" (the latest kept; older ones were let go)" : L""));
    else
        SetText(IDC_SER_INFO, L"Cannot save: " + ErrorText(error));
}

void Panel::EnableEeprom()
{
    const EepromProgress progress = eeprom_.Progress();
    // The Read button doubles as the memory of the last state: busy while it is still enabled
    // means the job has only just begun. This test must therefore stay ahead of the loop that
    // disables the button.
    if (progress.busy && IsWindowEnabled(Item(IDC_EE_READ))) {
        // A job was just asked for: its progress starts from nothing.
        SendMessageW(Item(IDC_EE_PROGRESS), PBM_SETPOS, 0, 0);
    }
    for (int id : {IDC_EE_READ, IDC_EE_COMPARE, IDC_EE_SAVE})
        EnableWindow(Item(id), !progress.busy);
    EnableWindow(Item(IDC_EE_WRITE), !progress.busy && progress.canWrite);
    EnableWindow(Item(IDC_EE_CANCEL), progress.busy);
}

void Panel::OnEeprom(WPARAM what)
{
    // Changed cells need only a repaint and a fresh cell line, since the byte under the cursor may
    // be among them; the progress controls are left alone.
    if (what == kEepromCells) {
        InvalidateRect(Item(IDC_EE_GRID), nullptr, FALSE);
        ShowCell(static_cast<unsigned>(SendMessageW(Item(IDC_EE_GRID), GRID_GETCURSOR, 0, 0)));
        return;
    }
    const EepromProgress progress = eeprom_.Progress();
    HWND bar = Item(IDC_EE_PROGRESS);
    // Busy without a known total: the bar runs as a marquee instead of showing a share.
    const bool marquee = progress.busy && progress.total == 0;
    const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
    // Touched only when the mode changes, so the animation is not started afresh by each progress
    // message. The style must be set before PBM_SETMARQUEE, which works only on a bar that has it.
    if (marquee != ((style & PBS_MARQUEE) != 0)) {
        SetWindowLongPtrW(bar, GWL_STYLE, marquee ? style | PBS_MARQUEE : style & ~PBS_MARQUEE);
        SendMessageW(bar, PBM_SETMARQUEE, marquee, 30);
    }
    if (!marquee) {
        // A total of 0 becomes 1 so that the bar's range is not empty. After a job with a known
        // total the bar stays where the job ended.
        const unsigned total = progress.total == 0 ? 1 : progress.total;
        SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(total));
        SendMessageW(bar, PBM_SETPOS, progress.busy ? progress.done : (progress.total == 0 ? 0 : progress.done), 0);
    }
    if (progress.busy)
        SetText(IDC_EE_RESULT, progress.activity + L"... " + Grouped(progress.done) +
                                   (progress.total ? L" of " + Grouped(progress.total) : L"") + L" bytes");
    else if (what == kEepromFinished)
        SetText(IDC_EE_RESULT, progress.result);
    EnableEeprom();
}

// Reads From and To. The outputs count only when this returns true, as first is already set when
// To is refused. An empty To leaves last without a value, meaning up to the end of the EEPROM.
bool Panel::RangeOf(unsigned* first, std::optional<unsigned>* last)
{
    const auto from = ParseAddress(Text(IDC_EE_FROM));
    if (!from) {
        SetText(IDC_EE_RESULT, L"From: not an address (0 to 0xFFFF, decimal or 0x hex).");
        MessageBeep(MB_ICONWARNING);
        return false;
    }
    *first = *from;
    last->reset();
    if (!Text(IDC_EE_TO).empty()) {
        const auto to = ParseAddress(Text(IDC_EE_TO));
        // To may equal From, which is a range of one byte. A field that holds only spaces is not
        // empty, so it gets here and is refused.
        if (!to || *to < *from) {
            SetText(IDC_EE_RESULT, L"To: not an address from From to 0xFFFF (empty: to the end of the EEPROM).");
            MessageBeep(MB_ICONWARNING);
            return false;
        }
        *last = *to;
    }
    return true;
}

void Panel::ReadRange()
{
    unsigned first = 0;
    std::optional<unsigned> last;
    if (!RangeOf(&first, &last))
        return;
    SendMessageW(Item(IDC_EE_GRID), GRID_SETCURSOR, first, 0);
    eeprom_.ReadRange(first, last);
    // Called at once rather than left to the worker's first message, so that the buttons show the
    // running job before the user can press another.
    EnableEeprom();
}

void Panel::BrowseFile(bool save)
{
    wchar_t path[MAX_PATH] = {};
    const std::wstring current = Text(IDC_EE_FILE);
    // At most MAX_PATH - 1 characters are copied into a zeroed buffer, so the path ends in a null
    // even when the field's text is longer and gets cut.
    std::wcsncpy(path, current.c_str(), MAX_PATH - 1);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFilter = L"EEPROM images (*.bin)\0*.bin\0All files\0*.*\0";
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrDefExt = L"bin";
    // Nothing is remembered: the dialogs add no file to the recent list.
    dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    const BOOL picked = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    if (picked)
        SetText(IDC_EE_FILE, path);
}

void Panel::Compare()
{
    if (Text(IDC_EE_FILE).empty())
        BrowseFile(false);
    // Read again after the dialog: a cancelled one leaves the field empty, and the comparison then
    // ends without a message. To plays no part here; the comparison is given only its first
    // address.
    const std::wstring path = Text(IDC_EE_FILE);
    const auto from = ParseAddress(Text(IDC_EE_FROM));
    if (path.empty() || !from) {
        if (!from)
            SetText(IDC_EE_RESULT, L"From: not an address (0 to 0xFFFF, decimal or 0x hex).");
        return;
    }
    SendMessageW(Item(IDC_EE_GRID), GRID_SETCURSOR, *from, 0);
    eeprom_.Compare(path, *from);
    EnableEeprom();
}

void Panel::WriteCompared()
{
    // No path or range is passed: the worker writes from the comparison it already holds.
    // EnableEeprom keeps the button off until the worker's canWrite says there is something to
    // write.
    eeprom_.WriteCompared(IsDlgButtonChecked(window_, IDC_EE_VERIFY) == BST_CHECKED);
    EnableEeprom();
}

void Panel::SaveEeprom()
{
    unsigned first = 0;
    std::optional<unsigned> last;
    // The addresses are checked before the file, so a mistyped one is reported without a file
    // dialog opening first.
    if (!RangeOf(&first, &last))
        return;
    if (Text(IDC_EE_FILE).empty())
        BrowseFile(true);
    const std::wstring path = Text(IDC_EE_FILE);
    if (path.empty())
        return;
    eeprom_.Save(path, first, last, IsDlgButtonChecked(window_, IDC_EE_VERIFY) == BST_CHECKED);
    EnableEeprom();
}

void Panel::ShowCell(unsigned address)
{
    // The grid packs three bytes into its answer: 0x120534 means the device holds 0x34, the state
    // is 5 (GRID_DIFFERS) and the file holds 0x12.
    const LRESULT cell = SendMessageW(Item(IDC_EE_GRID), GRID_GETCELL, address, 0);
    const unsigned value = cell & 0xFF;
    const unsigned state = (cell >> 8) & 0xFF;
    wchar_t text[160];
    // Printable ASCII is shown as itself and the rest as a dot: 0x41 gives A, 0x0A gives a dot.
    const wchar_t ch = value >= 0x20 && value < 0x7F ? static_cast<wchar_t>(value) : L'.';
    switch (state) {
    case GRID_UNKNOWN: std::swprintf(text, 160, L"0x%04X: not read yet", address); break;
    case GRID_UNREAD: std::swprintf(text, 160, L"0x%04X: the device refused or failed the read", address); break;
    case GRID_STALE:
        std::swprintf(text, 160, L"0x%04X: 0x%02X from an earlier read, not current (a read failed since); read again",
                      address, value);
        break;
    case GRID_DIFFERS:
        std::swprintf(text, 160, L"0x%04X: the device holds 0x%02X, the file 0x%02X", address, value,
                      static_cast<unsigned>((cell >> 16) & 0xFF));
        break;
    default: {
        const wchar_t* what = state == GRID_WRITTEN   ? L"written and read back"
                              : state == GRID_SENT    ? L"written, not read back"
                              : state == GRID_FAILED  ? L"the write failed"
                              : state == GRID_WRITING ? L"writing"
                                                      : L"read";
        // A byte 0x41 read at address 16 comes out as "0x0010: 0x41 = 65 'A', read".
        std::swprintf(text, 160, L"0x%04X: 0x%02X = %u '%lc', %ls", address, value, value, ch, what);
    }
    }
    SetText(IDC_EE_CELL, text);
}

}  // namespace qp
