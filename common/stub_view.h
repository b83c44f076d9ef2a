// The second view of this library's own file, which holds the code that an
// unload must not take away (common/platform_stubs.h).
//
// The platform fact: a hook call or a thread start that the platform has
// already begun cannot be waited for by an unload, and the loader unmaps the
// image the moment the unload's notification returns. Code that such a call
// runs must therefore outlive the image. It lies in a view of the same file
// that the platform maps as an image (SEC_IMAGE, read and execute only, its
// data pages copy-on-write), not in private memory made executable at run
// time, which endpoint-security products flag as injected code; the view is
// mapped at the first load in a process, stays for the life of the process,
// and is found again by every later load there.
#pragma once

#include <windows.h>

namespace quarn {

// At attach: maps the view, or finds the one that an earlier load of this
// process mapped. Without one (the file cannot be opened or mapped again),
// the library runs its hook and thread start nowhere but in the image.
void AttachStubView();

// The place in the view of what lies at inImage in the loaded image; null
// without a view.
void* InStubView(const void* inImage);

template <typename T>
T* InStubView(T* inImage)
{
    return static_cast<T*>(InStubView(static_cast<const void*>(inImage)));
}

}  // namespace quarn
