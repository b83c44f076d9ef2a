// Replaces one import of a loaded module, for as long as the object lives.
//
// Tests use it to see or shape exactly what the DLL asks of the platform
// (count DeviceIoControl calls, capture MessageBoxA's arguments, make a call
// fail) without any hook inside the DLL itself.
#pragma once

#include <windows.h>

namespace quarntest {

class ImportPatch {
public:
    // dll is the imported module's name as the importer names it (compared
    // without regard to case), function the imported name.
    ImportPatch(HMODULE importer, const char* dll, const char* function, void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    // False when the importer does not import that function.
    bool Applied() const { return slot_ != nullptr; }
    // For an importer that is about to be unloaded: nothing is restored.
    void Forget() { slot_ = nullptr; }
    // The address the slot held before: call it to pass a call through.
    void* Original() const { return original_; }

    template <typename Function>
    Function* Original() const
    {
        return reinterpret_cast<Function*>(original_);
    }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

}  // namespace quarntest
