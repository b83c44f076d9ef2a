// The library's machine code that leaves into the platform: the quit hook's
// entry, the pump thread's start and the pump thread's end.
// platform_stubs_i386.cpp holds all three and says why they exist.
//
// The hook entry and the thread start run in the second view of this
// library's file (common/stub_view.h), never in the loaded image: the view
// stays mapped for the life of the process, so a call that the platform has
// already begun when an unload takes the image away still finds its code.
// What they read lies in the layouts below.
#pragma once

#include <windows.h>

extern "C" {

// The quit hook's state. The copy that is used is the view's (the stub reads
// it at its own place in the view); the loaded image's copy stays unused.
struct QuitHookState {
    volatile LONG Calls;                              // calls inside the stop below
    volatile LONG Armed;                              // 1 while Stop and the load it belongs to are there
    decltype(&GetCurrentThreadId) ThreadIdRoutine;
    DWORD LoadingThread;                              // only its WM_QUIT counts
    HHOOK Next;                                       // passed to CallNextHookEx
    decltype(&CallNextHookEx) CallNextHookExRoutine;
    void(WINAPI* Stop)();                             // in the loaded image
    DWORD Layout;                                     // kStubViewLayout once the view is set up
};
extern QuitHookState QuarnQuitHookState;

// The hook procedure (in the view): every message is passed on to
// CallNextHookEx, whose result it returns; WM_QUIT retrieved by the loading
// thread while the hook is armed first runs Stop, counted in Calls. Nothing
// of the loaded image runs for any other message, nor once Armed is 0.
LRESULT CALLBACK QuarnQuitHookEntry(int code, WPARAM wParam, LPARAM lParam);

// What a thread that is to begin in the view begins with: CreateThread's
// parameter. Heap memory: a thread cancelled before it began frees it.
struct ThreadStartData {
    volatile LONG Stage;                              // a quarn::StartStage
    LPTHREAD_START_ROUTINE Entry;                     // where the thread goes on, in the image
    void* Argument;                                   // and with what
    HANDLE Heap;                                      // the heap this block comes from
    decltype(&HeapFree) HeapFreeRoutine;              // for a thread that was cancelled
    decltype(&ExitThread) ExitThreadRoutine;
};

// The thread start routine (in the view), given a ThreadStartData: by one
// compare-exchange of Stage it either goes on into Entry(Argument) in the
// same frame, or, cancelled, frees its data and ends the thread without
// running any code of the loaded image.
DWORD WINAPI QuarnThreadStart(LPVOID data);

// The pump thread's last act (in the loaded image): sets the done event and
// ends the thread without returning into this library, so that whoever
// waits for the event may let the library go the moment it is set. A
// library given (not null) is freed between the two, by
// FreeLibraryAndExitThread: it waits for the loader's lock, which an unload
// that waits for the event may hold until it has returned.
[[noreturn]] void WINAPI QuarnSetEventAndExitThread(HANDLE done, HMODULE library);

}  // extern "C"

namespace quarn {
// Written into QuitHookState::Layout of a view that is set up, and looked
// for in a view that an earlier load mapped: a change to either layout
// above changes it.
inline constexpr DWORD kStubViewLayout = 0x51A40001;
}  // namespace quarn
