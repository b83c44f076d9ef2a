// The second, image-backed view of the library's file that the quit hook's
// entry and the pump's start run from: one view per file (a second copy of
// the library keeps its own), a quit call begun under an earlier load that
// leaves a later load's pump alone, other programs' guarded image pages
// that the search for an earlier view must not touch, a path with
// characters beyond ASCII, and no page both writable and executable.
#include "tests/support/export_patch.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using quarntest::NowMs;
using quarntest::Pumping;
using quarntest::QuarnLibrary;
using quarntest::SimTest;
using quarntest::WaitUntil;

int ImageMappings()
{
    return quarntest::ScanExecutableMemory().images;
}

HOOKPROC gProc = nullptr;
decltype(&SetWindowsHookExA) gRealSetHook = nullptr;
HHOOK WINAPI NoteHookProc(int type, HOOKPROC proc, HINSTANCE module, DWORD thread)
{
    gProc = proc;
    return gRealSetHook(type, proc, module, thread);
}

// Loads path, noting the hook procedure the library installs.
HMODULE LoadNotingHook(const std::string& path, HOOKPROC& proc)
{
    quarntest::ExportPatch patch(GetModuleHandleA("user32.dll"), "SetWindowsHookExA",
                                 reinterpret_cast<void*>(&NoteHookProc));
    gRealSetHook = patch.Original<decltype(SetWindowsHookExA)>();
    gProc = nullptr;
    HMODULE module = LoadLibraryA(path.c_str());
    proc = gProc;
    return module;
}

void RetrieveWmQuit()
{
    PostQuitMessage(0);
    MSG message{};
    PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
}

std::string CopyPath()
{
    return quarntest::ExeDirectory() + "quarn_copy.dll";
}

// ---- a second copy of the DLL under another name shares the first's view --

TEST_F(SimTest, SecondCopyMapsItsOwnViewOrLeavesTheFirstCopysHookAlone)
{
    ASSERT_TRUE(CopyFileA(QuarnLibrary::Path().c_str(), CopyPath().c_str(), FALSE));
    const int before = ImageMappings();
    HOOKPROC procA = nullptr, procB = nullptr;
    HMODULE a = LoadNotingHook(QuarnLibrary::Path(), procA);
    ASSERT_NE(a, nullptr);
    const int afterA = ImageMappings();
    HMODULE b = LoadNotingHook(CopyPath(), procB);
    ASSERT_NE(b, nullptr);
    const int afterB = ImageMappings();
    std::printf("images: before %d, after A %d, after B %d; hook A %p, hook B %p (B's view = A's view: %d)\n", before,
                afterA, afterB, reinterpret_cast<void*>(procA), reinterpret_cast<void*>(procB),
                reinterpret_cast<BYTE*>(procB) - reinterpret_cast<BYTE*>(procA) == 0);
    ASSERT_TRUE(Pumping(Sim()));
    // The copy goes; the first stays loaded with its hook on this thread.
    ASSERT_TRUE(FreeLibrary(b));
    ASSERT_TRUE(Pumping(Sim())) << "the first copy's pump should still run";
    RetrieveWmQuit();
    const bool still = Pumping(Sim(), 1000);
    EXPECT_FALSE(still) << "WM_QUIT on the loading thread did not stop the remaining copy's pump";
    FreeLibrary(a);
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("quarn_copy.dll"), nullptr);
    EXPECT_FALSE(Pumping(Sim(), 500)) << "a pump runs after both copies were unloaded";
    DeleteFileA(CopyPath().c_str());
}

TEST_F(SimTest, SecondCopyLoadedOnAnotherThreadLeavesTheFirstCopysWmQuitWorking)
{
    ASSERT_TRUE(CopyFileA(QuarnLibrary::Path().c_str(), CopyPath().c_str(), FALSE));
    HOOKPROC procA = nullptr;
    HMODULE a = LoadNotingHook(QuarnLibrary::Path(), procA);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(Pumping(Sim()));
    HMODULE b = nullptr;
    std::thread other([&] { b = LoadLibraryA(CopyPath().c_str()); });
    other.join();
    ASSERT_NE(b, nullptr);
    RetrieveWmQuit();  // on A's loading thread
    // Two pumps now: A's owns the ring, B's waits for it. B's unload ends
    // B's; whatever pumps after that is A's, which WM_QUIT should have ended.
    FreeLibrary(b);  // B's pump goes: whatever pumps now is A's
    const bool still = Pumping(Sim(), 1000);
    EXPECT_FALSE(still) << "WM_QUIT on A's loading thread did not stop A's pump (B's load took the hook's state)";
    FreeLibrary(a);
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("quarn_copy.dll"), nullptr);
    EXPECT_FALSE(Pumping(Sim(), 500)) << "a pump runs after both copies were unloaded";
    DeleteFileA(CopyPath().c_str());
}

// ---- a WM_QUIT call begun under an earlier load stops a later load's pump --

struct StaleHold {
    DWORD thread = 0;
    BYTE* at = nullptr;
    HANDLE held = nullptr;
    HANDLE release = nullptr;
    std::atomic<int> hits{0};
};
StaleHold gStale;

LONG CALLBACK OnStaleBreak(EXCEPTION_POINTERS* e)
{
    if (GetCurrentThreadId() != gStale.thread || e->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP ||
        e->ExceptionRecord->ExceptionAddress != gStale.at)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* c = e->ContextRecord;
    c->Dr0 = 0;
    c->Dr7 = 0;
    c->ContextFlags |= CONTEXT_DEBUG_REGISTERS;
    c->EFlags |= 0x10000;  // resume flag
    ++gStale.hits;
    SetEvent(gStale.held);
    WaitForSingleObject(gStale.release, 20000);
    return EXCEPTION_CONTINUE_EXECUTION;
}

bool BreakAt(DWORD threadId, const void* address)
{
    quarn::UniqueHandle thread(OpenThread(THREAD_ALL_ACCESS, FALSE, threadId));
    if (!thread || SuspendThread(thread.Get()) == static_cast<DWORD>(-1))
        return false;
    CONTEXT c{};
    c.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    bool set = false;
    if (GetThreadContext(thread.Get(), &c)) {
        c.Dr0 = reinterpret_cast<DWORD>(address);
        c.Dr7 = 0x1;
        set = SetThreadContext(thread.Get(), &c) != FALSE;
    }
    ResumeThread(thread.Get());
    return set;
}

// Held at the hook's count (after its thread check), or, as a control, at
// its first instruction (before the thread check).
class StaleCall : public SimTest, public testing::WithParamInterface<bool> {};

TEST_P(StaleCall, AWmQuitCallBegunUnderAnEarlierLoadLeavesALaterLoadsPumpAlone)
{
    const bool atCount = GetParam();
    quarn::UniqueHandle held(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    quarn::UniqueHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    quarn::UniqueHandle loaded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    quarn::UniqueHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gStale.held = held.Get();
    gStale.release = release.Get();
    PVOID handler = AddVectoredExceptionHandler(1, OnStaleBreak);
    HMODULE first = nullptr;
    HOOKPROC proc = nullptr;
    std::atomic<DWORD> loaderId{0};
    std::thread loader([&] {
        loaderId = GetCurrentThreadId();
        first = LoadNotingHook(QuarnLibrary::Path(), proc);
        SetEvent(loaded.Get());
        WaitForSingleObject(go.Get(), 10000);
        RetrieveWmQuit();  // held in the hook between its thread check and its count
    });
    ASSERT_EQ(WaitForSingleObject(loaded.Get(), 10000), WAIT_OBJECT_0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(proc, nullptr);
    // The hook's count: lock incl (%ecx), F0 FF 01, after the thread check.
    BYTE* count = reinterpret_cast<BYTE*>(proc);
    while (!(count[0] == 0xF0 && count[1] == 0xFF && count[2] == 0x01) && count < reinterpret_cast<BYTE*>(proc) + 64)
        ++count;
    ASSERT_EQ(count[0], 0xF0);
    if (!atCount)
        count = reinterpret_cast<BYTE*>(proc);
    gStale.thread = loaderId.load();
    gStale.at = count;
    ASSERT_TRUE(BreakAt(gStale.thread, count));
    ASSERT_TRUE(Pumping(Sim()));
    SetEvent(go.Get());
    ASSERT_EQ(WaitForSingleObject(held.Get(), 10000), WAIT_OBJECT_0) << "never held at the count";

    // Another thread (this one) unloads and loads again while that call waits.
    const ULONGLONG start = NowMs();
    ASSERT_TRUE(FreeLibrary(first));
    std::printf("unload took %llu ms with the loading thread before the count\n", NowMs() - start);
    QuarnLibrary again;
    ASSERT_TRUE(again);
    ASSERT_TRUE(Pumping(Sim())) << "the later load's pump does not run";
    SetEvent(release.Get());
    loader.join();
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(gStale.hits.load(), 1);
    EXPECT_TRUE(Pumping(Sim(), 1500))
        << "a WM_QUIT retrieved on the earlier load's thread stopped the later load's pump (this load got no WM_QUIT)";
}

INSTANTIATE_TEST_SUITE_P(View, StaleCall, testing::Values(true, false));

// ---- the view search reads the headers of every image in the process ---

struct HeaderTrap {
    BYTE* page = nullptr;
    std::atomic<int> faults{0};
    std::atomic<DWORD> code{0};
    std::atomic<void*> where{nullptr};
};
HeaderTrap gTrap;

LONG CALLBACK OnHeaderTouch(EXCEPTION_POINTERS* e)
{
    const DWORD code = e->ExceptionRecord->ExceptionCode;
    if ((code != EXCEPTION_ACCESS_VIOLATION && code != STATUS_GUARD_PAGE_VIOLATION) ||
        e->ExceptionRecord->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    auto* data = reinterpret_cast<BYTE*>(e->ExceptionRecord->ExceptionInformation[1]);
    if (data < gTrap.page || data >= gTrap.page + 4096)
        return EXCEPTION_CONTINUE_SEARCH;
    ++gTrap.faults;
    gTrap.code = code;
    gTrap.where = e->ExceptionRecord->ExceptionAddress;
    DWORD was = 0;
    VirtualProtect(gTrap.page, 4096, PAGE_READONLY, &was);  // let the reader go on
    return EXCEPTION_CONTINUE_EXECUTION;
}

// A section of a system DLL made as an image, as a host maps a file that it
// does not load (version.dll: small, and in every prefix).
quarn::UniqueHandle SystemImageSection()
{
    char system[MAX_PATH];
    GetSystemDirectoryA(system, MAX_PATH);
    const std::string path = std::string(system) + "\\version.dll";
    quarn::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    if (!file)
        return {};
    return quarn::UniqueHandle(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
}

class HeaderPage : public SimTest, public testing::WithParamInterface<DWORD> {};

TEST_P(HeaderPage, LoadingReadsNoOtherImagesProtectedHeaders)
{
    // A host's own image mapping (a file it maps as an image, not a module)
    // whose header page it has protected.
    quarn::UniqueHandle section = SystemImageSection();
    ASSERT_TRUE(section);
    auto* view = static_cast<BYTE*>(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    DWORD was = 0;
    ASSERT_TRUE(VirtualProtect(view, 4096, GetParam(), &was));
    gTrap.page = view;
    gTrap.faults = 0;
    PVOID handler = AddVectoredExceptionHandler(1, OnHeaderTouch);
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        const bool inLibrary = quarntest::InModule(library.Module(), gTrap.where.load());
        std::printf("faults on the host's header page: %d (code %08lx at %p, in quarn.dll: %d)\n", gTrap.faults.load(),
                    gTrap.code.load(), gTrap.where.load(), inLibrary);
    }
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(gTrap.faults.load(), 0) << "the library read a page the host had protected";
    UnmapViewOfFile(view);
}

TEST_F(SimTest, HeaderPageNoAccessWithoutAHandler)
{
    quarn::UniqueHandle section = SystemImageSection();
    auto* view = static_cast<BYTE*>(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    DWORD was = 0;
    ASSERT_TRUE(VirtualProtect(view, 4096, PAGE_NOACCESS, &was));
    std::fflush(stdout);
    HMODULE module = LoadLibraryA(QuarnLibrary::Path().c_str());
    std::printf("LoadLibrary returned %p, error %lu\n", static_cast<void*>(module), GetLastError());
    EXPECT_NE(module, nullptr);
    if (module)
        FreeLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(View, HeaderPage,
                         testing::Values(static_cast<DWORD>(PAGE_NOACCESS),
                                         static_cast<DWORD>(PAGE_READONLY | PAGE_GUARD)));

// ---- Non-ASCII path: the view is had, the hook lies in it ---------------------

TEST_F(SimTest, NonAsciiPathStillGetsTheView)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    dir = dir.substr(0, dir.find_last_of(L'\\') + 1) + L"\u00fcn\u00efc\u00f8d\u00e9_\u043a\u043e\u0442_\u65e5\u672c";
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring dll = dir + L"\\quarn.dll";
    std::wstring src(exe);
    src = src.substr(0, src.find_last_of(L'\\') + 1) + L"quarn.dll";
    ASSERT_TRUE(CopyFileW(src.c_str(), dll.c_str(), FALSE));
    const int before = ImageMappings();
    quarntest::ExportPatch patch(GetModuleHandleA("user32.dll"), "SetWindowsHookExA",
                                 reinterpret_cast<void*>(&NoteHookProc));
    gRealSetHook = patch.Original<decltype(SetWindowsHookExA)>();
    gProc = nullptr;
    HMODULE module = LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr);
    const int loaded = ImageMappings();
    EXPECT_NE(gProc, nullptr) << "no hook: no view";
    EXPECT_FALSE(quarntest::InModule(module, reinterpret_cast<void*>(gProc)));
    EXPECT_EQ(loaded, before + 2) << "module and view";
    EXPECT_TRUE(Pumping(Sim()));
    RetrieveWmQuit();
    EXPECT_FALSE(Pumping(Sim(), 800));
    FreeLibrary(module);
    EXPECT_EQ(ImageMappings(), before + 1) << "the view stays, the module goes";
    DeleteFileW(dll.c_str());
    RemoveDirectoryW(dir.c_str());
}

// ---- What the view is under Wine: relocated or not, its imports, its pages ----

TEST_F(SimTest, NoPageOfTheViewIsWritableAndExecutable)
{
    HOOKPROC proc = nullptr;
    HMODULE module = LoadNotingHook(QuarnLibrary::Path(), proc);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(proc, nullptr);
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(reinterpret_cast<void*>(proc), &region, sizeof(region));
    auto* view = static_cast<BYTE*>(region.AllocationBase);
    auto* image = reinterpret_cast<BYTE*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const DWORD preferred = nt->OptionalHeader.ImageBase;
    const DWORD entryRva = reinterpret_cast<BYTE*>(proc) - view;
    const DWORD labelInView = *reinterpret_cast<DWORD*>(view + entryRva + 8);   // sub $label, %ecx
    const DWORD labelInImage = *reinterpret_cast<DWORD*>(image + entryRva + 8);
    std::printf("preferred %08lx image %p view %p entry rva %lx\n", preferred, image, view, entryRva);
    std::printf("sub immediate: view %08lx image %08lx (unrelocated value %08lx)\n", labelInView, labelInImage,
                preferred + entryRva + 5);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        if (sections[i].Characteristics & IMAGE_SCN_MEM_DISCARDABLE)
            continue;
        MEMORY_BASIC_INFORMATION v{}, m{};
        VirtualQuery(view + sections[i].VirtualAddress, &v, sizeof(v));
        VirtualQuery(image + sections[i].VirtualAddress, &m, sizeof(m));
        std::printf("%-8.8s view protect %03lx type %lx | image protect %03lx\n",
                    reinterpret_cast<const char*>(sections[i].Name), v.Protect, v.Type, m.Protect);
        EXPECT_EQ(v.Protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY), 0u)
            << reinterpret_cast<const char*>(sections[i].Name);
        EXPECT_EQ(v.Type, static_cast<DWORD>(MEM_IMAGE));
    }
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT];
    std::printf("first IAT slot: view %08lx image %08lx\n", *reinterpret_cast<DWORD*>(view + imports.VirtualAddress),
                *reinterpret_cast<DWORD*>(image + imports.VirtualAddress));
    FreeLibrary(module);
}

// ---- the view search reads images that another thread may unmap ------

TEST_F(SimTest, LoadsBesideAThreadThatMapsAndUnmapsImages)
{
    quarn::UniqueHandle section = SystemImageSection();
    ASSERT_TRUE(section);
    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    auto mapping = [&] {
        void* views[64];
        while (!stop) {
            for (auto& v : views)
                v = MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, 0);
            for (auto& v : views)
                if (v)
                    UnmapViewOfFile(v);
            ++cycles;
        }
    };
    std::thread mapper(mapping), mapper2(mapping), mapper3(mapping);
    int failed = 0, lastError = 0;
    const int kRounds = 1500;
    for (int i = 0; i < kRounds; ++i) {
        HMODULE module = LoadLibraryA(QuarnLibrary::Path().c_str());
        if (!module) {
            ++failed;
            lastError = GetLastError();
            continue;
        }
        FreeLibrary(module);
    }
    stop = true;
    mapper.join();
    mapper2.join();
    mapper3.join();
    std::printf("%d of %d loads failed (last error %d), %ld map cycles\n", failed, kRounds, lastError, cycles.load());
    EXPECT_EQ(failed, 0) << "a load failed: the view search read an image that another thread unmapped";
}

}  // namespace
