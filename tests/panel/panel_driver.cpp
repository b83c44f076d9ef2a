/*
 * Runs the panel as a child process and works it through window messages, so a test sees what any
 * other program on the desktop could see. Start launches the process and polls the top-level
 * windows until one matches; that handle is the root from which later calls look up a control by
 * its id. Calls that need an answer share one time bound, while button presses and the close
 * request are posted and return at once. The screenshot half needs no driver object: it copies a
 * screen rectangle into a bitmap, measures its colours and encodes it as a PNG.
 */
#include "tests/panel/panel_driver.h"

#include "tests/support/windows.h"

// GDI+ encodes the PNG. Its headers need the COM declarations that
// WIN32_LEAN_AND_MEAN leaves out, and min and max, which NOMINMAX removes.
#include <objidl.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <map>
#include <vector>

namespace quarntest {

namespace {

constexpr UINT kAnswerMs = 2000;  // a control that does not answer within this is hung

struct Search {
    DWORD process;
    HWND found;
};

// Returning FALSE ends the enumeration, so the first match wins. The process check passes over a
// second panel that happens to run; a window still hidden is passed over too and found on a later
// poll.
BOOL CALLBACK FindMain(HWND candidate, LPARAM context)
{
    auto* search = reinterpret_cast<Search*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(candidate, &process);
    wchar_t cls[64] = {};
    GetClassNameW(candidate, cls, 64);
    if (process == search->process && std::wstring(cls) == QP_MAIN_CLASS && IsWindowVisible(candidate)) {
        search->found = candidate;
        return FALSE;
    }
    return TRUE;
}

// UTF-8 never decodes to more UTF-16 units than it has bytes, so text.size() is room enough before
// the cut to the real length.
std::wstring Wide(const std::string& text)
{
    std::wstring out(text.size(), L'\0');
    out.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()))));
    return out;
}

// One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two units.
std::string Narrow(const std::wstring& text)
{
    std::string out(text.size() * 3, '\0');
    out.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                            out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
    return out;
}

}  // namespace

std::unique_ptr<PanelDriver> PanelDriver::Start(DWORD timeoutMs)
{
    auto driver = std::unique_ptr<PanelDriver>(new PanelDriver);
    driver->child_ = ChildProcess::Start("quarnpanel", {});
    if (!driver->child_)
        return nullptr;
    Search search{driver->child_->Id(), nullptr};
    if (!WaitUntil(
            [&] {
                EnumWindows(FindMain, reinterpret_cast<LPARAM>(&search));
                return search.found != nullptr;
            },
            timeoutMs))
        return nullptr;
    driver->window_ = search.found;
    return driver;
}

PanelDriver::~PanelDriver()
{
    // A panel that has already ended is left alone; otherwise Close asks first and kills only
    // after its timeout.
    if (child_ && !child_->Wait(0))
        Close();
}

std::optional<LRESULT> PanelDriver::Send(int id, UINT message, WPARAM wParam, LPARAM lParam) const
{
    // The answer comes back apart from the call's success, so a control that answers 0 differs
    // from one that gives no answer. Windows carries pointers across processes only for its own
    // messages below WM_USER; others may pass plain values only.
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(Item(id), message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerMs, &result))
        return std::nullopt;
    return static_cast<LRESULT>(result);
}

std::string PanelDriver::Text(int id) const
{
    // WM_GETTEXT is marshalled between processes; its buffer is ours.
    std::vector<wchar_t> buffer(1 << 20);
    // The length excludes the terminator. A failed call gives a visible marker, so a hung control
    // is not taken for an empty one.
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(Item(id), WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                             SMTO_ABORTIFHUNG, kAnswerMs, &length))
        return "<no answer>";
    return Narrow(std::wstring(buffer.data(), length));
}

bool PanelDriver::SetText(int id, const std::string& text) const
{
    const std::wstring wide = Wide(text);
    DWORD_PTR result = 0;
    // True needs both an answer in time and the control's own nonzero result.
    return SendMessageTimeoutW(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG,
                               kAnswerMs, &result) &&
           result;
}

// Returns before the press is handled, so a caller must wait for its visible effect.
void PanelDriver::Click(int id) const { PostMessageW(Item(id), BM_CLICK, 0, 0); }

PanelDriver::Cell PanelDriver::GridCell(unsigned address) const
{
    const auto cell = Send(IDC_EE_GRID, GRID_GETCELL, address);
    if (!cell || *cell == -1)
        return {};
    // The answer packs value, state and file byte from the lowest byte up: 0x4B0102 gives value
    // 0x02, state 1, file 0x4B. The -1 fields of an empty Cell can equal no unpacked byte.
    return Cell{static_cast<int>(*cell & 0xFF), static_cast<int>((*cell >> 8) & 0xFF),
                static_cast<int>((*cell >> 16) & 0xFF)};
}

bool PanelDriver::WaitForText(int id, const std::string& part, DWORD timeoutMs, bool starts) const
{
    return WaitUntil(
        [&] {
            const std::string text = Text(id);
            // Searching backwards from position 0 can match only at the start, which makes it a
            // prefix test.
            return starts ? text.rfind(part, 0) == 0 : text.find(part) != std::string::npos;
        },
        timeoutMs);
}

bool PanelDriver::Close(DWORD timeoutMs)
{
    if (!child_)
        return true;
    // False means that the process had to be killed.
    PostMessageW(window_, WM_CLOSE, 0, 0);
    if (child_->Wait(timeoutMs))
        return true;
    child_->Kill();
    return false;
}

std::string ShotFolder()
{
    const std::string folder = ExeDirectory() + "..\\panel-shots\\";
    // Fails harmlessly when the folder exists. Only the last level is created.
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

std::optional<Shot> SaveScreenPng(const RECT& rect, const std::string& path)
{
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return std::nullopt;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a row has no padding, so the pixels can be walked as one flat array.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // GDI+ must not be given a bitmap that is still selected into a DC.
    SelectObject(memory, old);
    // GDI may batch its drawing; the flush finishes the copy before the bits are read directly.
    GdiFlush();

    Shot shot{width, height};
    std::map<std::uint32_t, long> counts;
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    // The mask drops the unused high byte. Once 4096 colours are known, new ones are ignored but
    // known ones still count, which bounds the map.
    for (long i = 0; i < static_cast<long>(width) * height; ++i)
        if (counts.size() < 4096 || counts.count(pixels[i] & 0xFFFFFF))
            ++counts[pixels[i] & 0xFFFFFF];
    long most = 0;
    for (const auto& [colour, count] : counts)
        most = std::max(most, count);
    shot.colours = static_cast<int>(counts.size());
    // With 480000 pixels, 384000 of them in one colour, this gives 0.2.
    shot.notCommon = 1.0 - static_cast<double>(most) / (static_cast<double>(width) * height);

    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    bool saved = false;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
        {
            // The inner block destroys the image before GdiplusShutdown, after which no GDI+
            // object may be used.
            Gdiplus::Bitmap image(bitmap, nullptr);
            // The PNG encoder's class id, as GDI+ documents it.
            const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
            saved = image.Save(Wide(path).c_str(), &png, nullptr) == Gdiplus::Ok;
        }
        Gdiplus::GdiplusShutdown(token);
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!saved)
        return std::nullopt;
    return shot;
}

}  // namespace quarntest
