// The quit hook's entry.
//
// The platform fact: the loader unmaps this library the moment its
// process-detach notification returns. An unload on another thread waits,
// before it lets the library go, for the hook's calls under way on the
// loading thread; but a call that counted itself as gone and then still had
// to return through the library (even one instruction of it) would run
// unmapped code. So the count drops in the platform's code, on the way out:
// the entry returns to its caller through kernel32's InterlockedDecrement
// and InterlockedExchange, as if it had called them, with no instruction of
// this library left to run after the decrement. InterlockedExchange brings
// the hook's result back: it exchanges a stack slot that holds the result
// with the result, and returns the slot's old value.
//
// Where kernel32 does not export the two (it does on every 32-bit Windows
// and on Wine), the count drops in the library, as the last instructions of
// the call.
#include "quarn/quit_hook_entry.h"

#if !defined(__i386__)
#error "the quit hook's entry is i386 code: write it anew for this target"
#endif

extern "C" {
// Read and written by the entry's code below.
volatile LONG QuitHookCalls = 0;
void* QuitHookLeaveDecrement = nullptr;  // kernel32's InterlockedDecrement
void* QuitHookLeaveExchange = nullptr;   // kernel32's InterlockedExchange
}

// LRESULT CALLBACK QuitHookEntry(int code, WPARAM wParam, LPARAM lParam)
asm(R"(
    .text
    .globl _QuitHookEntry@12
    .def _QuitHookEntry@12; .scl 2; .type 32; .endef
_QuitHookEntry@12:
    lock incl _QuitHookCalls
    pushl 12(%esp)                  # lParam
    pushl 12(%esp)                  # wParam
    pushl 12(%esp)                  # code
    call _QuitHookBody@12           # eax: the result; esp is back where it was on entry
    cmpl $0, _QuitHookLeaveDecrement
    je 1f
    # Lay out, over the return address and the three arguments:
    #   [esp]    &QuitHookCalls       InterlockedDecrement's argument
    #   [esp+4]  the return address   InterlockedExchange's return address
    #   [esp+8]  &[esp+12]            its target
    #   [esp+12] the result           its value, and the slot it exchanges
    # and go to InterlockedDecrement with InterlockedExchange as its return
    # address. It pops its argument, InterlockedExchange pops two and returns
    # the slot's old value to the caller, with the stack as the caller left it.
    movl (%esp), %ecx
    movl %ecx, 4(%esp)
    leal 12(%esp), %ecx
    movl %ecx, 8(%esp)
    movl %eax, 12(%esp)
    movl $_QuitHookCalls, (%esp)
    pushl _QuitHookLeaveExchange
    jmp *_QuitHookLeaveDecrement
1:
    lock decl _QuitHookCalls
    ret $12
)");

namespace quarn {

void PrepareQuitHookEntry()
{
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    void* decrement = reinterpret_cast<void*>(GetProcAddress(kernel32, "InterlockedDecrement"));
    void* exchange = reinterpret_cast<void*>(GetProcAddress(kernel32, "InterlockedExchange"));
    // Both or neither.
    QuitHookLeaveExchange = decrement != nullptr ? exchange : nullptr;
    QuitHookLeaveDecrement = exchange != nullptr ? decrement : nullptr;
}

LONG QuitHookCallsUnderWay()
{
    return InterlockedCompareExchange(&QuitHookCalls, 0, 0);
}

}  // namespace quarn
