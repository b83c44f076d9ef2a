/*
 * Redirects one imported function of a loaded module by overwriting its import address table slot,
 * and restores the slot on destruction. FindSlot walks the importer's descriptors to the slot, and
 * the constructor saves its content before WriteSlot stores the replacement. Calls made through
 * that slot are affected; addresses got from GetProcAddress, and other modules' imports, are not.
 */
#include "tests/support/import_patch.h"

#include "tests/support/pe_image.h"

#include <cstring>

namespace quarntest {
namespace {

void WriteSlot(void** slot, void* value)
{
    DWORD protection = 0;
    VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof(*slot), protection, &protection);
    FlushInstructionCache(GetCurrentProcess(), slot, sizeof(*slot));
}

// The import address table slot through which importer calls dll!function.
void** FindSlot(HMODULE importer, const char* dll, const char* function)
{
    const auto* nt = Headers(importer);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return nullptr;

    // Where no name table is kept, the slot is recognised by the address it
    // was bound to.
    HMODULE exporter = GetModuleHandleA(dll);
    // Stays null when dll is not loaded or lacks the function; the address comparison below is
    // then skipped, and a name match alone can succeed.
    void* bound = exporter ? reinterpret_cast<void*>(GetProcAddress(exporter, function)) : nullptr;

    for (auto* import = At<IMAGE_IMPORT_DESCRIPTOR>(importer, directory.VirtualAddress); import->Name != 0;
         ++import) {
        if (_stricmp(At<const char>(importer, import->Name), dll) != 0)
            continue;
        auto* slots = At<IMAGE_THUNK_DATA>(importer, import->FirstThunk);
        // slots and names run in parallel: the loader overwrites the FirstThunk entries with
        // addresses, so the names survive in the OriginalFirstThunk table alone.
        const auto* names = import->OriginalFirstThunk ? At<IMAGE_THUNK_DATA>(importer, import->OriginalFirstThunk)
                                                        : nullptr;
        for (std::size_t i = 0; slots[i].u1.Function != 0; ++i) {
            void** slot = reinterpret_cast<void**>(&slots[i].u1.Function);
            // An import by ordinal carries no name, so it too falls through to the address
            // comparison.
            if (names != nullptr && !IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) {
                const auto* byName = At<const IMAGE_IMPORT_BY_NAME>(importer, names[i].u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                    return slot;
            } else if (bound != nullptr && *slot == bound) {
                return slot;
            }
        }
    }
    return nullptr;
}

}  // namespace

ImportPatch::ImportPatch(HMODULE importer, const char* dll, const char* function, void* replacement)
{
    if (importer == nullptr)
        return;
    slot_ = FindSlot(importer, dll, function);
    if (slot_ == nullptr)
        return;
    original_ = *slot_;
    WriteSlot(slot_, replacement);
}

ImportPatch::~ImportPatch()
{
    if (slot_ != nullptr)
        WriteSlot(slot_, original_);
}

}  // namespace quarntest
