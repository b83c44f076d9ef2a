// Platform fact: GNU ld (2.40) links dlltool's delay-import descriptors into
// the program but leaves the PE header's delay-import directory empty, so
// the C run time's __HrLoadAllImportsForDll, which looks for a library's
// descriptor there, fails with ERROR_MOD_NOT_FOUND; each call's own thunk
// still reaches its descriptor. So the descriptor is taken by the symbol
// that dlltool names after the delay-import library's file
// (libquarn_delay.a), and each of its import slots is bound by the helper
// that a first call would use. With a linker that fills the directory,
// this binds the same slots.
#include "tools/quarnctl/ld_delay_import_directory.h"

#include <windows.h>

#include <delayimp.h>

// The symbol by its assembler name (i386 C names carry one more underscore).
extern "C" const ImgDelayDescr gQuarnDelayDescriptor __asm__("__DELAY_IMPORT_DESCRIPTOR_libquarn_delay_a");
extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* slot);

namespace quarnctl {

bool BindAllQuarnImports()
{
    const ImgDelayDescr& descriptor = gQuarnDelayDescriptor;
    if (!(descriptor.grAttrs & dlattrRva))
        return false;  // dlltool writes relative addresses; anything else is not its descriptor
    auto* const image = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* const slots = reinterpret_cast<FARPROC*>(image + descriptor.rvaIAT);
    const auto* const names = reinterpret_cast<const IMAGE_THUNK_DATA*>(image + descriptor.rvaINT);
    int bound = 0;
    for (; names[bound].u1.AddressOfData != 0; ++bound)
        __delayLoadHelper2(&descriptor, &slots[bound]);
    return bound > 0;
}

}  // namespace quarnctl
