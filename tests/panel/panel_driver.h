// Drives a running quarnpanel.exe from another process, as an automation
// tool would: it finds the window by its class, reads its controls with
// WM_GETTEXT and their own messages, presses buttons with BM_CLICK, and
// photographs the window from the screen.
#pragma once

#include "tests/support/child_process.h"
#include "tools/panel/panel_ids.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace quarntest {

class PanelDriver {
public:
    // Starts the panel and waits for its window; empty on failure.
    static std::unique_ptr<PanelDriver> Start(DWORD timeoutMs = 20000);
    ~PanelDriver();

    HWND Window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    DWORD ProcessId() const { return child_->Id(); }

    // The control's text, through WM_GETTEXT with a bound on the answer.
    std::string Text(int id) const;
    bool SetText(int id, const std::string& text) const;
    // Presses a button the way the keyboard's space bar does (posted, so a
    // dialog that the press opens cannot hold the test up).
    void Click(int id) const;
    // A message to a control, with a bound; empty when it did not answer.
    std::optional<LRESULT> Send(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    // GRID_GETCELL for address: value, state, file byte.
    struct Cell {
        int value = -1;
        int state = -1;
        int file = -1;
    };
    Cell GridCell(unsigned address) const;

    // Waits until the control's text holds part (or, with starts, begins
    // with it).
    bool WaitForText(int id, const std::string& part, DWORD timeoutMs, bool starts = false) const;

    // Asks the window to close and waits for the process to end.
    bool Close(DWORD timeoutMs = 15000);

private:
    std::unique_ptr<ChildProcess> child_;
    HWND window_ = nullptr;
};

// The window of another process: the screen's pixels at rect (window
// coordinates of the screen) written as a PNG. Under Wine, PrintWindow and
// WM_PRINT leave the child controls out; the screen's DC has them.
struct Shot {
    int width = 0;
    int height = 0;
    int colours = 0;        // distinct colours, up to 4096 counted
    double notCommon = 0;   // share of pixels not of the most common colour
};
std::optional<Shot> SaveScreenPng(const RECT& rect, const std::string& path);

// The folder the screenshots are written to: build/panel-shots.
std::string ShotFolder();

}  // namespace quarntest
