// Replaces one export of a loaded module, for as long as the object lives:
// modules whose imports are bound while it lives (a library loaded then)
// get the replacement. Tests use it to see what a library asks of the
// platform while the loader runs its entry point, before its own imports
// could be replaced.
#pragma once

#include <windows.h>

namespace quarntest {

class ExportPatch {
public:
    ExportPatch(HMODULE exporter, const char* function, void* replacement);
    ~ExportPatch();
    ExportPatch(const ExportPatch&) = delete;
    ExportPatch& operator=(const ExportPatch&) = delete;

    bool Applied() const { return slot_ != nullptr; }
    // What the export resolved to before: call it to pass a call through.
    template <typename Function>
    Function* Original() const
    {
        return reinterpret_cast<Function*>(original_);
    }

private:
    DWORD* slot_ = nullptr;
    DWORD rva_ = 0;
    void* original_ = nullptr;
};

// The address range of a loaded module's image.
bool InModule(HMODULE module, const void* address);

}  // namespace quarntest
