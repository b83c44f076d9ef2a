// The panel's own controls, drawn with GDI: the bit lamps, the rate plot
// and the EEPROM's hex grid. Their classes and messages are in
// panel_ids.h; what only the panel itself uses is here.
#pragma once

#include "tools/panel/grid_model.h"
#include "tools/panel/serial_feed.h"

#include <windows.h>

namespace qp {

bool RegisterControls(HINSTANCE instance);

// How long a lamp that changed is shown as changed.
constexpr ULONGLONG kChangeShownMs = 1000;

// The plot's data: bytes per second for the last 60 complete seconds, with
// the seconds in which a loss was marked.
void PlotSetData(HWND plot, const SerialStats& stats);

// Notifications of the grid (WM_NOTIFY, code):
constexpr UINT kGridEdit = 1;    // two hex digits typed: write value at address
constexpr UINT kGridCursor = 2;  // the cursor moved
struct GridNotify {
    NMHDR header;
    unsigned address;
    std::uint8_t value;
};

// The grid paints the GridModel given as the lpParam of CreateWindowEx.
// The width it needs for a whole row with its current font, scroll bar
// included.
int GridWidth(HWND grid);

// A WM_PAINT drawn into a bitmap of the client's size and copied to the
// window at the end, so that a repaint does not flicker.
class BufferedPaint {
public:
    explicit BufferedPaint(HWND window);
    ~BufferedPaint();
    BufferedPaint(const BufferedPaint&) = delete;
    BufferedPaint& operator=(const BufferedPaint&) = delete;

    HDC Dc() const { return memory_; }
    const RECT& Client() const { return client_; }

private:
    HWND window_;
    PAINTSTRUCT paint_{};
    HDC dc_;
    RECT client_{};
    HDC memory_;
    HBITMAP bitmap_;
    HGDIOBJ oldBitmap_;
};

// The DPI of a window (96 is 100%).
UINT WindowDpi(HWND window);

}  // namespace qp
