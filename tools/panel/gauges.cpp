// The bit lamps and the rate plot.
#include "tools/panel/controls.h"
#include "tools/panel/panel_ids.h"

#include <algorithm>
#include <cwchar>
#include <string>

namespace qp {

namespace {

constexpr UINT_PTR kFadeTimer = 1;
constexpr UINT kFadeMs = 100;

// Blends each channel by itself in whole numbers: 70 towards 255 at 35 percent is (70 * 65 + 255 *
// 35) / 100 = 134.
COLORREF Mix(COLORREF a, COLORREF b, int percentOfB)
{
    auto one = [&](int x, int y) { return (x * (100 - percentOfB) + y * percentOfB) / 100; };
    return RGB(one(GetRValue(a), GetRValue(b)), one(GetGValue(a), GetGValue(b)), one(GetBValue(a), GetBValue(b)));
}

// ---- Lamps ----------------------------------------------------------------

struct Lamps {
    unsigned bits = 0;
    bool known = false;
    // Tick count of each bit's last change, indexed by bit number; 0 means it has not changed
    // since the window was created.
    ULONGLONG changedAt[8] = {};
    HFONT font = nullptr;
};

// Returns a mask of the bits that changed less than kChangeShownMs ago. Painting, the timer and
// LAMPS_GETCHANGED all ask here, so they agree on what counts as fresh.
unsigned ChangedBits(const Lamps& lamps)
{
    const ULONGLONG now = GetTickCount64();
    unsigned changed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (lamps.changedAt[bit] != 0 && now - lamps.changedAt[bit] < kChangeShownMs)
            changed |= 1u << bit;
    return changed;
}

void PaintLamps(HWND window, Lamps& lamps)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    const int width = client.right / 8;
    const int labelHeight = client.bottom / 3;
    // The lamp takes three quarters of its column unless the height above the label allows less. A
    // client of 160 by 40 gives columns of 20, labels of 13 and a diameter of min(15, 25) = 15.
    const int diameter = std::max(4, std::min(width - width / 4, static_cast<int>(client.bottom) - labelHeight - 2));
    const unsigned changed = ChangedBits(lamps);
    HGDIOBJ oldFont = SelectObject(dc, lamps.font ? lamps.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    for (int i = 0; i < 8; ++i) {
        const int bit = 7 - i;  // most significant first, as the value reads
        const bool on = lamps.known && (lamps.bits & (1u << bit));
        const bool fresh = changed & (1u << bit);
        COLORREF fill = !lamps.known ? RGB(200, 200, 200) : on ? RGB(40, 190, 60) : RGB(70, 80, 70);
        const int x = i * width + (width - diameter) / 2;
        const int y = 1;
        // A fresh lamp gets a thick orange ring as well as a yellower fill, so a change shows
        // whether the bit went on or off.
        HPEN pen = CreatePen(PS_SOLID, fresh ? std::max(2, diameter / 6) : 1, fresh ? RGB(255, 170, 0) : RGB(40, 40, 40));
        HBRUSH brush = CreateSolidBrush(fresh ? Mix(fill, RGB(255, 220, 0), 35) : fill);
        HGDIOBJ oldPen = SelectObject(dc, pen);
        HGDIOBJ oldBrush = SelectObject(dc, brush);
        Ellipse(dc, x, y, x + diameter, y + diameter);
        // The old pen and brush go back first, because GDI does not delete an object that is still
        // selected into a device context.
        SelectObject(dc, oldPen);
        SelectObject(dc, oldBrush);
        DeleteObject(pen);
        DeleteObject(brush);
        RECT label{i * width, y + diameter, (i + 1) * width, client.bottom};
        const wchar_t digit[2] = {static_cast<wchar_t>(L'0' + bit), 0};
        DrawTextW(dc, digit, 1, &label, DT_CENTER | DT_TOP | DT_SINGLELINE);
    }
    SelectObject(dc, oldFont);
    EndPaint(window, &paint);
}

LRESULT CALLBACK LampsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* lamps = reinterpret_cast<Lamps*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE:
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new Lamps));
        break;
    case WM_NCDESTROY:
        delete lamps;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    case WM_SETTEXT: {
        // The text is the eight bits, most significant first; anything
        // else shows the lamps as unknown.
        const wchar_t* text = reinterpret_cast<const wchar_t*>(lParam);
        unsigned bits = 0;
        bool known = text != nullptr && std::wcslen(text) == 8;
        for (int i = 0; known && i < 8; ++i) {
            if (text[i] != L'0' && text[i] != L'1')
                known = false;
            bits = (bits << 1) | (text[i] == L'1');
        }
        if (lamps && known && lamps->known) {
            const ULONGLONG now = GetTickCount64();
            for (int bit = 0; bit < 8; ++bit)
                if ((bits ^ lamps->bits) & (1u << bit))
                    lamps->changedAt[bit] = now;
            if (bits != lamps->bits)
                SetTimer(window, kFadeTimer, kFadeMs, nullptr);
        }
        if (lamps) {
            lamps->bits = bits;
            lamps->known = known;
            // Unknown lamps mark no change either: the marks would tell
            // the old bits.
            if (!known)
                std::fill(std::begin(lamps->changedAt), std::end(lamps->changedAt), 0);
        }
        InvalidateRect(window, nullptr, FALSE);
        break;
    }
    case WM_TIMER:
        if (wParam == kFadeTimer) {
            if (ChangedBits(*lamps) == 0)
                KillTimer(window, kFadeTimer);
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        }
        break;
    case LAMPS_GETCHANGED:
        return ChangedBits(*lamps);
    case WM_SETFONT:
        lamps->font = reinterpret_cast<HFONT>(wParam);
        if (lParam)
            InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        PaintLamps(window, *lamps);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- Rate plot ------------------------------------------------------------

struct Plot {
    unsigned long perSecond[PLOT_SECONDS] = {};
    bool loss[PLOT_SECONDS] = {};
    HFONT font = nullptr;
};

// A round top for the scale: 1, 2 or 5 times a power of ten.
unsigned long NiceTop(unsigned long most)
{
    // Tries 1, 2, 5, 10, 20, 50 and so on and returns the first that reaches most: 230 gives 500,
    // and 10 gives exactly 10.
    unsigned long step = 1;
    for (;;) {
        for (unsigned long factor : {1ul, 2ul, 5ul})
            if (step * factor >= most)
                return step * factor;
        step *= 10;
    }
}

std::wstring Rate(unsigned long bytes)
{
    // From 10000 on, rounds to whole thousands, which keeps the labels short: 12345 becomes "12k",
    // while 9999 stays as it is.
    if (bytes >= 10000)
        return std::to_wstring((bytes + 500) / 1000) + L"k";
    return std::to_wstring(bytes);
}

void PaintPlot(HWND window, const Plot& plot)
{
    // Everything is drawn into memory and reaches the screen when this object is destroyed at the
    // end of the function.
    BufferedPaint paint(window);
    HDC memory = paint.Dc();
    const RECT& client = paint.Client();
    FillRect(memory, &client, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HGDIOBJ oldFont = SelectObject(memory, plot.font ? plot.font : GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW metrics;
    GetTextMetricsW(memory, &metrics);
    const int line = metrics.tmHeight;
    SIZE labelSize;
    GetTextExtentPoint32W(memory, L"0000k", 5, &labelSize);
    // Leaves room for the scale labels on the left, the title above and the time labels below.
    RECT area{labelSize.cx + 6, line / 2 + 2, client.right - 6, client.bottom - line - 4};
    // A window too small for a plot stays blank, which also keeps the sizes used below positive.
    if (area.right > area.left + 10 && area.bottom > area.top + 10) {
        unsigned long most = 0;
        for (unsigned long v : plot.perSecond)
            most = std::max(most, v);
        // The floor of 10 gives an idle line a sensible scale and keeps top from being 0, by which
        // the points below are divided.
        const unsigned long top = NiceTop(std::max(most, 10ul));
        SetBkMode(memory, TRANSPARENT);
        SetTextColor(memory, RGB(90, 90, 90));
        HPEN gridPen = CreatePen(PS_SOLID, 1, RGB(225, 225, 225));
        HGDIOBJ oldPen = SelectObject(memory, gridPen);
        for (int quarter = 0; quarter <= 4; ++quarter) {
            const int y = area.bottom - (area.bottom - area.top) * quarter / 4;
            MoveToEx(memory, area.left, y, nullptr);
            LineTo(memory, area.right, y);
            // Lines are drawn at every quarter but labelled only at the bottom, middle and top: a
            // top of 500 shows 0, 250 and 500.
            if (quarter % 2 == 0) {
                const std::wstring label = Rate(top * quarter / 4);
                RECT box{0, y - line / 2, area.left - 4, y + line / 2 + 1};
                DrawTextW(memory, label.c_str(), -1, &box, DT_RIGHT | DT_SINGLELINE | DT_VCENTER);
            }
        }
        const int width = area.right - area.left;
        // Index 0 is the current second at the right edge, and the oldest entry, PLOT_SECONDS - 1,
        // falls on the left edge.
        auto xOf = [&](int secondsBack) { return area.right - width * secondsBack / (PLOT_SECONDS - 1); };
        for (int back : {60, 45, 30, 15, 0}) {
            const int x = back == 60 ? area.left : xOf(back);
            MoveToEx(memory, x, area.top, nullptr);
            LineTo(memory, x, area.bottom);
            const std::wstring label = back == 0 ? L"now" : L"-" + std::to_wstring(back) + L" s";
            // The outer labels are aligned inwards so that they stay within the plot's edges; the
            // others are centred on their line.
            RECT box = back == 60 ? RECT{x, area.bottom + 2, x + 80, client.bottom}
                       : back == 0 ? RECT{x - 80, area.bottom + 2, x, client.bottom}
                                   : RECT{x - 40, area.bottom + 2, x + 40, client.bottom};
            DrawTextW(memory, label.c_str(), -1, &box,
                      (back == 60 ? DT_LEFT : back == 0 ? DT_RIGHT : DT_CENTER) | DT_SINGLELINE | DT_TOP);
        }
        // The seconds in which bytes were lost or possibly lost.
        HBRUSH lossBrush = CreateSolidBrush(RGB(255, 200, 200));
        // Painted after the grid and before the curve, so a band never hides the rate. Each is
        // about one second wide and is cut off at the left edge.
        for (int back = 0; back < PLOT_SECONDS; ++back)
            if (plot.loss[back]) {
                const int x = xOf(back);
                RECT mark{std::max<int>(area.left, x - width / (2 * PLOT_SECONDS) - 1), area.top,
                          x + width / (2 * PLOT_SECONDS) + 2, area.bottom};
                FillRect(memory, &mark, lossBrush);
            }
        DeleteObject(lossBrush);
        HPEN ratePen = CreatePen(PS_SOLID, std::max(1, line / 8), RGB(20, 90, 200));
        SelectObject(memory, ratePen);
        POINT points[PLOT_SECONDS];
        // Height is proportional to the rate: 250 with a top of 500 lies halfway up. The division
        // is done in double, so a large rate times the height cannot overflow.
        for (int back = 0; back < PLOT_SECONDS; ++back)
            points[back] = POINT{xOf(back),
                                 area.bottom - static_cast<LONG>((area.bottom - area.top) *
                                                                 static_cast<double>(plot.perSecond[back]) / top)};
        Polyline(memory, points, PLOT_SECONDS);
        // Draws the axes in a stock pen, which needs no deletion, and takes ratePen out of use.
        SelectObject(memory, GetStockObject(BLACK_PEN));
        MoveToEx(memory, area.left, area.top, nullptr);
        LineTo(memory, area.left, area.bottom);
        LineTo(memory, area.right, area.bottom);
        // With the first pen back, neither created pen is selected any more and both can be
        // deleted.
        SelectObject(memory, oldPen);
        DeleteObject(gridPen);
        DeleteObject(ratePen);
        SetTextColor(memory, RGB(20, 90, 200));
        RECT title{area.left + 4, 0, area.right, line + 2};
        DrawTextW(memory, L"bytes per second", -1, &title, DT_LEFT | DT_SINGLELINE | DT_TOP);
    }
    // Must come before paint is destroyed, as its destructor deletes this memory context.
    SelectObject(memory, oldFont);
}

LRESULT CALLBACK PlotProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* plot = reinterpret_cast<Plot*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE:
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new Plot));
        break;
    case WM_NCDESTROY:
        delete plot;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    case PLOT_GETSECOND:
        // Index 0 is the current second; an index out of range answers -1, which no stored rate
        // within the positive range can be confused with.
        return wParam < PLOT_SECONDS ? static_cast<LRESULT>(plot->perSecond[wParam]) : -1;
    case WM_SETFONT:
        plot->font = reinterpret_cast<HFONT>(wParam);
        if (lParam)
            InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_SIZE:
        // The class asks for no full redraw on resizing, yet every position depends on the size,
        // so the whole window is invalidated here.
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        PaintPlot(window, *plot);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// Copies the figures into the window's own state, so stats need not outlive the call.
void PlotSetData(HWND window, const SerialStats& stats)
{
    auto* plot = reinterpret_cast<Plot*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (plot == nullptr)
        return;
    bool same = true;
    unsigned long peak = 0;
    for (int i = 0; i < PLOT_SECONDS; ++i) {
        // Compares each entry before overwriting it, so a single pass both copies the data and
        // finds out whether anything changed.
        same = same && plot->perSecond[i] == stats.perSecond[i] && plot->loss[i] == stats.lossInSecond[i];
        plot->perSecond[i] = stats.perSecond[i];
        plot->loss[i] = stats.lossInSecond[i];
        peak = std::max(peak, stats.perSecond[i]);
    }
    // Unchanged figures cause neither a new text nor a repaint, so frequent calls on an idle line
    // cost little.
    if (same)
        return;
    const std::wstring text =
        L"now " + std::to_wstring(stats.perSecond[0]) + L" B/s, peak " + std::to_wstring(peak) + L" B/s";
    // PlotProc leaves the text to the default handling and does not draw it; it makes the figures
    // readable as the window's text.
    SetWindowTextW(window, text.c_str());
    InvalidateRect(window, nullptr, FALSE);
}

LRESULT CALLBACK GridProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

bool RegisterControls(HINSTANCE instance)
{
    WNDCLASSEXW lamps{};
    lamps.cbSize = sizeof lamps;
    lamps.lpfnWndProc = LampsProc;
    lamps.hInstance = instance;
    lamps.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    lamps.lpszClassName = QP_LAMPS_CLASS;
    // The later classes start as copies, so they share the instance and cursor. None sets a
    // background brush, so the window procedures must paint the background.
    WNDCLASSEXW plot = lamps;
    plot.lpfnWndProc = PlotProc;
    plot.lpszClassName = QP_PLOT_CLASS;
    WNDCLASSEXW grid = lamps;
    grid.lpfnWndProc = GridProc;
    grid.lpszClassName = QP_GRID_CLASS;
    // Without this style Windows sends the grid no double-click messages.
    grid.style = CS_DBLCLKS;
    return RegisterClassExW(&lamps) && RegisterClassExW(&plot) && RegisterClassExW(&grid);
}

BufferedPaint::BufferedPaint(HWND window) : window_(window)
{
    dc_ = BeginPaint(window, &paint_);
    GetClientRect(window, &client_);
    memory_ = CreateCompatibleDC(dc_);
    // Made from the window's context, since a new memory context holds a monochrome bitmap and
    // would yield another one. A side of 0 is raised to 1 so that a usable bitmap exists even for
    // an empty client area.
    bitmap_ = CreateCompatibleBitmap(dc_, std::max<LONG>(1, client_.right), std::max<LONG>(1, client_.bottom));
    oldBitmap_ = SelectObject(memory_, bitmap_);
}

BufferedPaint::~BufferedPaint()
{
    // Copies the finished picture before anything is released; then the old bitmap goes back so
    // that the new one can be deleted, and EndPaint comes last because dc_ is needed until then.
    BitBlt(dc_, 0, 0, client_.right, client_.bottom, memory_, 0, 0, SRCCOPY);
    SelectObject(memory_, oldBitmap_);
    DeleteObject(bitmap_);
    DeleteDC(memory_);
    EndPaint(window_, &paint_);
}

UINT WindowDpi(HWND window)
{
    // GetDpiForWindow is Windows 10's; earlier systems (and a window not
    // yet shown) fall back to the screen's DPI.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    // Looked up once, on the first call, and kept. Linking to the function directly would stop the
    // program from loading on systems without it.
    static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpi != nullptr && window != nullptr) {
        const UINT dpi = getDpi(window);
        if (dpi != 0)
            return dpi;
    }
    HDC screen = GetDC(nullptr);
    const UINT dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
    // 96 is the Windows default at 100 percent scaling, so callers never get 0.
    return dpi != 0 ? dpi : 96;
}

}  // namespace qp
