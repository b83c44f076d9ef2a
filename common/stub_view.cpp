#include "common/stub_view.h"

#include "common/platform_stubs.h"
#include "common/unique_resource.h"

#include <psapi.h>

#include <cstring>
#include <cwchar>

// The loaded image's own base, from the linker (its headers begin there).
extern "C" BYTE __ImageBase[];

namespace quarn {
namespace {

BYTE* ViewBase = nullptr;

BYTE* ImageBase()
{
    return __ImageBase;
}

const IMAGE_NT_HEADERS* Headers(const BYTE* base)
{
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x800)
        return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// The same file as this image: the parts of the headers that neither the
// loader nor a relocation changes, and the section table.
bool SameFile(const BYTE* candidate)
{
    const IMAGE_NT_HEADERS* mine = Headers(ImageBase());
    const IMAGE_NT_HEADERS* theirs = Headers(candidate);
    if (mine == nullptr || theirs == nullptr)
        return false;
    const WORD sections = mine->FileHeader.NumberOfSections;
    return std::memcmp(&mine->FileHeader, &theirs->FileHeader, sizeof(mine->FileHeader)) == 0 &&
           mine->OptionalHeader.SizeOfImage == theirs->OptionalHeader.SizeOfImage &&
           mine->OptionalHeader.AddressOfEntryPoint == theirs->OptionalHeader.AddressOfEntryPoint &&
           mine->OptionalHeader.CheckSum == theirs->OptionalHeader.CheckSum &&
           std::memcmp(IMAGE_FIRST_SECTION(mine), IMAGE_FIRST_SECTION(theirs),
                       sections * sizeof(IMAGE_SECTION_HEADER)) == 0;
}

BYTE* InView(BYTE* view, const void* inImage)
{
    return view + (static_cast<const BYTE*>(inImage) - ImageBase());
}

// A committed page that can be read without a fault: another program may
// have mapped an image and guarded or closed its pages (or left them
// execute-only).
bool Readable(const void* at)
{
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(at, &region, sizeof(region)) != sizeof(region) || region.State != MEM_COMMIT)
        return false;
    const DWORD access = region.Protect & ~(PAGE_NOCACHE | PAGE_WRITECOMBINE);
    return access != 0 && access != PAGE_NOACCESS && access != PAGE_EXECUTE && (access & PAGE_GUARD) == 0;
}

// The file an image mapping was made from, as the system names it. Two
// copies of the library under other names or in other folders have equal
// headers but are other files, each with a view of its own.
bool MappedFromThisFile(BYTE* base)
{
    wchar_t mine[1024];
    wchar_t theirs[1024];
    const DWORD mineLength = GetMappedFileNameW(GetCurrentProcess(), ImageBase(), mine, ARRAYSIZE(mine));
    const DWORD theirLength = GetMappedFileNameW(GetCurrentProcess(), base, theirs, ARRAYSIZE(theirs));
    return mineLength != 0 && mineLength == theirLength && std::wmemcmp(mine, theirs, mineLength) == 0;
}

// An earlier load's view: an image mapping of this same file that the
// loader does not know as a module, set up with this layout.
BYTE* FindView()
{
    MEMORY_BASIC_INFORMATION region{};
    for (BYTE* at = nullptr; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<BYTE*>(region.BaseAddress) + region.RegionSize) {
        auto* base = static_cast<BYTE*>(region.AllocationBase);
        if (region.Type != MEM_IMAGE || region.State != MEM_COMMIT || region.BaseAddress != base ||
            base == ImageBase() || !Readable(base) || !SameFile(base) || !MappedFromThisFile(base))
            continue;
        HMODULE module = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(base), &module))
            continue;  // another load of the file, not a view
        const auto* state = reinterpret_cast<const QuitHookState*>(InView(base, &QuarnQuitHookState));
        if (Readable(state) && state->Layout == kStubViewLayout)
            return base;
    }
    return nullptr;
}

BYTE* MapView()
{
    wchar_t path[1024];
    const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(ImageBase()), path, ARRAYSIZE(path));
    if (length == 0 || length >= ARRAYSIZE(path))
        return nullptr;
    UniqueFile file(CreateFileW(path, GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return nullptr;
    UniqueHandle section(CreateFileMappingW(file.Get(), nullptr, PAGE_EXECUTE_READ | SEC_IMAGE, 0, 0, nullptr));
    if (!section)
        return nullptr;
    // The view keeps the section and the file; their handles are not kept.
    auto* view = static_cast<BYTE*>(MapViewOfFile(section.Get(), FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, 0));
    if (view == nullptr)
        return nullptr;
    if (!SameFile(view)) {
        // The file was replaced since it was loaded.
        UnmapViewOfFile(view);
        return nullptr;
    }
    return view;
}

// The view's data pages are the image's: copy-on-write, never executable.
// Where the platform maps them read-only, they are made so.
bool MakeWritable(void* at, SIZE_T size)
{
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(at, &region, sizeof(region)) != sizeof(region))
        return false;
    constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY;
    if (region.Protect & kWritable)
        return true;
    DWORD was = 0;
    return VirtualProtect(at, size, PAGE_WRITECOPY, &was) != FALSE;
}

}  // namespace

void AttachStubView()
{
    if (ViewBase != nullptr)
        return;  // this image was attached before (it was kept mapped)
    BYTE* view = FindView();
    if (view == nullptr) {
        view = MapView();
        if (view == nullptr)
            return;
        auto* state = reinterpret_cast<QuitHookState*>(InView(view, &QuarnQuitHookState));
        if (!MakeWritable(state, sizeof(*state))) {
            UnmapViewOfFile(view);
            return;
        }
        state->Layout = kStubViewLayout;
    }
    ViewBase = view;
}

void* InStubView(const void* inImage)
{
    return ViewBase != nullptr ? InView(ViewBase, inImage) : nullptr;
}

}  // namespace quarn
