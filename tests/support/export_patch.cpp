/*
 * Swaps one entry of a loaded module's export address table and puts it back on destruction. The
 * constructor finds the function by name, keeps both its resolved address and the raw table value,
 * then overwrites the entry; the destructor writes the raw value back. While slot_ is null nothing
 * was patched, so there is nothing to undo.
 */
#include "tests/support/export_patch.h"

#include "tests/support/pe_image.h"

#include <cstdint>
#include <cstring>

namespace quarntest {
ExportPatch::ExportPatch(HMODULE exporter, const char* function, void* replacement)
{
    if (exporter == nullptr)
        return;
    const IMAGE_DATA_DIRECTORY& directory = Headers(exporter)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto* exports = At<IMAGE_EXPORT_DIRECTORY>(exporter, directory.VirtualAddress);
    auto* names = At<DWORD>(exporter, exports->AddressOfNames);
    auto* ordinals = At<WORD>(exporter, exports->AddressOfNameOrdinals);
    auto* functions = At<DWORD>(exporter, exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (std::strcmp(At<const char>(exporter, names[i]), function) != 0)
            continue;
        // A forwarder is resolved as the loader would; the replacement is a
        // plain export, its address relative to the module (modulo 2^32).
        original_ = reinterpret_cast<void*>(GetProcAddress(exporter, function));
        // names and ordinals run in parallel, and the ordinal is an index into functions: if
        // ordinals[2] is 5, the third name's entry is functions[5].
        slot_ = &functions[ordinals[i]];
        rva_ = *slot_;
        const DWORD replacementRva = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(replacement) -
                                                        reinterpret_cast<std::uintptr_t>(exporter));
        // original_ had to be looked up before this write, since GetProcAddress reads the same
        // table and would then return the replacement.
        DWORD protection = 0;
        VirtualProtect(slot_, sizeof(*slot_), PAGE_READWRITE, &protection);
        *slot_ = replacementRva;
        VirtualProtect(slot_, sizeof(*slot_), protection, &protection);
        return;
    }
}

ExportPatch::~ExportPatch()
{
    if (slot_ == nullptr)
        return;
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof(*slot_), PAGE_READWRITE, &protection);
    *slot_ = rva_;
    VirtualProtect(slot_, sizeof(*slot_), protection, &protection);
}

bool InModule(HMODULE module, const void* address)
{
    if (module == nullptr)
        return false;
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // The end is exclusive: base + SizeOfImage is already outside.
    return at >= base && at < base + Headers(module)->OptionalHeader.SizeOfImage;
}

}  // namespace quarntest
