#include "tools/panel/panel_window.h"

#include "tools/panel/controls.h"
#include "tools/panel/eeprom_worker.h"
#include "tools/panel/panel_ids.h"
#include "tools/panel/poller.h"
#include "tools/panel/serial_feed.h"
#include "tools/panel/serial_view.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qp {

namespace {

constexpr UINT kPollMessage = WM_APP + 1;
constexpr UINT kEepromMessage = WM_APP + 2;
constexpr UINT kSerialMessage = WM_APP + 3;
constexpr UINT_PTR kStatusTimer = 1;
constexpr UINT kStatusTimerMs = 200;
// A call that runs this long is shown as waiting.
constexpr ULONGLONG kShowWaitAfterMs = 500;
constexpr unsigned kDefaultPollsPerSecond = 10;

// Labels that nothing outside the panel looks for.
constexpr int kPortLabel = 240;  // 240..242
constexpr int kPollLabel = 243;

struct Fonts {
    HFONT ui = nullptr;
    HFONT mono = nullptr;
    HFONT small = nullptr;
    void Reset()
    {
        for (HFONT* font : {&ui, &mono, &small})
            if (*font != nullptr) {
                DeleteObject(*font);
                *font = nullptr;
            }
    }
};

std::wstring Grouped(unsigned long long n)
{
    std::wstring digits = std::to_wstring(n);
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
    const bool hex = trimmed.size() > 2 && trimmed[0] == L'0' && (trimmed[1] == L'x' || trimmed[1] == L'X');
    wchar_t* end = nullptr;
    const unsigned long value = std::wcstoul(trimmed.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (end == nullptr || *end != 0 || value >= kAddressCount)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

class Panel {
public:
    explicit Panel(HWND window);
    ~Panel() { fonts_.Reset(); }

    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool StopWorkers(DWORD timeoutMs);

private:
    HWND Make(int id, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle = 0, void* param = nullptr);
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    std::wstring Text(int id) const;
    void SetText(int id, const std::wstring& text);
    int S(int dips) const { return MulDiv(dips, static_cast<int>(dpi_), 96); }

    void CreateControls();
    void MakeFonts();
    void Layout();
    void Place(int id, int x, int y, int width, int height);

    void OnCommand(int id, int code);
    void OnNotify(const NMHDR& header);
    void OnPoll();
    void OnEeprom(WPARAM what);
    void OnSerial();
    void OnStatusTimer();
    // WM_TIMER comes only when the queue is empty: under a steady flow of
    // the workers' messages the strip is brought up to date here.
    void StatusDue()
    {
        if (GetTickCount64() - lastStatusMs_ >= 2 * kStatusTimerMs)
            OnStatusTimer();
    }

    void ReadRange();
    void Compare();
    void WriteCompared();
    void SaveEeprom();
    void SaveSerial();
    void BrowseFile(bool save);
    bool RangeOf(unsigned* first, std::optional<unsigned>* last);
    void ShowCell(unsigned address);
    void EnableEeprom();
    bool ErrorBoxShowing() const;

    HWND window_;
    UINT dpi_ = 96;
    Fonts fonts_;
    GridModel grid_;
    FailureLog failures_;
    Poller poller_;
    EepromWorker eeprom_;
    SerialFeed feed_;
    SerialView serialView_;
    bool paused_ = false;
    HWND lastFocus_ = nullptr;
    ULONGLONG lastStatusMs_ = 0;
};

Panel* PanelOf(HWND window) { return reinterpret_cast<Panel*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// The one window of the process; its workers are stopped after the loop.
Panel* gPanel = nullptr;

Panel::Panel(HWND window)
    : window_(window),
      dpi_(WindowDpi(window)),
      poller_(window, kPollMessage, failures_),
      eeprom_(window, kEepromMessage, grid_, failures_),
      feed_(window, kSerialMessage)
{
}

HWND Panel::Make(int id, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle, void* param)
{
    return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), param);
}

std::wstring Panel::Text(int id) const
{
    HWND item = Item(id);
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
    return text;
}

void Panel::SetText(int id, const std::wstring& text)
{
    // Unchanged text is not set again: no flicker, no needless repaint.
    if (Text(id) != text)
        SetWindowTextW(Item(id), text.c_str());
}

// Created in the order that Tab follows: the EEPROM pane, the ports, the
// serial pane. Group boxes and labels take no tab stop.
void Panel::CreateControls()
{
    constexpr DWORD kButton = WS_TABSTOP | BS_PUSHBUTTON;
    constexpr DWORD kEdit = WS_TABSTOP | ES_AUTOHSCROLL;
    Make(IDC_GRP_EEPROM, WC_BUTTONW, L"EEPROM", BS_GROUPBOX);
    Make(IDC_GRP_PORTS, WC_BUTTONW, L"Input ports", BS_GROUPBOX);
    Make(IDC_GRP_SERIAL, WC_BUTTONW, L"Serial", BS_GROUPBOX);

    Make(IDC_EE_FROM_LABEL, WC_STATICW, L"&From", SS_LEFT | SS_CENTERIMAGE);
    Make(IDC_EE_FROM, WC_EDITW, L"0x0000", kEdit | WS_GROUP, WS_EX_CLIENTEDGE);
    Make(IDC_EE_TO_LABEL, WC_STATICW, L"&To", SS_LEFT | SS_CENTERIMAGE);
    Make(IDC_EE_TO, WC_EDITW, L"0x07FF", kEdit, WS_EX_CLIENTEDGE);
    Make(IDC_EE_READ, WC_BUTTONW, L"&Read", kButton);
    Make(IDC_EE_CANCEL, WC_BUTTONW, L"Cancel", kButton);
    Make(IDC_EE_FILE_LABEL, WC_STATICW, L"F&ile", SS_LEFT | SS_CENTERIMAGE);
    Make(IDC_EE_FILE, WC_EDITW, L"", kEdit, WS_EX_CLIENTEDGE);
    Make(IDC_EE_BROWSE, WC_BUTTONW, L"...", kButton);
    Make(IDC_EE_COMPARE, WC_BUTTONW, L"C&ompare", kButton);
    Make(IDC_EE_WRITE, WC_BUTTONW, L"&Write to device", kButton);
    Make(IDC_EE_SAVE, WC_BUTTONW, L"&Save to file", kButton);
    Make(IDC_EE_VERIFY, WC_BUTTONW, L"&Verify", WS_TABSTOP | BS_AUTOCHECKBOX);
    CheckDlgButton(window_, IDC_EE_VERIFY, BST_CHECKED);
    Make(IDC_EE_PROGRESS, PROGRESS_CLASSW, L"", PBS_SMOOTH);
    Make(IDC_EE_RESULT, WC_STATICW, L"Read a range, type two hex digits on a cell to write it, or compare a file.",
         SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL);
    Make(IDC_EE_GRID, QP_GRID_CLASS, L"", WS_TABSTOP | WS_VSCROLL, WS_EX_CLIENTEDGE, &grid_);
    Make(IDC_EE_CELL, WC_STATICW, L"", SS_LEFT | SS_NOPREFIX);

    for (int i = 0; i < 3; ++i) {
        const std::wstring label = L"Port " + std::to_wstring(i + 1);
        Make(kPortLabel + i, WC_STATICW, label.c_str(), SS_LEFT | SS_CENTERIMAGE);
        Make(IDC_PORT_HEX + i, WC_STATICW, L"--", SS_LEFT | SS_CENTERIMAGE);
        Make(IDC_PORT_DEC + i, WC_STATICW, L"--", SS_RIGHT | SS_CENTERIMAGE);
        Make(IDC_PORT_LAMPS + i, QP_LAMPS_CLASS, L"", 0);
    }
    Make(kPollLabel, WC_STATICW, L"&Polls a second", SS_LEFT | SS_CENTERIMAGE);
    Make(IDC_POLL_RATE, WC_EDITW, L"", WS_TABSTOP | ES_NUMBER | WS_GROUP, WS_EX_CLIENTEDGE);
    HWND spin = Make(IDC_POLL_SPIN, UPDOWN_CLASSW, L"", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS);
    SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(IDC_POLL_RATE)), 0);
    SendMessageW(spin, UDM_SETRANGE32, 1, 50);
    SendMessageW(spin, UDM_SETPOS32, 0, kDefaultPollsPerSecond);
    Make(IDC_PORTS_INFO, WC_STATICW, L"", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX);

    Make(IDC_SER_HEX, WC_BUTTONW, L"&Hex", WS_TABSTOP | BS_AUTOCHECKBOX | WS_GROUP);
    Make(IDC_SER_PAUSE, WC_BUTTONW, L"P&ause", WS_TABSTOP | BS_AUTOCHECKBOX | BS_PUSHLIKE);
    Make(IDC_SER_CLEAR, WC_BUTTONW, L"C&lear", kButton);
    Make(IDC_SER_SAVE, WC_BUTTONW, L"Sa&ve...", kButton);
    Make(IDC_SER_INFO, WC_STATICW, L"", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX);
    HWND view = Make(IDC_SER_VIEW, WC_EDITW, L"",
                     WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, WS_EX_CLIENTEDGE);
    SendMessageW(view, EM_SETLIMITTEXT, 0, 0);  // as much as memory allows; the view trims itself
    Make(IDC_SER_PLOT, QP_PLOT_CLASS, L"", 0, WS_EX_CLIENTEDGE);

    Make(IDC_GRP_STATUS, WC_STATICW, L"", SS_ETCHEDHORZ);
    Make(IDC_ST_DRIVER, WC_STATICW, L"Driver: not probed yet", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Make(IDC_ST_RING, WC_STATICW, L"Ring: not looked at yet", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Make(IDC_ST_RECEIVED, WC_STATICW, L"Received: 0 bytes", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Make(IDC_ST_RATE, WC_STATICW, L"Rate: 0 B/s", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Make(IDC_ST_LOSSES, WC_STATICW, L"Losses: none", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Make(IDC_ST_CALL, WC_STATICW, L"Device: idle", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Make(IDC_ST_FAILURE, WC_STATICW, L"Last failure: none", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);

    serialView_.Attach(view);
    MakeFonts();
    EnableEeprom();
    OnPoll();
}

void Panel::MakeFonts()
{
    fonts_.Reset();
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW ui = metrics.lfMessageFont;
    ui.lfHeight = -MulDiv(9, static_cast<int>(dpi_), 72);
    fonts_.ui = CreateFontIndirectW(&ui);
    LOGFONTW small = ui;
    small.lfHeight = -MulDiv(7, static_cast<int>(dpi_), 72);
    fonts_.small = CreateFontIndirectW(&small);
    LOGFONTW mono{};
    mono.lfHeight = -MulDiv(9, static_cast<int>(dpi_), 72);
    mono.lfWeight = FW_NORMAL;
    mono.lfCharSet = DEFAULT_CHARSET;
    mono.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    std::wcscpy(mono.lfFaceName, L"Consolas");
    fonts_.mono = CreateFontIndirectW(&mono);
    // Where Consolas is missing, the platform may give a proportional face
    // for the name: Courier New is then the one fixed face to be had.
    HDC dc = GetDC(window_);
    HGDIOBJ old = SelectObject(dc, fonts_.mono);
    TEXTMETRICW text;
    GetTextMetricsW(dc, &text);
    SelectObject(dc, old);
    ReleaseDC(window_, dc);
    if (text.tmPitchAndFamily & TMPF_FIXED_PITCH) {  // set means variable pitch
        DeleteObject(fonts_.mono);
        std::wcscpy(mono.lfFaceName, L"Courier New");
        fonts_.mono = CreateFontIndirectW(&mono);
    }
    for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        const int id = GetDlgCtrlID(child);
        HFONT font = id == IDC_EE_GRID || id == IDC_SER_VIEW ? fonts_.mono
                     : (id >= IDC_PORT_LAMPS && id < IDC_PORT_LAMPS + 3) || id == IDC_SER_PLOT ? fonts_.small
                                                                                               : fonts_.ui;
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
}

void Panel::Place(int id, int x, int y, int width, int height)
{
    SetWindowPos(Item(id), nullptr, x, y, std::max(0, width), std::max(0, height),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Sizes follow the window: the EEPROM pane keeps the width of a whole grid
// row where it can, the serial pane takes the rest; the grid and the
// terminal take the height that is left.
void Panel::Layout()
{
    RECT client;
    GetClientRect(window_, &client);
    const int cx = client.right;
    const int cy = client.bottom;
    const int m = S(8);
    const int gap = S(6);
    const int row = S(24);
    const int groupTop = S(20);
    const int pad = S(10);
    const int statusLine = S(20);
    const int statusHeight = 2 * statusLine + S(6);

    // The status strip.
    const int statusY = cy - statusHeight;
    Place(IDC_GRP_STATUS, 0, statusY, cx, 2);
    const int sw = cx - 2 * m;
    const int line1 = statusY + S(4);
    const int line2 = line1 + statusLine;
    const int widths1[] = {26, 22, 18, 14, 20};
    const int ids1[] = {IDC_ST_DRIVER, IDC_ST_RING, IDC_ST_RECEIVED, IDC_ST_RATE, IDC_ST_LOSSES};
    int x = m;
    for (int i = 0; i < 5; ++i) {
        const int w = sw * widths1[i] / 100;
        Place(ids1[i], x, line1, w - S(4), statusLine);
        x += w;
    }
    Place(IDC_ST_CALL, m, line2, sw * 45 / 100 - S(4), statusLine);
    Place(IDC_ST_FAILURE, m + sw * 45 / 100, line2, sw - sw * 45 / 100, statusLine);

    const int top = m;
    const int bottom = statusY - gap;
    const int available = cx - 2 * m - gap;
    const int eeWidth = std::clamp(GridWidth(Item(IDC_EE_GRID)) + 2 * pad, S(300), std::max(S(300), available * 62 / 100));
    const int rightX = m + eeWidth + gap;
    const int rightWidth = cx - m - rightX;

    // EEPROM.
    Place(IDC_GRP_EEPROM, m, top, eeWidth, bottom - top);
    const int ex = m + pad;
    const int ew = eeWidth - 2 * pad;
    int y = top + groupTop;
    const int label = S(34);
    const int field = S(70);
    const int button = S(72);
    Place(IDC_EE_FROM_LABEL, ex, y, label, row);
    Place(IDC_EE_FROM, ex + label, y, field, row);
    Place(IDC_EE_TO_LABEL, ex + label + field + S(10), y, S(22), row);
    Place(IDC_EE_TO, ex + label + field + S(32), y, field, row);
    Place(IDC_EE_READ, ex + ew - 2 * button - S(6), y, button, row);
    Place(IDC_EE_CANCEL, ex + ew - button, y, button, row);
    y += row + S(6);
    Place(IDC_EE_FILE_LABEL, ex, y, label, row);
    Place(IDC_EE_FILE, ex + label, y, ew - label - S(36), row);
    Place(IDC_EE_BROWSE, ex + ew - S(30), y, S(30), row);
    y += row + S(6);
    Place(IDC_EE_COMPARE, ex, y, S(80), row);
    Place(IDC_EE_WRITE, ex + S(86), y, S(112), row);
    Place(IDC_EE_SAVE, ex + S(204), y, S(96), row);
    Place(IDC_EE_VERIFY, ex + S(310), y, S(80), row);
    y += row + S(6);
    Place(IDC_EE_PROGRESS, ex, y, ew, S(14));
    y += S(14) + S(4);
    Place(IDC_EE_RESULT, ex, y, ew, S(32));
    y += S(32) + S(4);
    const int cellLine = S(18);
    const int gridBottom = bottom - pad / 2 - cellLine - S(2);
    Place(IDC_EE_GRID, ex, y, ew, gridBottom - y);
    Place(IDC_EE_CELL, ex, gridBottom + S(2), ew, cellLine);

    // Ports.
    const int portRow = S(30);
    const int portsHeight = groupTop + 3 * portRow + row + S(14);
    Place(IDC_GRP_PORTS, rightX, top, rightWidth, portsHeight);
    const int px = rightX + pad;
    const int pw = rightWidth - 2 * pad;
    y = top + groupTop;
    for (int i = 0; i < 3; ++i) {
        Place(kPortLabel + i, px, y, S(44), portRow);
        Place(IDC_PORT_HEX + i, px + S(46), y, S(40), portRow);
        Place(IDC_PORT_DEC + i, px + S(86), y, S(30), portRow);
        Place(IDC_PORT_LAMPS + i, px + S(126), y + S(1), std::min(pw - S(126), S(240)), portRow - S(2));
        y += portRow;
    }
    y += S(4);
    Place(kPollLabel, px, y, S(90), row);
    Place(IDC_POLL_RATE, px + S(92), y, S(50), row);
    SendMessageW(Item(IDC_POLL_SPIN), UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(IDC_POLL_RATE)), 0);
    Place(IDC_PORTS_INFO, px + S(160), y, pw - S(160), row);

    // Serial.
    const int serialTop = top + portsHeight + gap;
    Place(IDC_GRP_SERIAL, rightX, serialTop, rightWidth, bottom - serialTop);
    y = serialTop + groupTop;
    Place(IDC_SER_HEX, px, y, S(50), row);
    Place(IDC_SER_PAUSE, px + S(54), y, S(62), row);
    Place(IDC_SER_CLEAR, px + S(122), y, S(58), row);
    Place(IDC_SER_SAVE, px + S(186), y, S(64), row);
    Place(IDC_SER_INFO, px + S(258), y, pw - S(258), row);
    y += row + S(6);
    const int plotHeight = S(120);
    const int plotY = bottom - pad / 2 - plotHeight;
    Place(IDC_SER_VIEW, px, y, pw, plotY - S(6) - y);
    Place(IDC_SER_PLOT, px, plotY, pw, plotHeight);
    InvalidateRect(window_, nullptr, TRUE);
}

struct BoxSearch {
    DWORD process;
    bool found;
};

BOOL CALLBACK FindErrorBox(HWND candidate, LPARAM context)
{
    auto* search = reinterpret_cast<BoxSearch*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(candidate, &process);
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

// The library's box: a dialog of this process captioned "Error", on a
// worker's thread (it has no owner window).
bool Panel::ErrorBoxShowing() const
{
    BoxSearch search{GetCurrentProcessId(), false};
    EnumWindows(FindErrorBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void Panel::OnPoll()
{
    const PollView view = poller_.View();
    for (int i = 0; i < 3; ++i) {
        if (!view.portsValid)
            continue;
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
    const unsigned rate = static_cast<unsigned>(SendMessageW(Item(IDC_POLL_SPIN), UDM_GETPOS32, 0, 0));
    if (view.portsFailed)
        info = L"The last read failed (see Last failure).";
    else if (view.portsValid && view.mask != 7)
        info = L"The device's reply lacked a port: it shows its last value.";
    else
        info = L"Read " + std::to_wstring(rate) + (rate == 1 ? L" time a second." : L" times a second.");
    SetText(IDC_PORTS_INFO, info);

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
    lastStatusMs_ = GetTickCount64();
    // A call that takes long is shown with its time: a wait on the lock,
    // or a device that is slow to answer.
    const wchar_t* name = nullptr;
    const wchar_t* other = nullptr;
    ULONGLONG running = poller_.Slot().Running(&name);
    const ULONGLONG eepromRunning = eeprom_.Slot().Running(&other);
    if (eepromRunning > running) {
        running = eepromRunning;
        name = other;
    }
    std::wstring call = L"Device: idle";
    if (ErrorBoxShowing()) {
        call = L"Device: the library's error box is up (a call waited 20 s for the lock)";
    } else if (running >= kShowWaitAfterMs && name != nullptr) {
        call = L"Device: waiting " + std::to_wstring(running / 1000) + L" s in " + name +
               L" (for the device lock, or for the device)";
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
    if (stats.overruns > 0 || stats.possibleLosses > 0) {
        losses = L"Losses: " + Grouped(stats.lostBytes) + L" bytes in " + Grouped(stats.overruns) +
                 (stats.overruns == 1 ? L" lap" : L" laps");
        if (stats.possibleLosses > 0)
            losses += L", " + Grouped(stats.possibleLosses) + L" possible";
    }
    SetText(IDC_ST_LOSSES, losses);
    PlotSetData(Item(IDC_SER_PLOT), stats);
    if (!stats.ringOpen)
        SetText(IDC_ST_RING, L"Ring: not there (no process has the library loaded)");
    if (paused_)
        SetText(IDC_SER_INFO, L"Paused: " + Grouped(static_cast<unsigned long long>(stats.waiting)) +
                                  L" bytes waiting in the ring");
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

void Panel::EnableEeprom()
{
    const EepromProgress progress = eeprom_.Progress();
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
    if (what == kEepromCells) {
        InvalidateRect(Item(IDC_EE_GRID), nullptr, FALSE);
        ShowCell(static_cast<unsigned>(SendMessageW(Item(IDC_EE_GRID), GRID_GETCURSOR, 0, 0)));
        return;
    }
    const EepromProgress progress = eeprom_.Progress();
    HWND bar = Item(IDC_EE_PROGRESS);
    const bool marquee = progress.busy && progress.total == 0;
    const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
    if (marquee != ((style & PBS_MARQUEE) != 0)) {
        SetWindowLongPtrW(bar, GWL_STYLE, marquee ? style | PBS_MARQUEE : style & ~PBS_MARQUEE);
        SendMessageW(bar, PBM_SETMARQUEE, marquee, 30);
    }
    if (!marquee) {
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
    EnableEeprom();
}

void Panel::BrowseFile(bool save)
{
    wchar_t path[MAX_PATH] = {};
    const std::wstring current = Text(IDC_EE_FILE);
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
    eeprom_.WriteCompared(IsDlgButtonChecked(window_, IDC_EE_VERIFY) == BST_CHECKED);
    EnableEeprom();
}

void Panel::SaveEeprom()
{
    unsigned first = 0;
    std::optional<unsigned> last;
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

void Panel::SaveSerial()
{
    wchar_t path[MAX_PATH] = L"serial.bin";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrTitle = L"Save the serial bytes";
    dialog.lpstrFilter = L"Raw bytes (*.bin)\0*.bin\0All files\0*.*\0";
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrDefExt = L"bin";
    dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT | OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameW(&dialog))
        return;
    DWORD error = 0;
    const std::vector<std::uint8_t> bytes = serialView_.KeptRaw();
    if (WriteWholeFile(path, bytes, &error))
        SetText(IDC_SER_INFO, L"Saved " + Grouped(bytes.size()) + L" bytes" +
                                  (serialView_.Trimmed() ? L" (the latest kept; older ones were let go)" : L""));
    else
        SetText(IDC_SER_INFO, L"Cannot save: " + ErrorText(error));
}

void Panel::ShowCell(unsigned address)
{
    const LRESULT cell = SendMessageW(Item(IDC_EE_GRID), GRID_GETCELL, address, 0);
    const unsigned value = cell & 0xFF;
    const unsigned state = (cell >> 8) & 0xFF;
    wchar_t text[160];
    const wchar_t ch = value >= 0x20 && value < 0x7F ? static_cast<wchar_t>(value) : L'.';
    switch (state) {
    case GRID_UNKNOWN: std::swprintf(text, 160, L"0x%04X: not read yet", address); break;
    case GRID_UNREAD: std::swprintf(text, 160, L"0x%04X: the device refused or failed the read", address); break;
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
        std::swprintf(text, 160, L"0x%04X: 0x%02X = %u '%lc', %ls", address, value, value, ch, what);
    }
    }
    SetText(IDC_EE_CELL, text);
}

void Panel::OnNotify(const NMHDR& header)
{
    if (header.idFrom != IDC_EE_GRID)
        return;
    const auto& grid = reinterpret_cast<const GridNotify&>(header);
    if (header.code == kGridEdit) {
        eeprom_.WriteByte(grid.address, grid.value);
        EnableEeprom();
    } else if (header.code == kGridCursor) {
        ShowCell(grid.address);
    }
}

void Panel::OnCommand(int id, int code)
{
    switch (id) {
    case IDC_EE_READ: ReadRange(); break;
    case IDCANCEL:  // Esc
    case IDC_EE_CANCEL: eeprom_.Cancel(); break;
    case IDC_EE_BROWSE: BrowseFile(false); break;
    case IDC_EE_COMPARE: Compare(); break;
    case IDC_EE_WRITE: WriteCompared(); break;
    case IDC_EE_SAVE: SaveEeprom(); break;
    case IDC_SER_HEX: serialView_.SetHex(IsDlgButtonChecked(window_, IDC_SER_HEX) == BST_CHECKED); break;
    case IDC_SER_PAUSE:
        paused_ = IsDlgButtonChecked(window_, IDC_SER_PAUSE) == BST_CHECKED;
        feed_.SetPaused(paused_);
        if (!paused_)
            OnSerial();
        break;
    case IDC_SER_CLEAR:
        serialView_.Clear();
        SetText(IDC_SER_INFO, L"Cleared");
        break;
    case IDC_SER_SAVE: SaveSerial(); break;
    case IDC_POLL_RATE:
        if (code == EN_CHANGE) {
            const auto rate = std::wcstoul(Text(IDC_POLL_RATE).c_str(), nullptr, 10);
            if (rate >= 1 && rate <= 50) {
                poller_.SetRate(static_cast<unsigned>(rate));
                OnPoll();
            }
        }
        break;
    case IDM_REFRESH:
        poller_.RefreshNow();
        if (!eeprom_.Progress().busy)
            ReadRange();
        break;
    case IDM_SAVE: {
        const int focus = GetDlgCtrlID(GetFocus());
        if (focus >= IDC_GRP_SERIAL && focus < IDC_GRP_STATUS)
            SaveSerial();
        else
            SaveEeprom();
        break;
    }
    }
}

LRESULT Panel::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        CreateControls();
        poller_.SetRate(kDefaultPollsPerSecond);
        poller_.Start();
        eeprom_.Start();
        feed_.Start();
        SetTimer(window_, kStatusTimer, kStatusTimerMs, nullptr);
        return 0;
    case WM_SIZE:
        Layout();
        return 0;
    case WM_ACTIVATE:
        // As a dialog does: the control that had the keyboard gets it back.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(window_, focus))
                lastFocus_ = focus;
        } else {
            SetFocus(lastFocus_ != nullptr && IsWindow(lastFocus_) ? lastFocus_ : Item(IDC_EE_GRID));
        }
        return 0;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize = POINT{S(760), S(540)};
        return 0;
    }
    case WM_DPICHANGED: {
        dpi_ = HIWORD(wParam);
        MakeFonts();
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        Layout();
        return 0;
    }
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_NOTIFY:
        OnNotify(*reinterpret_cast<const NMHDR*>(lParam));
        return 0;
    case WM_TIMER:
        if (wParam == kStatusTimer)
            OnStatusTimer();
        return 0;
    case kPollMessage:
        OnPoll();
        StatusDue();
        return 0;
    case kEepromMessage:
        OnEeprom(wParam);
        StatusDue();
        return 0;
    case kSerialMessage:
        OnSerial();
        StatusDue();
        return 0;
    case WM_CLOSE:
        DestroyWindow(window_);
        return 0;
    case WM_DESTROY:
        KillTimer(window_, kStatusTimer);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

bool Panel::StopWorkers(DWORD timeoutMs)
{
    // Asked all at once, then waited for together within the one bound.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    auto left = [&] {
        const ULONGLONG now = GetTickCount64();
        return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    };
    feed_.Stop(0);
    poller_.Stop(0);
    eeprom_.Stop(0);
    const bool feed = feed_.Stop(left());
    const bool poller = poller_.Stop(left());
    const bool eeprom = eeprom_.Stop(left());
    return feed && poller && eeprom;
}

LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Panel* panel = PanelOf(window);
    if (panel == nullptr && message == WM_NCCREATE) {
        panel = new Panel(window);
        gPanel = panel;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(panel));
    }
    if (panel == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    return panel->Handle(message, wParam, lParam);
}

}  // namespace

HWND CreatePanelWindow(HINSTANCE instance, int show)
{
    if (!RegisterControls(instance))
        return nullptr;
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = PanelProc;
    cls.hInstance = instance;
    cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    cls.lpszClassName = QP_MAIN_CLASS;
    if (!RegisterClassExW(&cls))
        return nullptr;
    const UINT dpi = WindowDpi(nullptr);
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int width = std::min<int>(MulDiv(1000, static_cast<int>(dpi), 96), work.right - work.left);
    const int height = std::min<int>(MulDiv(720, static_cast<int>(dpi), 96), work.bottom - work.top);
    HWND window = CreateWindowExW(WS_EX_CONTROLPARENT, QP_MAIN_CLASS, L"quarnpanel",
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, width, height,
                                  nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return nullptr;
    ShowWindow(window, show);
    UpdateWindow(window);
    SetFocus(GetDlgItem(window, IDC_EE_GRID));
    return window;
}

HACCEL CreatePanelAccelerators()
{
    ACCEL keys[] = {
        {FVIRTKEY, VK_F5, IDM_REFRESH},
        {FVIRTKEY | FCONTROL, 'S', IDM_SAVE},
    };
    return CreateAcceleratorTableW(keys, 2);
}

bool StopPanelWorkers(DWORD timeoutMs)
{
    // The panel object is left to the process's end: a worker that did
    // not stop still uses it.
    return gPanel == nullptr || gPanel->StopWorkers(timeoutMs);
}

}  // namespace qp
