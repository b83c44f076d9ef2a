// What the soak worker's files share: its constants, the one object of the
// worker's state (gWorker) that its threads share, and what each file
// offers the others.
#pragma once

#include "tests/soak/soak_shared.h"

#include "common/unique_resource.h"
#include "include/quarn.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_exports.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace soak {

constexpr UINT kEndLoaderMessage = WM_APP + 1;
constexpr UINT kUnloadMessage = WM_APP + 2;
constexpr BYTE kPoison = 0xA5;
constexpr int kOtherHandlesKept = 16;

struct Caller {
    int index = 0;
    ThreadSlot* slot = nullptr;
    std::mt19937 random;
    LONGLONG start = 0;
};

// The state of the worker process, shared by its threads.
struct WorkerRun {
    Shared* shared = nullptr;
    WorkerBlock* block = nullptr;
    int slot = 0;
    // Callers hold it shared around each call; loading and unloading hold it
    // exclusive, as a host must not call into a library it is unloading.
    SRWLOCK gate = SRWLOCK_INIT;
    HMODULE module = nullptr;
    quarntest::QuarnExports exports;
    std::unique_ptr<quarntest::ImportPatch> devicePatch;
    std::unique_ptr<quarntest::ImportPatch> openPatch;
    std::unique_ptr<quarntest::ImportPatch> boxPatch;
    std::unique_ptr<quarntest::ImportPatch> waitOnePatch;
    std::unique_ptr<quarntest::ImportPatch> waitManyPatch;
    std::unique_ptr<quarntest::ImportPatch> setEventPatch;
    // The library's handle to the lock's event, told by the object's name:
    // the library opens it once per load, so once found it is compared by
    // value. Handles found to be something else are kept in a short list, so
    // that the pump's timer and stop event are asked about once.
    std::atomic<HANDLE> lockHandle{nullptr};
    std::atomic<HANDLE> otherHandles[kOtherHandlesKept];
    std::atomic<int> otherHandleCount{0};
    // The platform's own functions, called directly by the watches: an unload
    // puts the library's import slots back and drops the patches while the
    // pump may be inside a watch, before the library stops it.
    decltype(&DeviceIoControl) const platformDeviceIoControl = &DeviceIoControl;
    decltype(&CreateFileA) const platformCreateFileA = &CreateFileA;
    // The library's error boxes showing now. Under Wine a box cannot finish
    // closing while the unloading thread holds the loader lock, so an unload
    // while the pump shows one waits out its whole wait for the pump.
    std::atomic<int> boxesShowing{0};
    std::atomic<bool> unloadMetABox{false};
    // The platform's own, called directly: the patch may be gone by the time a
    // box that was shown through it returns.
    decltype(&MessageBoxA) const platformMessageBoxA = &MessageBoxA;
    // The pump thread's waits (for ownership, a tick, the lock, or its pause),
    // seen from outside. The platform's own functions are called directly: the
    // patches may be gone by the time a wait that began through them returns.
    decltype(&WaitForSingleObject) const platformWaitForSingleObject = &WaitForSingleObject;
    decltype(&WaitForMultipleObjects) const platformWaitForMultipleObjects = &WaitForMultipleObjects;
    // The pump is the library's one thread at time-critical priority. Its wait
    // for ownership may have begun before the patches were in place: until its
    // first wait is seen, the report says so. A thread's priority is asked
    // once: every caller's wait for the lock comes through here, and each
    // question is a trip to the server. The answer is kept in a slot of the
    // platform's own: the C++ run-time's thread-local storage would give each
    // thread objects of its own, counted as handles.
    const DWORD pumpFlagSlot = TlsAlloc();
    // The threads of this process that hold the lock now. A hold begins when a
    // wait of the thread takes the lock's event, or, for a holder that took the
    // lock over from a gone one (no wait took the event), at its first request
    // with the record naming it. It ends at the thread's SetEvent of the lock,
    // or at its next wait or the end of its export call (a holder let in beside
    // a named one leaves the setting to that one): the library makes no wait
    // while it holds the lock. Every request of the library is made under the
    // lock; one that the record does not name the thread for is counted.
    const DWORD holdingSlot = TlsAlloc();
    decltype(&SetEvent) const platformSetEvent = &SetEvent;
    quarn::UniqueHandle loader;
    DWORD loaderId = 0;
    quarn::UniqueHandle loaderReady;
    int handlesBefore = 0;
    std::vector<HANDLE> handlesKnown;
    std::atomic<bool> stopCallers{false};
    // A hold through the library: one thread's export call stops inside its
    // device request, with the lock taken and the record naming it, until the
    // driver kills the process.
    std::atomic<DWORD> holdInRequestThread{0};
};

extern WorkerRun gWorker;

// ---- soak_worker_library.cpp -----------------------------------------------

void HoldEnds(bool bySet = false);
LONGLONG TicksToMs(LONGLONG ticks);
void Load();
LONGLONG Unload();

// ---- soak_worker_loader.cpp ------------------------------------------------

bool StartLoader();
void JoinLoader();
LONGLONG UnloadFromHere();
std::vector<HANDLE> OpenHandles();
void ShowAndCloseAFirstMessageBox();
int CountHandlesOfTheLibrarysKinds();
void CheckHandlesAfterUnload(LONGLONG unloadTicks);

// ---- soak_worker_callers.cpp -----------------------------------------------

void Resolve(Cell& cell, BYTE seen);
DWORD WINAPI CallerMain(LPVOID parameter);

// ---- soak_worker.cpp -------------------------------------------------------

void HoldInRequestIfAsked();

}  // namespace soak
