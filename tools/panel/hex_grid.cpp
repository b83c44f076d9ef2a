// The EEPROM's hex grid: 16 bytes a row with their text, for the 65536
// addresses of the interface, each cell coloured by what the panel knows
// of it. The keyboard moves the cursor and types bytes in place.
#include "tools/panel/controls.h"
#include "tools/panel/panel_ids.h"

#include <algorithm>
#include <cwchar>

namespace qp {

namespace {

// 65536 addresses at 16 a row make 4096 rows, numbered 0 to 4095.
constexpr unsigned kRows = kAddressCount / kBytesPerRow;
// Columns in characters: "0000" address, two spaces, 16 cells of "XX "
// with one more space after the eighth, a space, then 16 text characters.
constexpr int kAddressChars = 6;
constexpr int kCellChars = 3;
// 6 + 16 * 3 + 1 + 1 = 56: the first extra 1 is the gap after the eighth cell, the second the
// space before the text.
constexpr int kTextStart = kAddressChars + 16 * kCellChars + 1 + 1;
// 56 + 16 + 1 = 73 characters, the last one spare at the right edge.
constexpr int kLineChars = kTextStart + 16 + 1;

// State of one grid window, created in WM_NCCREATE and kept in GWLP_USERDATA until WM_NCDESTROY.
// The window owns this struct but neither the model nor the font, which it never deletes. No cell
// bytes are kept here: painting and GRID_GETCELL ask the model each time.
struct Grid {
    GridModel* model = nullptr;
    HFONT font = nullptr;
    int charWidth = 8;
    int lineHeight = 16;
    // UpdateScroll keeps this at or below kRows minus the visible rows, so code that changes it
    // calls UpdateScroll afterwards.
    unsigned top = 0;        // the first row shown
    unsigned cursor = 0;     // address
    // Holds 0 to 15 while a byte is half typed. MoveCursor resets it, so a digit typed at one
    // address cannot be completed at another.
    int nibble = -1;         // the first digit typed, or -1
    bool focused = false;
};

// Left edge of a cell's digits in pixels, after a margin of 4. With charWidth 8, column 7 is at (6
// + 21) * 8 + 4 = 220 and column 8 at (6 + 24 + 1) * 8 + 4 = 252, which shows the wider gap.
// Painting and the mouse hit test both use it, so they agree on where a cell is.
int CellX(const Grid& grid, unsigned column)
{
    return (kAddressChars + static_cast<int>(column) * kCellChars + (column >= 8 ? 1 : 0)) * grid.charWidth + 4;
}

// Counts whole rows below the header. The result is at least 1, even for a window too small for a
// row, so paging always moves and the subtractions in UpdateScroll and MoveCursor hold.
unsigned VisibleRows(HWND window, const Grid& grid)
{
    RECT client;
    GetClientRect(window, &client);
    const int rows = (client.bottom - grid.lineHeight) / grid.lineHeight;  // one line is the header
    return static_cast<unsigned>(std::max(1, rows));
}

void UpdateScroll(HWND window, Grid& grid)
{
    const unsigned visible = VisibleRows(window, grid);
    // The last page stays full: with 20 visible rows the largest top is 4096 - 20 = 4076. A window
    // taller than the whole grid gets 0, where the unsigned subtraction would otherwise wrap.
    grid.top = std::min(grid.top, kRows > visible ? kRows - visible : 0);
    // The range is given in rows. With the page size set, Windows stops the thumb at nMax - page +
    // 1, which is the same limit as the one put on top above.
    SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, static_cast<int>(kRows) - 1, visible,
                    static_cast<int>(grid.top), 0};
    SetScrollInfo(window, SB_VERT, &info, TRUE);
}

// Tells the parent through WM_NOTIFY. The structure lives on this stack frame, which is sound
// because SendMessageW returns only after the parent has handled it; a posted message would leave
// a dangling pointer, and the parent must copy what it wants to keep.
void Notify(HWND window, UINT code, unsigned address, std::uint8_t value)
{
    GridNotify notify{{window, static_cast<UINT_PTR>(GetDlgCtrlID(window)), code}, address, value};
    SendMessageW(GetParent(window), WM_NOTIFY, notify.header.idFrom, reinterpret_cast<LPARAM>(&notify));
}

// The one way the cursor moves, whether by key, mouse, typing or message. The address is signed
// and may lie outside the grid, so callers can add or subtract freely: -1 becomes 0 and 0x10000
// becomes 0xFFFF. The parent is notified even when the address stays the same.
void MoveCursor(HWND window, Grid& grid, long address)
{
    address = std::clamp(address, 0L, static_cast<long>(kAddressCount) - 1);
    grid.cursor = static_cast<unsigned>(address);
    grid.nibble = -1;
    const unsigned row = grid.cursor / kBytesPerRow;
    const unsigned visible = VisibleRows(window, grid);
    // Scrolls no further than needed to show the row. With 20 visible rows and top 0, moving to
    // row 20 gives top 20 - 20 + 1 = 1, which puts it on the last whole line.
    if (row < grid.top)
        grid.top = row;
    else if (row >= grid.top + visible)
        grid.top = row - visible + 1;
    UpdateScroll(window, grid);
    InvalidateRect(window, nullptr, FALSE);
    Notify(window, kGridCursor, grid.cursor, 0);
}

struct Look {
    COLORREF back;
    COLORREF text;
};

Look LookOf(const Cell& cell)
{
    switch (cell.state) {
    case GRID_READ: return {RGB(255, 255, 255), RGB(0, 0, 0)};
    case GRID_WRITING: return {RGB(205, 225, 255), RGB(0, 0, 0)};
    case GRID_WRITTEN: return {RGB(190, 240, 190), RGB(0, 70, 0)};
    case GRID_SENT: return {RGB(225, 245, 225), RGB(0, 70, 0)};
    case GRID_FAILED: return {RGB(255, 185, 185), RGB(150, 0, 0)};
    case GRID_DIFFERS: return {RGB(255, 225, 150), RGB(120, 60, 0)};
    case GRID_UNREAD: return {RGB(240, 240, 240), RGB(190, 0, 0)};
    case GRID_STALE: return {RGB(228, 228, 228), RGB(150, 150, 150)};
    default: return {RGB(255, 255, 255), RGB(170, 170, 170)};
    }
}

void PaintGrid(HWND window, Grid& grid)
{
    BufferedPaint paint(window);
    HDC memory = paint.Dc();
    RECT client = paint.Client();
    FillRect(memory, &client, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HGDIOBJ oldFont = SelectObject(memory, grid.font ? grid.font : GetStockObject(ANSI_FIXED_FONT));
    SetBkMode(memory, OPAQUE);
    const int line = grid.lineHeight;
    const int cw = grid.charWidth;

    // Header: the low digit of each column.
    RECT header{0, 0, client.right, line};
    FillRect(memory, &header, GetSysColorBrush(COLOR_BTNFACE));
    SetBkColor(memory, GetSysColor(COLOR_BTNFACE));
    SetTextColor(memory, GetSysColor(COLOR_BTNTEXT));
    for (unsigned column = 0; column < kBytesPerRow; ++column) {
        wchar_t label[4];
        std::swprintf(label, 4, L"%02X", column);
        TextOutW(memory, CellX(grid, column), 0, label, 2);
    }
    TextOutW(memory, 4, 0, L"addr", 4);
    TextOutW(memory, kTextStart * cw + 4, 0, L"text", 4);

    const unsigned visible = VisibleRows(window, grid);
    for (unsigned i = 0; i <= visible && grid.top + i < kRows; ++i) {
        const unsigned row = grid.top + i;
        const int y = line * static_cast<int>(i + 1);
        Cell cells[kBytesPerRow];
        grid.model->GetRow(row, cells);
        wchar_t address[8];
        std::swprintf(address, 8, L"%04X", row * kBytesPerRow);
        SetBkColor(memory, RGB(255, 255, 255));
        SetTextColor(memory, RGB(110, 110, 110));
        TextOutW(memory, 4, y, address, 4);
        for (unsigned column = 0; column < kBytesPerRow; ++column) {
            const Cell& cell = cells[column];
            const unsigned here = row * kBytesPerRow + column;
            Look look = LookOf(cell);
            const bool isCursor = here == grid.cursor;
            wchar_t text[4];
            const bool known = cell.state != GRID_UNKNOWN && cell.state != GRID_UNREAD;
            if (isCursor && grid.nibble >= 0)
                std::swprintf(text, 4, L"%X_", grid.nibble);
            else if (cell.state == GRID_DIFFERS)
                std::swprintf(text, 4, L"%02X", cell.file);  // what the file would put here
            else if (known)
                std::swprintf(text, 4, L"%02X", cell.value);
            else
                std::swprintf(text, 4, cell.state == GRID_UNREAD ? L"??" : L"--");
            if (isCursor) {
                look.back = grid.focused ? GetSysColor(COLOR_HIGHLIGHT) : RGB(200, 200, 200);
                look.text = grid.focused ? GetSysColor(COLOR_HIGHLIGHTTEXT) : RGB(0, 0, 0);
            }
            const int x = CellX(grid, column);
            RECT box{x - 2, y, x + 2 * cw + 2, y + line};
            HBRUSH brush = CreateSolidBrush(look.back);
            FillRect(memory, &box, brush);
            DeleteObject(brush);
            SetBkColor(memory, look.back);
            SetTextColor(memory, look.text);
            TextOutW(memory, x, y, text, 2);
            // The text column shows the device's bytes.
            const wchar_t ch = known && cell.value >= 0x20 && cell.value < 0x7F ? static_cast<wchar_t>(cell.value) : L'.';
            SetBkColor(memory, isCursor ? look.back : RGB(255, 255, 255));
            const bool current = known && cell.state != GRID_STALE;
            SetTextColor(memory, current ? (isCursor ? look.text : RGB(0, 0, 0)) : RGB(190, 190, 190));
            TextOutW(memory, (kTextStart + static_cast<int>(column)) * cw + 4, y, &ch, 1);
        }
    }
    if (grid.focused) {
        RECT focus = client;
        DrawFocusRect(memory, &focus);
    }
    SelectObject(memory, oldFont);
}

// Measures the font and derives the cell size from it, so scroll range and layout follow a font
// change. The width of "0" stands for every character, which lines the columns up only with a
// fixed-pitch font. Null selects the stock fixed font.
void SetFont(HWND window, Grid& grid, HFONT font)
{
    grid.font = font;
    HDC dc = GetDC(window);
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(ANSI_FIXED_FONT));
    TEXTMETRICW metrics;
    GetTextMetricsW(dc, &metrics);
    SIZE size;
    GetTextExtentPoint32W(dc, L"0", 1, &size);
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    // VisibleRows and the hit test divide by the line height, so neither measure may become 0.
    grid.charWidth = std::max<int>(1, size.cx);
    grid.lineHeight = std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading + 1);
    UpdateScroll(window, grid);
}

int HexDigit(wchar_t ch)
{
    if (ch >= L'0' && ch <= L'9')
        return ch - L'0';
    if (ch >= L'a' && ch <= L'f')
        return ch - L'a' + 10;
    if (ch >= L'A' && ch <= L'F')
        return ch - L'A' + 10;
    return -1;
}

// Returns true when the key was used; otherwise GridProc hands it to DefWindowProcW. Targets may
// fall outside the grid because MoveCursor clamps them: Up from address 5 asks for -11 and lands
// on 0, not on the same column.
bool OnKey(HWND window, Grid& grid, WPARAM key)
{
    const long here = static_cast<long>(grid.cursor);
    const long page = static_cast<long>(VisibleRows(window, grid)) * kBytesPerRow;
    const bool control = GetKeyState(VK_CONTROL) < 0;
    switch (key) {
    case VK_LEFT: MoveCursor(window, grid, here - 1); return true;
    case VK_RIGHT: MoveCursor(window, grid, here + 1); return true;
    case VK_UP: MoveCursor(window, grid, here - kBytesPerRow); return true;
    case VK_DOWN: MoveCursor(window, grid, here + kBytesPerRow); return true;
    case VK_PRIOR: MoveCursor(window, grid, here - page); return true;
    case VK_NEXT: MoveCursor(window, grid, here + page); return true;
    // From 0x0123, Home goes to 0x0120 and End to 0x012F; with Ctrl they go to 0 and 0xFFFF.
    case VK_HOME: MoveCursor(window, grid, control ? 0 : here - here % kBytesPerRow); return true;
    case VK_END:
        MoveCursor(window, grid, control ? kAddressCount - 1 : here - here % kBytesPerRow + kBytesPerRow - 1);
        return true;
    case VK_ESCAPE:
        if (grid.nibble >= 0) {
            grid.nibble = -1;
            InvalidateRect(window, nullptr, FALSE);
            return true;
        }
        return false;
    }
    return false;
}

// Collects two hex digits into one byte: 3 then F gives 3 * 16 + 15 = 0x3F. Other characters are
// ignored and leave a pending first digit in place. The grid does not change the model itself; it
// only reports the edit to its parent.
void OnChar(HWND window, Grid& grid, wchar_t ch)
{
    const int digit = HexDigit(ch);
    if (digit < 0)
        return;
    if (grid.nibble < 0) {
        grid.nibble = digit;
        InvalidateRect(window, nullptr, FALSE);
        return;
    }
    const auto value = static_cast<std::uint8_t>(grid.nibble * 16 + digit);
    // Taken before the notification, because the parent runs inside it and could move the cursor.
    const unsigned address = grid.cursor;
    grid.nibble = -1;
    Notify(window, kGridEdit, address, value);
    // On to the next byte, as a hex editor does.
    MoveCursor(window, grid, static_cast<long>(address) + 1);
}

void OnScroll(HWND window, Grid& grid, WORD request)
{
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    GetScrollInfo(window, SB_VERT, &info);
    long top = static_cast<long>(grid.top);
    const long page = static_cast<long>(VisibleRows(window, grid));
    switch (request) {
    case SB_LINEUP: --top; break;
    case SB_LINEDOWN: ++top; break;
    case SB_PAGEUP: top -= page; break;
    case SB_PAGEDOWN: top += page; break;
    case SB_THUMBTRACK:
    // Read from SCROLLINFO, which has the full 32-bit position, where the message itself carries
    // only 16 bits.
    case SB_THUMBPOSITION: top = info.nTrackPos; break;
    case SB_TOP: top = 0; break;
    case SB_BOTTOM: top = kRows; break;
    default: return;
    }
    // Clamped while still signed, since a line up from row 0 gives -1. UpdateScroll then lowers
    // the result to the last full page, which is how SB_BOTTOM ends there. The cursor stays where
    // it is, even out of view.
    grid.top = static_cast<unsigned>(std::clamp(top, 0L, static_cast<long>(kRows) - 1));
    UpdateScroll(window, grid);
    InvalidateRect(window, nullptr, FALSE);
}

}  // namespace

LRESULT CALLBACK GridProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* grid = reinterpret_cast<Grid*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE: {
        auto* created = new Grid;
        // The creator must pass a GridModel pointer as the creation parameter, and the model must
        // outlive the window.
        created->model = static_cast<GridModel*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
        break;
    }
    // The last message a window gets, so nothing needs the state after this.
    case WM_NCDESTROY:
        delete grid;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    case WM_CREATE:
        SetFont(window, *grid, nullptr);
        return 0;
    case WM_SETFONT:
        SetFont(window, *grid, reinterpret_cast<HFONT>(wParam));
        if (lParam)
            InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(grid->font);
    case WM_SIZE:
        UpdateScroll(window, *grid);
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_VSCROLL:
        OnScroll(window, *grid, LOWORD(wParam));
        return 0;
    case WM_MOUSEWHEEL: {
        // Three lines a notch: a delta of -240 is two notches down, hence six line-downs.
        const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
        for (int i = 0; i < 3 * std::abs(notches); ++i)
            OnScroll(window, *grid, notches > 0 ? SB_LINEUP : SB_LINEDOWN);
        return 0;
    }
    case WM_LBUTTONDOWN: {
        SetFocus(window);
        const int x = static_cast<short>(LOWORD(lParam));
        const int y = static_cast<short>(HIWORD(lParam));
        // The header has no cells, and going on would count it as the first row.
        if (y < grid->lineHeight)
            return 0;
        const unsigned row = grid->top + static_cast<unsigned>((y - grid->lineHeight) / grid->lineHeight);
        for (unsigned column = 0; column < kBytesPerRow; ++column) {
            const int cx = CellX(*grid, column);
            const int textX = (kTextStart + static_cast<int>(column)) * grid->charWidth + 4;
            // The first range is the same box PaintGrid fills for the cell, the second its
            // character in the text column. A click in the gaps between them moves nothing.
            if ((x >= cx - 2 && x < cx + 2 * grid->charWidth + 2) || (x >= textX && x < textX + grid->charWidth)) {
                MoveCursor(window, *grid, static_cast<long>(row * kBytesPerRow + column));
                break;
            }
        }
        return 0;
    }
    case WM_GETDLGCODE:
        // The main loop passes messages through IsDialogMessageW, which would otherwise use the
        // arrows to change focus and take letters as mnemonics. Tab is not claimed, so it still
        // leaves the grid.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_KEYDOWN:
        if (OnKey(window, *grid, wParam))
            return 0;
        break;
    case WM_CHAR:
        OnChar(window, *grid, static_cast<wchar_t>(wParam));
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        grid->focused = message == WM_SETFOCUS;
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case GRID_GETCELL: {
        // Compared at full width, before the cast could cut a large wParam down to a valid
        // address.
        if (wParam >= kAddressCount)
            return -1;
        const Cell cell = grid->model->Get(static_cast<unsigned>(wParam));
        // Value 0x3F, state GRID_DIFFERS (5) and file byte 0x41 give 0x41053F. In other states
        // bits 16 to 23 are 0, so a leftover file byte is not reported.
        return cell.value | (cell.state << 8) | (cell.state == GRID_DIFFERS ? cell.file << 16 : 0);
    }
    case GRID_SETCURSOR:
        MoveCursor(window, *grid, static_cast<long>(std::min<WPARAM>(wParam, kAddressCount - 1)));
        return 0;
    case GRID_GETCURSOR:
        return grid->cursor;
    case WM_ERASEBKGND:
        // PaintGrid fills the whole client area, so erasing first would only cause flicker.
        return 1;
    case WM_PAINT:
        PaintGrid(window, *grid);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The width the grid needs for its whole line, scroll bar included.
int GridWidth(HWND window)
{
    const auto* grid = reinterpret_cast<Grid*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return kLineChars * grid->charWidth + 8 + GetSystemMetrics(SM_CXVSCROLL);
}

}  // namespace qp
