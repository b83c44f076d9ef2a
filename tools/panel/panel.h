// The main window's insides, shared by its three files.
#pragma once

#include "tools/panel/eeprom_worker.h"
#include "tools/panel/grid_model.h"
#include "tools/panel/poller.h"
#include "tools/panel/serial_feed.h"
#include "tools/panel/serial_view.h"
#include "tools/cli/lock_look.h"

#include <windows.h>

#include <optional>
#include <string>

namespace qp {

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

// "12,345"
std::wstring Grouped(unsigned long long n);

// An address typed by the user: decimal or 0x hex, 0 to 0xFFFF.
std::optional<unsigned> ParseAddress(const std::wstring& text);

// The main window's state and its handlers. panel_window.cpp has its
// messages, panel_layout.cpp its controls and their places, panel_panes.cpp
// what each pane shows and does.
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
    // The lock as another program sees it, for the status strip while a
    // call of the panel's own waits.
    quarncli::LockLook lockLook_;
    bool deviceGone_ = false;  // the last poll found the device taken away
    HWND lastFocus_ = nullptr;
    ULONGLONG lastStatusMs_ = 0;
};

}  // namespace qp
