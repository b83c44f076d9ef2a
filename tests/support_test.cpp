// The test support itself: import patching, child processes, windows.
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

DWORD WINAPI FakeProcessId()
{
    return 4242;
}

// The compiler may keep an import's address for the rest of a function, so
// the call under test stands in a function of its own.
__attribute__((noinline)) DWORD ProcessIdThroughImport()
{
    return GetCurrentProcessId();
}

TEST(ImportPatch, RedirectsAnImportAndRestoresIt)
{
    const DWORD real = ProcessIdThroughImport();
    {
        quarntest::ImportPatch patch(GetModuleHandleA(nullptr), "kernel32.dll", "GetCurrentProcessId",
                                     reinterpret_cast<void*>(&FakeProcessId));
        ASSERT_TRUE(patch.Applied());
        EXPECT_EQ(ProcessIdThroughImport(), 4242u);
        EXPECT_EQ(patch.Original<DWORD WINAPI()>()(), real);
    }
    EXPECT_EQ(ProcessIdThroughImport(), real);
}

TEST(ImportPatch, ReportsAnImportThatIsNotThere)
{
    quarntest::ImportPatch patch(GetModuleHandleA(nullptr), "kernel32.dll", "NoSuchFunctionAnywhere",
                                 reinterpret_cast<void*>(&FakeProcessId));
    EXPECT_FALSE(patch.Applied());
}

TEST(ChildProcess, PassesArgumentsExitCodeAndOutput)
{
    const quarntest::RunResult echo =
        quarntest::RunProgram("quarn_test_helper", {"echo", "two words", "quote\"d", "back\\slash\\", ""});
    ASSERT_TRUE(echo.exitCode);
    EXPECT_EQ(*echo.exitCode, 0u);
    EXPECT_EQ(echo.output, "two words\nquote\"d\nback\\slash\\\n\n");

    const quarntest::RunResult exit = quarntest::RunProgram("quarn_test_helper", {"exit", "37"});
    ASSERT_TRUE(exit.exitCode);
    EXPECT_EQ(*exit.exitCode, 37u);
}

TEST(QuarnLibrary, LoadsAndUnloads)
{
    quarntest::QuarnLibrary library;
    ASSERT_TRUE(library) << quarntest::QuarnLibrary::Path() << ": error " << GetLastError();
    EXPECT_TRUE(library.Unload());
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr);
}

// A message box is a real window on the test display, found by its caption.
TEST(Display, MessageBoxIsShownAndCanBeDismissed)
{
    const std::string caption = quarntest::UniqueName("box");
    int result = 0;
    std::thread shower([&] { result = MessageBoxA(nullptr, "text", caption.c_str(), MB_OK); });
    HWND box = quarntest::WaitForWindow("#32770", caption.c_str(), 20000);
    if (box != nullptr)
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    shower.join();
    ASSERT_NE(box, nullptr) << "no box appeared: is there a display?";
    EXPECT_EQ(result, IDOK);
}

}  // namespace
