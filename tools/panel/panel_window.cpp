/*
 * Creates the main window, routes its messages to the panel object behind it and stops the workers
 * at the end. The window procedure makes the panel during WM_NCCREATE and stores it with the
 * window; WM_CREATE then builds the controls and starts poller, EEPROM worker and serial feed.
 * These report back through window messages, which Handle turns into updates of the controls,
 * while commands and grid notifications go the other way as requests to them. Closing the window
 * only ends the message loop, so StopPanelWorkers has to be called separately afterwards.
 */
#include "tools/panel/panel_window.h"

#include "tools/panel/panel.h"
#include "tools/panel/controls.h"
#include "tools/panel/panel_ids.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>

namespace qp {

namespace {

// The one window of the process; its workers are stopped after the loop.
Panel* gPanel = nullptr;

Panel* PanelOf(HWND window) { return reinterpret_cast<Panel*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

}  // namespace

// Runs inside WM_NCCREATE, before there are any controls, so it starts nothing. Poller and EEPROM
// worker share failures_, from which OnStatusTimer takes the last failure.
Panel::Panel(HWND window)
    : window_(window),
      dpi_(WindowDpi(window)),
      poller_(window, kPollMessage, failures_),
      eeprom_(window, kEepromMessage, grid_, failures_),
      feed_(window, kSerialMessage)
{
}

void Panel::OnNotify(const NMHDR& header)
{
    if (header.idFrom != IDC_EE_GRID)
        return;
    // Only the panel's own two codes carry the larger struct. Its extra fields may be read only
    // after the code has been checked, as other notifications can consist of the plain header.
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
        // The flag must be cleared before OnSerial is called, which returns at once while it is
        // set. The call shows what has waited, without needing a new serial message.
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
            // Runs on every keystroke. An empty field gives 0, and this or 51 leaves the old rate
            // in force. Typing 25 sets 2 first and then 25.
            const auto rate = std::wcstoul(Text(IDC_POLL_RATE).c_str(), nullptr, 10);
            if (rate >= 1 && rate <= 50) {
                poller_.SetRate(static_cast<unsigned>(rate));
                OnPoll();
            }
        }
        break;
    case IDM_REFRESH:
        // The ports are read anew in any case, the EEPROM range only when no job is running.
        poller_.RefreshNow();
        if (!eeprom_.Progress().busy)
            ReadRange();
        break;
    case IDM_SAVE: {
        const int focus = GetDlgCtrlID(GetFocus());
        // Ctrl+S saves what belongs to the pane with the focus. This relies on the numeric order
        // of the ids: those of the serial pane lie from IDC_GRP_SERIAL up to, but not including,
        // IDC_GRP_STATUS.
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
        // Controls come first, since the handlers of the workers' messages write to them; the rate
        // is set before the poller starts.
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
        // MakeFonts reads dpi_, so the new value is stored first. The explicit Layout below is
        // needed for a suggested size equal to the present one, for which no WM_SIZE would come.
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
    // Past the deadline this gives 0; the unsigned difference would wrap to a huge wait. With a
    // bound of 3000 ms and 1200 ms spent on the feed, the poller gets 1800.
    auto left = [&] {
        const ULONGLONG now = GetTickCount64();
        return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    };
    feed_.Stop(0);
    poller_.Stop(0);
    eeprom_.Stop(0);
    // Each result is stored before they are combined: calling Stop inside the && would skip the
    // remaining ones after a first failure.
    const bool feed = feed_.Stop(left());
    const bool poller = poller_.Stop(left());
    const bool eeprom = eeprom_.Stop(left());
    return feed && poller && eeprom;
}

namespace {

LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Panel* panel = PanelOf(window);
    // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE and get the default
    // handling. WM_NCCREATE itself goes on through Handle to DefWindowProcW, whose nonzero result
    // lets creation continue.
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
    // The control classes must exist before the window does, as its WM_CREATE already makes
    // children of them.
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
    // 1000 by 720 at 96 DPI, so 1500 by 1080 at 144, but no larger than the work area. The
    // explicit int is needed because the other argument is a LONG.
    const int width = std::min<int>(MulDiv(1000, static_cast<int>(dpi), 96), work.right - work.left);
    const int height = std::min<int>(MulDiv(720, static_cast<int>(dpi), 96), work.bottom - work.top);
    // WM_NCCREATE and WM_CREATE are handled within this call, so on success the workers have been
    // started when it returns.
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
    // Both keys arrive in OnCommand as ordinary WM_COMMAND ids. The count passed below must match
    // this list.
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
