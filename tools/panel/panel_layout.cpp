// The main window's controls, their fonts and their places.
#include "tools/panel/panel.h"

#include "tools/panel/controls.h"
#include "tools/panel/panel_ids.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>

namespace qp {

// Creates the main window's child controls, chooses their fonts and places them. CreateControls
// makes each control through Make at a throwaway 10 by 10 size and then fills in the first state;
// the real places come from Layout. The code finds a control by its id through Item, so the ids
// tie creation, fonts, placement and the panes together. Sizes are written in 96-dpi units and
// scaled by S, and MakeFonts scales by the same dpi_, so a change of dpi_ calls for both MakeFonts
// and Layout.
HWND Panel::Make(int id, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle, void* param)
{
    // For a child window the menu argument carries the control id, which is what GetDlgItem
    // searches for in Item. The control sees param as lpCreateParams while it is being created.
    return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), param);
}

std::wstring Panel::Text(int id) const
{
    HWND item = Item(id);
    // One character more than the length, because GetWindowTextW also writes the terminating null.
    // The string is then cut to the count really copied: "0x10" needs 5 characters here and comes
    // back with 4.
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

    // A label must be made directly before its field: the dialog keys send a static text's
    // mnemonic on to the next control that can take the focus, so Alt+F lands in the From field
    // only because of this order.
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
    // The grid is handed a pointer to the panel's own grid_, so grid_ has to live as long as the
    // control uses it. OnPoll changes that same model and then only invalidates the control.
    Make(IDC_EE_GRID, QP_GRID_CLASS, L"", WS_TABSTOP | WS_VSCROLL, WS_EX_CLIENTEDGE, &grid_);
    Make(IDC_EE_CELL, WC_STATICW, L"", SS_LEFT | SS_NOPREFIX);

    // The three ports use consecutive ids: i = 2 makes "Port 3" with 203 for hex, 213 for decimal
    // and 223 for the lamps. OnPoll and Layout count the same way.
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
    // The buddy comes before the position, because UDS_SETBUDDYINT makes the spin control write
    // each new position into its buddy. That is how the rate field, created empty, gets its first
    // number.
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

    // The order matters from here on: MakeFonts reaches only children that already exist, so it
    // follows the last Make. EnableEeprom and OnPoll then replace the creation state of the
    // buttons, ports and driver line with what the worker and the poller report.
    serialView_.Attach(view);
    MakeFonts();
    EnableEeprom();
    OnPoll();
}

// Builds the three fonts for the present dpi_ and hands them to the children. Reset deletes the
// old fonts while the controls still hold their handles, so a rebuild has to run through to the
// WM_SETFONT loop at the end.
void Panel::MakeFonts()
{
    fonts_.Reset();
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW ui = metrics.lfMessageFont;
    // A negative height asks for the height of the characters without internal leading, the usual
    // meaning of a point size. Nine points give -12 at 96 dpi and -18 at 144 dpi. The system's
    // message font lends its face and style but not its size.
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
    // Only a selected font can be measured. The old object goes back before the DC is released,
    // since a font must not be deleted while a DC still has it selected, and the fallback below
    // may delete this one.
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
        // The grid and the terminal need columns that line up, so they get the fixed face. The
        // lamps, ids 221 to 223, and the plot get the small one, and the other children the user
        // interface font.
        HFONT font = id == IDC_EE_GRID || id == IDC_SER_VIEW ? fonts_.mono
                     : (id >= IDC_PORT_LAMPS && id < IDC_PORT_LAMPS + 3) || id == IDC_SER_PLOT ? fonts_.small
                                                                                               : fonts_.ui;
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
}

void Panel::Place(int id, int x, int y, int width, int height)
{
    // In a very small window the heights worked out by Layout can fall below zero, so they are
    // raised to 0 here. The z-order is left alone because Tab and the label mnemonics follow it.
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
    // Percentages of the strip's width, in the order of ids1, adding up to 100. With sw = 1000 the
    // fields start 260, 220, 180 and 140 apart. Division rounds down, so the five never run past
    // the right margin.
    const int widths1[] = {26, 22, 18, 14, 20};
    const int ids1[] = {IDC_ST_DRIVER, IDC_ST_RING, IDC_ST_RECEIVED, IDC_ST_RATE, IDC_ST_LOSSES};
    int x = m;
    for (int i = 0; i < 5; ++i) {
        const int w = sw * widths1[i] / 100;
        Place(ids1[i], x, line1, w - S(4), statusLine);
        x += w;
    }
    // The call's line names the lock's holder while a call waits: it gets
    // the larger share.
    const int callWidth = sw * 65 / 100;
    Place(IDC_ST_CALL, m, line2, callWidth - S(4), statusLine);
    Place(IDC_ST_FAILURE, m + callWidth, line2, sw - callWidth, statusLine);

    const int top = m;
    const int bottom = statusY - gap;
    const int available = cx - 2 * m - gap;
    // The upper bound is itself raised to S(300), because std::clamp requires that it is not below
    // the lower one. At 96 dpi a client width of 1000 leaves 978 available and a limit of 606; a
    // width of 400 would give 234, so both bounds become 300.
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
    // Reckoned upwards from the bottom, while y has come down from the top; the grid gets what
    // lies between. At 96 dpi and a client height of 600, bottom is 548, gridBottom 523 and y 172,
    // which leaves 351 for the grid.
    const int gridBottom = bottom - pad / 2 - cellLine - S(2);
    Place(IDC_EE_GRID, ex, y, ew, gridBottom - y);
    Place(IDC_EE_CELL, ex, gridBottom + S(2), ew, cellLine);

    // Ports.
    const int portRow = S(30);
    // Must cover the rows placed below: at 96 dpi 20 + 3 * 30 + 24 + 14 = 148, of which 4 part the
    // last port from the poll rate and 10 stay free underneath. The serial pane starts from this
    // height.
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
    // The spin control has no Place of its own: setting the buddy again makes it move to the
    // field's new right edge. It takes its width out of the field, so the field must get its full
    // width first.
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
    // The plot keeps its height at the bottom and the terminal takes the rest. For the same 600
    // high client, plotY is 423 and the terminal runs from 212 to 417.
    const int plotY = bottom - pad / 2 - plotHeight;
    Place(IDC_SER_VIEW, px, y, pw, plotY - S(6) - y);
    Place(IDC_SER_PLOT, px, plotY, pw, plotHeight);
    // Moved group boxes and labels can leave traces on the parent, so the whole client area is
    // repainted with its background erased.
    InvalidateRect(window_, nullptr, TRUE);
}

}  // namespace qp
