#include "tools/panel/no_window.h"

#include <string>

namespace qp {
namespace {

std::string SystemText(DWORD error)
{
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length ? std::string(text, length) : std::string();
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                               result.back() == '.'))
        result.pop_back();
    return result;
}

// A program of the GUI subsystem gets a standard error only when its
// starter passed one (a redirection, or Wine, which passes the Unix one).
// Started from a console without one, it writes to that console instead.
void WriteToStandardError(const std::string& text)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    bool own = false;
    if (err == nullptr || err == INVALID_HANDLE_VALUE || GetFileType(err) == FILE_TYPE_UNKNOWN) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS))
            return;
        err = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (err == INVALID_HANDLE_VALUE)
            return;
        own = true;
    }
    DWORD written = 0;
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (own)
        CloseHandle(err);
}

}  // namespace

void ReportNoWindow(DWORD error)
{
    std::string cause = "error " + std::to_string(error);
    const std::string system = SystemText(error);
    if (!system.empty())
        cause += ": " + system;
    const std::string text =
        "cannot open its window (" + cause +
        "). It needs a display to show it on: under Wine, set DISPLAY to a running X server (or start it with "
        "xvfb-run); on Windows, start it in a signed-in user's session, not from a service. quarnctl works "
        "without a display.";
    WriteToStandardError("quarnpanel: " + text + "\n");
    // Where a display exists after all (the window failed for another
    // reason), the user who double-clicked it sees this; with no display
    // the box fails at once.
    MessageBoxA(nullptr, ("quarnpanel " + text).c_str(), "quarnpanel", MB_OK | MB_ICONERROR);
}

}  // namespace qp
