// The quit hook's entry.
//
// The platform fact: the loader unmaps this library the moment its
// process-detach notification returns, and a host may unload it from any
// thread, the loading thread included, from inside a later hook of the very
// chain that called this one. So the hook keeps no frame of the library
// under the rest of the chain, and its count of calls under way drops only
// in the platform's code, after the last instruction of the library that
// the call runs. After the body the entry builds, with pushes, the frame of
//
//     InterlockedDecrement(&QuitHookCalls), returning into
//     CallNextHookEx(next hook, code, wParam, lParam), returning to the
//     hook's own caller,
//
// and jumps into kernel32's InterlockedDecrement. CallNextHookEx's result is
// then the hook's, and the caller finds its stack and its callee-saved
// registers as a stdcall call of the hook leaves them. An unload that waits
// for the count, or a later hook that frees the library, finds nothing of
// the library under way.
//
// Both are reached through this library's imports. The returns into
// CallNextHookEx and to the caller are plain returns into the start of
// stdcall functions with their arguments laid out as a call would; 32-bit
// processes have no shadow stack that could object.
#include "quarn/quit_hook_entry.h"

#if !defined(__i386__)
#error "the quit hook's entry is i386 code: write it anew for this target"
#endif

extern "C" {
// Read and written by the entry's code below.
volatile LONG QuitHookCalls = 0;
HHOOK volatile QuitHookNext = nullptr;
}

// LRESULT CALLBACK QuitHookEntry(int code, WPARAM wParam, LPARAM lParam)
//
// On entry:            [esp] return address, [esp+4] code, [esp+8] wParam,
//                      [esp+12] lParam.
// At InterlockedDecrement (esp 12 below the entry's):
//     [esp]    CallNextHookEx     its return address
//     [esp+4]  &QuitHookCalls     its argument; it pops 4 with its return
//     [esp+8]  return address     CallNextHookEx's return address
//     [esp+12] next hook          CallNextHookEx's four arguments, where
//     [esp+16] code                the hook's return address and its three
//     [esp+20] wParam              arguments were; it pops 16 with its
//     [esp+24] lParam              return, which leaves esp 16 above the
//                                  entry's, as the hook's own ret 12 would.
asm(R"(
    .text
    .globl _QuitHookEntry@12
    .def _QuitHookEntry@12; .scl 2; .type 32; .endef
_QuitHookEntry@12:
    lock incl _QuitHookCalls
    pushl 12(%esp)                  # lParam
    call _QuitHookBody@4            # esp is back where it was on entry
    pushl (%esp)                    # the return address, one slot down
    movl _QuitHookNext, %eax
    movl %eax, 4(%esp)              # the next hook, in its old slot
    pushl $_QuitHookCalls
    pushl __imp__CallNextHookEx@16
    jmp *__imp__InterlockedDecrement@4
)");

namespace quarn {

void SetQuitHookNext(HHOOK hook)
{
    QuitHookNext = hook;
}

LONG QuitHookCallsUnderWay()
{
    return InterlockedCompareExchange(&QuitHookCalls, 0, 0);
}

}  // namespace quarn
