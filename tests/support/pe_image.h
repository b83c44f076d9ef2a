// Reading a loaded module's PE image: what lies at a relative address.
#pragma once

#include <windows.h>

namespace quarntest {

// The T at rva in a module's image.
template <typename T>
T* At(HMODULE module, DWORD rva)
{
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

// The module's NT headers.
inline const IMAGE_NT_HEADERS* Headers(HMODULE module)
{
    return At<const IMAGE_NT_HEADERS>(module, reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
}

}  // namespace quarntest
