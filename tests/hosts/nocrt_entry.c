/*
 * The process entry point of a console program linked with no C run time
 * (/nodefaultlib): it stands in for the run time's start-up code, which
 * calls main and ends the process with its result.
 */
#include <windows.h>

int main(void);

/* The run time defines _fltused, which MSVC-ABI compilers reference from
   any object that uses floating point (quarn_ring.h's rate does). */
int _fltused = 0;

void mainCRTStartup(void)
{
    ExitProcess((UINT)main());
}
