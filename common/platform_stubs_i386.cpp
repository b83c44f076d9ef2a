// The trick, named once: machine code that must keep running while an
// unload takes this library's image away never runs in that image, and
// ends by returning into the platform.
//
// The platform facts. The loader unmaps the library the moment its
// process-detach notification returns, and holds its loader lock while the
// library attaches and detaches. A hook procedure is called by the platform,
// which has read its address before the library can count the call: an
// unload on another thread can unmap the image between that read and the
// hook's first instruction, and UnhookWindowsHookEx does not wait for such a
// call. A thread created at load cannot begin before the attach returns; an
// unload right after the load can neither wait for it nor keep it from
// beginning at its start address.
//
// So the hook's entry and the pump thread's start lie in the second,
// image-backed view of this library's own file (common/stub_view.h), which
// stays for the life of the process:
// - QuarnQuitHookEntry counts a WM_QUIT call before it looks whether the
//   hook is armed (an unload disarms it before it waits for the count), runs
//   the image's stop only while armed, and passes every message on to
//   CallNextHookEx by a tail jump: no frame of it stays under the rest of
//   the chain.
// - QuarnThreadStart decides by one compare-exchange whether the thread goes
//   on into the image; a thread cancelled first frees its data by returning
//   from HeapFree straight into ExitThread.
// - QuarnSetEventAndExitThread, the pump thread's end, runs in the image: it
//   jumps into SetEvent with ExitThread (or FreeLibraryAndExitThread, when
//   it has a library to free) as the return address, so the moment the
//   event is set the thread runs only the platform's code.
//
// The returns into ExitThread, FreeLibraryAndExitThread and CallNextHookEx
// are plain returns into the start of stdcall functions with their
// arguments laid out as a call would; 32-bit processes have no shadow stack
// that could object. Code in the view is position-independent: the hook
// finds its state as the distance from a label, which is the same in every
// view, relocated or not.
#include "common/platform_stubs.h"

#include "pump/thread_start.h"

#include <cstddef>

#if !defined(__i386__)
#error "the platform stubs are i386 code: write them anew for this target"
#endif

#define QUARN_STR2(x) #x
#define QUARN_STR(x) QUARN_STR2(x)

// Offsets the machine code uses, checked against the layouts.
#define HOOK_CALLS 0
#define HOOK_ARMED 4
#define HOOK_THREAD_ID_ROUTINE 8
#define HOOK_LOADING_THREAD 12
#define HOOK_NEXT 16
#define HOOK_CALL_NEXT 20
#define HOOK_STOP 24
static_assert(offsetof(QuitHookState, Calls) == HOOK_CALLS);
static_assert(offsetof(QuitHookState, Armed) == HOOK_ARMED);
static_assert(offsetof(QuitHookState, ThreadIdRoutine) == HOOK_THREAD_ID_ROUTINE);
static_assert(offsetof(QuitHookState, LoadingThread) == HOOK_LOADING_THREAD);
static_assert(offsetof(QuitHookState, Next) == HOOK_NEXT);
static_assert(offsetof(QuitHookState, CallNextHookExRoutine) == HOOK_CALL_NEXT);
static_assert(offsetof(QuitHookState, Stop) == HOOK_STOP);

#define MSG_MESSAGE 4
#define MESSAGE_WM_QUIT 0x12
static_assert(offsetof(MSG, message) == MSG_MESSAGE && WM_QUIT == MESSAGE_WM_QUIT);

#define START_STAGE 0
#define START_ENTRY 4
#define START_ARGUMENT 8
#define START_HEAP 12
#define START_HEAP_FREE 16
#define START_EXIT_THREAD 20
#define STAGE_NOT_BEGUN 0
#define STAGE_RUNNING 1
static_assert(offsetof(ThreadStartData, Stage) == START_STAGE);
static_assert(offsetof(ThreadStartData, Entry) == START_ENTRY);
static_assert(offsetof(ThreadStartData, Argument) == START_ARGUMENT);
static_assert(offsetof(ThreadStartData, Heap) == START_HEAP);
static_assert(offsetof(ThreadStartData, HeapFreeRoutine) == START_HEAP_FREE);
static_assert(offsetof(ThreadStartData, ExitThreadRoutine) == START_EXIT_THREAD);
static_assert(static_cast<LONG>(quarn::StartStage::kNotBegun) == STAGE_NOT_BEGUN &&
              static_cast<LONG>(quarn::StartStage::kRunning) == STAGE_RUNNING);

// Every pointer and handle the code pushes or loads is one 32-bit slot.
static_assert(sizeof(void*) == 4 && sizeof(HANDLE) == 4 && sizeof(LONG) == 4 && sizeof(LPARAM) == 4);

extern "C" {
QuitHookState QuarnQuitHookState = {};
}

// LRESULT CALLBACK QuarnQuitHookEntry(int code, WPARAM wParam, LPARAM lParam)
//
// On entry: [esp] return address, [esp+4] code, [esp+8] wParam, [esp+12]
// lParam. At the jump into CallNextHookEx, esp is 4 below the entry's:
// [esp] the return address, [esp+4] the next hook, then code, wParam and
// lParam where the return address and the three arguments were. It pops 16
// with its return, which leaves esp 12 above the entry's return slot, as the
// hook's own ret 12 would.
asm(R"(
    .text
    .globl _QuarnQuitHookEntry@12
    .def _QuarnQuitHookEntry@12; .scl 2; .type 32; .endef
_QuarnQuitHookEntry@12:
    call 1f
1:  popl %ecx                           # this label's address in this view
    subl $1b, %ecx
    addl $_QuarnQuitHookState, %ecx     # the state's address in this view
    movl 12(%esp), %eax                 # lParam: the MSG being retrieved
    cmpl $)" QUARN_STR(MESSAGE_WM_QUIT) R"(, )" QUARN_STR(MSG_MESSAGE) R"((%eax)
    jne 3f
    pushl %ecx
    call *)" QUARN_STR(HOOK_THREAD_ID_ROUTINE) R"((%ecx)
    popl %ecx
    cmpl %eax, )" QUARN_STR(HOOK_LOADING_THREAD) R"((%ecx)
    jne 3f
    lock incl )" QUARN_STR(HOOK_CALLS) R"((%ecx)      # counted before Armed is read
    cmpl $0, )" QUARN_STR(HOOK_ARMED) R"((%ecx)
    je 2f
    cmpl %eax, )" QUARN_STR(HOOK_LOADING_THREAD) R"((%ecx)  # again, counted: a load since the first
    jne 2f                              # look armed the hook for another thread
    pushl %ecx
    call *)" QUARN_STR(HOOK_STOP) R"((%ecx)           # stdcall, no arguments
    popl %ecx
2:  lock decl )" QUARN_STR(HOOK_CALLS) R"((%ecx)
3:  popl %eax                           # the return address
    pushl )" QUARN_STR(HOOK_NEXT) R"((%ecx)
    pushl %eax
    jmp *)" QUARN_STR(HOOK_CALL_NEXT) R"((%ecx)
)");

// DWORD WINAPI QuarnThreadStart(ThreadStartData* data)
//
// Begun: data->Argument takes data's slot and the code jumps into
// data->Entry in this frame, as if CreateThread had started it there.
// Cancelled: the stack is laid out as if HeapFree(data->Heap, 0, data) had
// been called from ExitThread's caller, so HeapFree returns into
// ExitThread(0); every field is read before HeapFree runs.
asm(R"(
    .text
    .globl _QuarnThreadStart@4
    .def _QuarnThreadStart@4; .scl 2; .type 32; .endef
_QuarnThreadStart@4:
    movl 4(%esp), %ecx
    movl $)" QUARN_STR(STAGE_NOT_BEGUN) R"(, %eax
    movl $)" QUARN_STR(STAGE_RUNNING) R"(, %edx
    lock cmpxchgl %edx, )" QUARN_STR(START_STAGE) R"((%ecx)
    jne 1f
    movl )" QUARN_STR(START_ARGUMENT) R"((%ecx), %edx
    movl %edx, 4(%esp)
    jmp *)" QUARN_STR(START_ENTRY) R"((%ecx)
1:  pushl $0                            # ExitThread's exit code
    pushl $0                            # its return address: it never returns
    pushl %ecx                          # HeapFree's third argument: the data
    pushl $0                            #   its second: no flags
    pushl )" QUARN_STR(START_HEAP) R"((%ecx)           #   its first: the heap
    pushl )" QUARN_STR(START_EXIT_THREAD) R"((%ecx)    # HeapFree returns into ExitThread
    jmp *)" QUARN_STR(START_HEAP_FREE) R"((%ecx)
)");

// void WINAPI QuarnSetEventAndExitThread(HANDLE done, HMODULE library)
//
// The stack is laid out as if SetEvent(done) had been called from
// ExitThread's caller: SetEvent returns into ExitThread(0); or, with a
// library, from FreeLibraryAndExitThread's caller: SetEvent returns into
// FreeLibraryAndExitThread(library, 0). All are reached through this
// library's imports.
asm(R"(
    .text
    .globl _QuarnSetEventAndExitThread@8
    .def _QuarnSetEventAndExitThread@8; .scl 2; .type 32; .endef
_QuarnSetEventAndExitThread@8:
    movl 4(%esp), %eax                  # done
    movl 8(%esp), %ecx                  # library
    pushl $0                            # the exit code
    testl %ecx, %ecx
    jz 1f
    pushl %ecx                          # FreeLibraryAndExitThread's library
    pushl $0                            # its return address: it never returns
    pushl %eax                          # SetEvent's argument
    pushl __imp__FreeLibraryAndExitThread@8  # SetEvent returns into it
    jmp *__imp__SetEvent@4
1:  pushl $0                            # ExitThread's return address: it never returns
    pushl %eax                          # SetEvent's argument
    pushl __imp__ExitThread@4           # SetEvent returns into ExitThread
    jmp *__imp__SetEvent@4
)");
