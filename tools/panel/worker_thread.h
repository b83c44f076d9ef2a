// Starts a worker object's Run on a thread of its own. A platform thread
// (not std::thread) so that the window can wait for its end with a bound:
// a worker may be inside a 20 s lock wait, or the library's error box,
// when the window closes.
#pragma once

#include <windows.h>

namespace qp {

template <typename Worker>
DWORD WINAPI RunWorker(void* worker)
{
    static_cast<Worker*>(worker)->Run();
    return 0;
}

template <typename Worker>
HANDLE StartWorker(Worker* worker)
{
    return CreateThread(nullptr, 0, RunWorker<Worker>, worker, 0, nullptr);
}

}  // namespace qp
