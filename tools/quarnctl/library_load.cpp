// quarn.dll loaded by quarnctl's own call (library_load.h). The delay-load
// helper of the C run time binds the imports; the tool loads the library
// first with LoadLibraryA, by the same name and search that the helper and
// the system's loader use, so that a failure is told with the system's
// cause before the helper would raise its exception for it.
#include "tools/quarnctl/library_load.h"

#include "tools/quarnctl/console.h"
#include "tools/quarnctl/ld_delay_import_directory.h"

#include <windows.h>

#include <delayimp.h>

#include <string>

namespace quarnctl {
namespace {

constexpr char kLibraryName[] = "quarn.dll";

std::string Narrow(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return "";
    std::string narrow(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// The folder that holds quarnctl.exe, where the kit puts quarn.dll.
std::string ToolFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return "the folder of quarnctl.exe";
    if (wchar_t* slash = wcsrchr(path, L'\\'))
        *slash = L'\0';
    return Narrow(path);
}

// The file that the search finds under that name, when one is found at all.
std::string FoundFile()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = SearchPathW(nullptr, L"quarn.dll", nullptr, MAX_PATH, path, nullptr);
    return length > 0 && length < MAX_PATH ? Narrow(path) : "";
}

// The system's text names the file where it says %1.
std::string Cause(DWORD error, const std::string& file = kLibraryName)
{
    std::string text = quarncli::SystemMessage(error);
    if (const auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, file);
    return text + " (error " + std::to_string(error) + ")";
}

int LibraryFailure(const std::string& message, DWORD error)
{
    return Fail(quarncli::kLibraryMissing, message, "\"win_error\":" + std::to_string(error));
}

// None of the names that a loader looks for matched: say where it looked.
void SayMissing(DWORD error)
{
    LibraryFailure(std::string("cannot find ") + kLibraryName + ", which quarnctl needs for this command: " +
                       Cause(error) + "; looked beside quarnctl.exe in " + ToolFolder() +
                       ", in the system's folders, the current folder and the folders on PATH (put the kit's " +
                       kLibraryName + " beside quarnctl.exe)",
                   error);
}

// A file by that name was found but is no library that loads here (another
// machine's, a damaged copy, one whose start failed, one that needs a
// library that is missing).
void SayUnloadable(DWORD error)
{
    std::string file = FoundFile();
    if (file.empty())
        file = kLibraryName;
    LibraryFailure("cannot load " + file + ": " + Cause(error, file) +
                       (error == ERROR_MOD_NOT_FOUND ? ": a library that it needs is missing" : ""),
                   error);
}

// The helper's hook for what cannot be had once the library is loaded: a
// function it does not export (a library of another name or age). The hook
// must not return, or the helper raises an exception; the tool ends here,
// with the pump that the load started stopped first, as main stops it.
FARPROC WINAPI OnDelayLoadFailure(unsigned notification, PDelayLoadInfo info)
{
    const DWORD error = info->dwLastError;
    if (notification == dliFailLoadLib) {
        SayMissing(error);
    } else {
        const std::string function =
            info->dlp.fImportByName ? info->dlp.szProcName : "#" + std::to_string(info->dlp.dwOrdinal);
        LibraryFailure(std::string(kLibraryName) + " (" + FoundFile() + ") has no function " + function + " (error " +
                           std::to_string(error) + "): it is not the kit's library, or an older one",
                       error);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    StopReceivePump();
    ExitProcess(quarncli::kLibraryMissing);
}

}  // namespace

void StopReceivePump()
{
    PostQuitMessage(0);
    MSG message;
    PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

bool LoadTheLibrary()
{
    // A library that cannot load is told here, not in a box of the system.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    const HMODULE library = LoadLibraryA(kLibraryName);
    const DWORD error = GetLastError();
    SetThreadErrorMode(oldMode, nullptr);
    if (!library) {
        if (error == ERROR_MOD_NOT_FOUND && FoundFile().empty())
            SayMissing(error);
        else
            SayUnloadable(error);
        return false;
    }
    // The library stays loaded to the process's end (the helper's own load
    // of the same name finds it); all functions are bound now, on this
    // thread, so that none fails later inside a command.
    __pfnDliFailureHook2 = OnDelayLoadFailure;
    if (!BindAllQuarnImports()) {
        LibraryFailure("quarnctl was built without its imports of quarn.dll", ERROR_PROC_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace quarnctl
