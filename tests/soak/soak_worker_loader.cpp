// The worker's loading thread, which runs a message loop as a host's would,
// and the count of the handles an unload leaves.
#include "tests/soak/soak_worker.h"

#include "tests/support/named_objects.h"
#include "tests/support/windows.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace soak {

// ---- The loading thread ---------------------------------------------------

DWORD WINAPI LoaderMain(LPVOID)
{
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts
    Load();
    SetEvent(gWorker.loaderReady.Get());
    for (;;) {
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == -1)
            break;
        if (got == 0)
            continue;  // WM_QUIT: the library's hook saw it; the loop goes on as a host's next loop would
        if (message.message == kEndLoaderMessage)
            break;
        if (message.message == kUnloadMessage) {
            Unload();
            break;
        }
    }
    gWorker.block->loaderAlive = 0;
    return 0;
}

bool StartLoader()
{
    gWorker.loaderReady.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    gWorker.loader.Reset(CreateThread(nullptr, 0, LoaderMain, nullptr, 0, &gWorker.loaderId));
    if (!gWorker.loader)
        return false;
    gWorker.block->loaderAlive = 1;
    WaitForSingleObject(gWorker.loaderReady.Get(), INFINITE);
    gWorker.loaderReady.Reset();
    return gWorker.module != nullptr;
}

void JoinLoader()
{
    if (gWorker.loader) {
        WaitForSingleObject(gWorker.loader.Get(), INFINITE);
        gWorker.loader.Reset();
    }
}

// Unloads on the loading thread when it still runs, else on this one (the
// thread that unloads need not be the one that loaded).
LONGLONG UnloadFromHere()
{
    if (gWorker.block->loaderAlive && gWorker.loader) {
        const LONGLONG start = Now();
        PostThreadMessageA(gWorker.loaderId, kUnloadMessage, 0, 0);
        JoinLoader();
        return Now() - start;
    }
    JoinLoader();
    return Unload();
}

// ---- Handle accounting ----------------------------------------------------

std::vector<HANDLE> OpenHandles()
{
    std::vector<HANDLE> handles;
    DWORD flags = 0;
    for (std::uintptr_t value = 4; value < 0x10000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            handles.push_back(reinterpret_cast<HANDLE>(value));
    return handles;
}

// The kind of object behind a handle ("Event", "Mutant", "Section", ...),
// for a report of what was left.
std::string TypeOf(HANDLE handle)
{
    const auto type = quarntest::ObjectTypeName(handle);
    if (!type)
        return "?";
    std::string text;
    for (wchar_t c : *type)
        text += static_cast<char>(c);
    return text;
}

// A process's first message box, on a thread that then ends, leaves an
// event and registry keys of the windowing system open for the process's
// life. This one is shown before the handles are counted, so that the
// library's lock time-out box later adds none of them.
constexpr char kWarmUpCaption[] = "soak worker: first box";

DWORD WINAPI ShowWarmUpBox(LPVOID)
{
    MessageBoxA(nullptr, "", kWarmUpCaption, MB_OK);
    return 0;
}

void ShowAndCloseAFirstMessageBox()
{
    quarn::UniqueHandle thread(CreateThread(nullptr, 0, ShowWarmUpBox, nullptr, 0, nullptr));
    if (!thread)
        return;
    // Without a display the box fails at once; otherwise it is closed as
    // soon as it shows.
    for (int i = 0; i < 500 && WaitForSingleObject(thread.Get(), 10) == WAIT_TIMEOUT; ++i)
        if (HWND box = FindWindowA("#32770", kWarmUpCaption))
            PostMessageA(box, WM_COMMAND, IDOK, 0);
    WaitForSingleObject(thread.Get(), 5000);
}

// The handles an unload must have closed. A thread that has shown a
// message box (the library's lock time-out box, on a calling thread that
// goes on) keeps objects of the windowing system open while it lives:
// registry keys, and under Wine one object whose kind has no name. The
// library opens neither kind itself.
bool WindowingSystemKind(const std::string& type)
{
    return type == "Key" || type.empty();
}

int CountHandlesOfTheLibrarysKinds()
{
    int count = 0;
    for (HANDLE handle : OpenHandles())
        count += WindowingSystemKind(TypeOf(handle)) ? 0 : 1;
    return count;
}

std::string NewHandles()
{
    std::string text;
    for (HANDLE handle : OpenHandles())
        if (std::find(gWorker.handlesKnown.begin(), gWorker.handlesKnown.end(), handle) == gWorker.handlesKnown.end()) {
            char one[64];
            std::snprintf(one, sizeof(one), " %p:%s", handle, TypeOf(handle).c_str());
            text += one;
        }
    return text;
}

void CheckHandlesAfterUnload(LONGLONG unloadTicks)
{
    if (TicksToMs(unloadTicks) >= quarn::kPumpDoneWait - 100) {
        // The pump was held: by contract its handles stay open until the
        // process ends. Later counts would include them, so stop counting.
        if (gWorker.unloadMetABox)
            Add64(gWorker.block->heldUnloadsAtABox, 1);
        else
            Add64(gWorker.block->heldUnloads, 1);
        gWorker.handlesBefore = -1;
        return;
    }
    if (gWorker.handlesBefore < 0)
        return;
    const int now = CountHandlesOfTheLibrarysKinds();
    if (now > gWorker.handlesBefore) {
        Add64(gWorker.block->handlesLeft, now - gWorker.handlesBefore);
        std::printf("worker %d: %d handles more than before the first load after unload %lld (%lld ms):%s\n",
                    gWorker.slot, now - gWorker.handlesBefore, static_cast<long long>(gWorker.block->unloads),
                    static_cast<long long>(TicksToMs(unloadTicks)), NewHandles().c_str());
        std::fflush(stdout);
        gWorker.handlesBefore = now;  // each leak counted once
        gWorker.handlesKnown = OpenHandles();
    }
}

}  // namespace soak
