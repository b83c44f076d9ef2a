/*
 * The process entry point of a console program linked with no C run time
 * (/nodefaultlib): it stands in for the run time's start-up code, which
 * calls main and ends the process with its result.
 */
#include <windows.h>

int main(void);

void mainCRTStartup(void)
{
    ExitProcess((UINT)main());
}
