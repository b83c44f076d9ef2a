// Patches as the tests make them: a fake of the function's own type put in
// place of an import of the library (or of an export of a system module,
// for what the loader binds while it runs the library's entry point), and a
// failure of the test when there is nothing to patch.
#pragma once

#include "tests/support/export_patch.h"
#include "tests/support/import_patch.h"

#include <gtest/gtest.h>

#include <memory>

namespace quarntest {

// importer's import of dll!function, replaced by fake while the patch
// lives; *global, when given, is the patch (for a fake that passes calls
// through to Original()).
template <typename Fake>
std::unique_ptr<ImportPatch> PatchImport(HMODULE importer, const char* dll, const char* function, Fake* fake,
                                         ImportPatch** global = nullptr)
{
    auto patch = std::make_unique<ImportPatch>(importer, dll, function, reinterpret_cast<void*>(fake));
    EXPECT_TRUE(patch->Applied()) << "no import of " << dll << "!" << function << " to patch";
    if (global != nullptr)
        *global = patch.get();
    return patch;
}

// module's export function, replaced by fake while the patch lives.
template <typename Fake>
std::unique_ptr<ExportPatch> PatchExport(const char* module, const char* function, Fake* fake)
{
    auto patch = std::make_unique<ExportPatch>(GetModuleHandleA(module), function, reinterpret_cast<void*>(fake));
    EXPECT_TRUE(patch->Applied()) << "no export " << module << "!" << function << " to patch";
    return patch;
}

}  // namespace quarntest
