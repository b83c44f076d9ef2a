/*
 * Renders the serial items as text in an edit control and keeps them, so that they can be shown
 * again in the other form or saved. Append renders new items and puts their text at the control's
 * end. When the control would grow too long, or the form changes, Rebuild renders the kept items
 * afresh instead. Render carries its column and offset from one call to the next, so items must
 * pass through it in arrival order, and Rebuild resets both before it starts.
 */
#include "tools/panel/serial_view.h"

#include <commctrl.h>

#include <cwchar>

namespace qp {

namespace {

constexpr unsigned long long kKeptBytesMost = 1u << 20;  // what Save can write
constexpr std::size_t kViewCharsMost = 400000;           // the edit control's text, before it is trimmed
constexpr unsigned kTextColumns = 100;                   // text lines wrap here
constexpr unsigned kHexColumns = 16;

// A multiline edit asks for every key (DLGC_WANTALLKEYS), Tab included, so
// the keyboard could not leave the terminal. A read-only view wants none of
// Tab, Enter or Esc: they go on to the window's dialog keys.
LRESULT CALLBACK ViewKeys(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (message == WM_GETDLGCODE)
        return DefSubclassProc(window, message, wParam, lParam) & ~(DLGC_WANTALLKEYS | DLGC_WANTTAB);
    // The procedure and the id 1 must match those given in Attach, since together they name the
    // subclass to remove.
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(window, ViewKeys, 1);
    return DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace

void SerialView::Attach(HWND edit)
{
    edit_ = edit;
    SetWindowSubclass(edit, ViewKeys, 1, 0);
}

std::wstring LossText(const SerialItem& item)
{
    wchar_t text[200];
    if (item.kind == SerialItem::Lost)
        std::swprintf(text, 200, L"[lost %lu bytes: the ring went round before they were read%ls]", item.count,
                      item.whilePaused ? L", while the view was paused" : L"");
    else
        std::swprintf(text, 200, L"[possibly lost: %lu ms between two looks was long enough for the ring to go round past the unread bytes]",
                      item.count);
    return text;
}

std::wstring SerialView::Render(const SerialItem& item)
{
    std::wstring out;
    if (item.kind != SerialItem::Bytes) {
        // A mark gets a line of its own, so a line under way is ended first.
        if (column_ != 0)
            out += L"\r\n";
        out += LossText(item) + L"\r\n";
        column_ = 0;
        // Lost bytes count in the offset, so hex lines keep the stream's numbering: at offset 0x20
        // with 16 bytes lost, the next line starts with 00000030. A PossiblyLost count is
        // milliseconds and must not be added.
        if (item.kind == SerialItem::Lost)
            offset_ += item.count;
        return out;
    }
    for (std::uint8_t byte : item.bytes) {
        if (hex_) {
            if (column_ == 0) {
                wchar_t at[16];
                std::swprintf(at, 16, L"%08llX  ", offset_);
                out += at;
            }
            wchar_t hex[4];
            std::swprintf(hex, 4, L"%02X", byte);
            out += hex;
            if (++column_ == kHexColumns) {
                out += L"\r\n";
                column_ = 0;
            } else {
                out += column_ == 8 ? L"  " : L" ";
            }
        } else if (byte == '\n') {
            out += L"\r\n";
            column_ = 0;
        } else if (byte != '\r') {
            // The wrap waits for the 101st character, so a line of exactly 100 followed by a
            // newline gets one break, not an empty line as well. A carriage return is dropped,
            // since the newline writes both characters.
            if (column_ == kTextColumns) {
                out += L"\r\n";
                column_ = 0;
            }
            out += byte >= 0x20 && byte < 0x7F ? static_cast<wchar_t>(byte) : byte == '\t' ? L'\t' : L'\x00B7';
            ++column_;
        }
        ++offset_;
    }
    return out;
}

void SerialView::Append(std::vector<SerialItem> items)
{
    if (items.empty())
        return;
    std::wstring text;
    for (SerialItem& item : items) {
        text += Render(item);
        keptBytes_ += item.bytes.size();
        // The move comes last because Render and the byte count still need the item's bytes.
        kept_.push_back(std::move(item));
    }
    // Whole items go, oldest first, and the newest stays even when it alone exceeds the bound.
    // firstOffset_ moves past what left: an item of 500 bytes and a loss of 40 advance it by 540.
    while (keptBytes_ > kKeptBytesMost && kept_.size() > 1) {
        const SerialItem& old = kept_.front();
        keptBytes_ -= old.bytes.size();
        firstOffset_ += old.kind == SerialItem::Lost ? old.count : old.bytes.size();
        kept_.pop_front();
        trimmed_ = true;
    }
    const int length = GetWindowTextLengthW(edit_);
    if (static_cast<std::size_t>(length) + text.size() > kViewCharsMost) {
        // The new items are already in kept_, so the rebuild shows them too and nothing is left to
        // append.
        Rebuild();
        return;
    }
    SendMessageW(edit_, EM_SETSEL, length, length);
    SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

// Shows the kept items again from their start (another form, or a view
// grown too long), keeping the view to its bound from the end.
void SerialView::Rebuild()
{
    column_ = 0;
    offset_ = firstOffset_;
    std::wstring text;
    for (const SerialItem& item : kept_)
        text += Render(item);
    // Cutting to half the bound leaves room for about 200000 more characters before the next
    // rebuild. With 500000 characters the search for a line end starts at 300000, so the view
    // opens on a whole line if one is found.
    if (text.size() > kViewCharsMost / 2) {
        std::size_t cut = text.find(L"\r\n", text.size() - kViewCharsMost / 2);
        text.erase(0, cut == std::wstring::npos ? text.size() - kViewCharsMost / 2 : cut + 2);
    }
    SetWindowTextW(edit_, text.c_str());
    const int length = GetWindowTextLengthW(edit_);
    SendMessageW(edit_, EM_SETSEL, length, length);
    SendMessageW(edit_, EM_SCROLLCARET, 0, 0);
}

void SerialView::SetHex(bool hex)
{
    if (hex == hex_)
        return;
    hex_ = hex;
    Rebuild();
}

void SerialView::Clear()
{
    kept_.clear();
    keptBytes_ = 0;
    trimmed_ = false;
    firstOffset_ = 0;
    column_ = 0;
    offset_ = 0;
    SetWindowTextW(edit_, L"");
}

std::vector<std::uint8_t> SerialView::KeptRaw() const
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(keptBytes_));
    for (const SerialItem& item : kept_)
        bytes.insert(bytes.end(), item.bytes.begin(), item.bytes.end());
    return bytes;
}

}  // namespace qp
