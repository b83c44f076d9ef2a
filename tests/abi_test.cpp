// quarn.dll as a binary: its export table, what it imports, and the stdcall
// convention of every export.
#include "tests/support/pe_image.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using quarntest::At;
using quarntest::QuarnTest;

// The index is one of the IMAGE_DIRECTORY_ENTRY_ constants. The entry's VirtualAddress is an
// offset from the module's base, which At turns into a pointer; 0 means the image has no such
// table, so callers check that first.
const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int which)
{
    return quarntest::Headers(module)->OptionalHeader.DataDirectory[which];
}

// The expected interface, shared by the export test and the header test. Callers may bind by
// number as well as by name, so an entry's ordinal must not change.
const std::map<std::string, WORD> kOrdinals = {
    {"DoGetInDataPorts", 1}, {"TestDriver", 2},    {"DoEEPROMWrite", 3},  {"DoEEPROMRead", 4},
    {"DoEEPROMRead2", 5},    {"DoEEPROMRead3", 6}, {"DoGetInDataPort", 7},
};

TEST_F(QuarnTest, ExportsTheSevenFunctionsByNameAndOrdinalFromBase1)
{
    HMODULE dll = Library().Module();
    const IMAGE_DATA_DIRECTORY& directory = Directory(dll, IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports = At<IMAGE_EXPORT_DIRECTORY>(dll, directory.VirtualAddress);
    EXPECT_EQ(exports->Base, 1u);
    EXPECT_EQ(exports->NumberOfFunctions, 7u);
    ASSERT_EQ(exports->NumberOfNames, 7u);

    // Two parallel arrays: names[i] is the offset of a name, and ordinals[i] is the index of its
    // function in the address table, not yet the public ordinal.
    const auto* names = At<DWORD>(dll, exports->AddressOfNames);
    const auto* ordinals = At<WORD>(dll, exports->AddressOfNameOrdinals);
    std::map<std::string, WORD> found;
    // Adding Base gives the public ordinal: index 0 with Base 1 is ordinal 1.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        found[At<char>(dll, names[i])] = static_cast<WORD>(ordinals[i] + exports->Base);
    EXPECT_EQ(found, kOrdinals) << "names must be undecorated, at the ordinals of the interface";

    for (const auto& [name, ordinal] : kOrdinals) {
        FARPROC byName = GetProcAddress(dll, name.c_str());
        EXPECT_NE(byName, nullptr) << name;
        // MAKEINTRESOURCEA puts the number where the name pointer would go, and GetProcAddress
        // then looks up by ordinal. Both ways must lead to the same address.
        EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)), byName) << name;
    }
}

TEST_F(QuarnTest, ImportsNothingButSystemLibraries)
{
    const std::set<std::string> system = {"kernel32.dll", "user32.dll", "msvcrt.dll"};
    HMODULE dll = Library().Module();
    const IMAGE_DATA_DIRECTORY& directory = Directory(dll, IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(directory.VirtualAddress, 0u);
    int count = 0;
    // The descriptors have no count; a zeroed entry ends them, seen here by its Name of 0.
    for (const auto* import = At<IMAGE_IMPORT_DESCRIPTOR>(dll, directory.VirtualAddress); import->Name != 0;
         ++import, ++count) {
        std::string name = At<char>(dll, import->Name);
        // DLL names are compared without regard to case, so KERNEL32.dll must match kernel32.dll.
        // The lambda takes unsigned char because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(system.count(name)) << "quarn.dll needs " << name;
    }
    // Without this, a table with no entries would pass with nothing compared.
    EXPECT_GT(count, 0);
}

// Calls function with the given 32-bit arguments pushed right to left and
// returns how many bytes of them the callee left on the stack: 0 for stdcall.
int BytesLeftOnStack(void* function, const std::uint32_t* args, int count)
{
    int left;
    // ESP is saved in ESI, which a stdcall or cdecl callee must preserve. With count 2 the loop
    // pushes args[1], then args[0]. After the call EDX gets saved minus current ESP: 0 if the
    // callee removed all its arguments, 8 if it left two, negative if it removed too many. ESP is
    // then restored, so the test can go on after a wrong result. count is read before the first
    // push, since its operand may be addressed through ESP.
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "movl %[count], %%ecx\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%[args],%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[function]\n\t"
        "movl %%esi, %%edx\n\t"
        "subl %%esp, %%edx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=d"(left)
        : [function] "b"(function), [args] "D"(args), [count] "m"(count)
        : "eax", "ecx", "esi", "memory", "cc");
    return left;
}

TEST_F(QuarnTest, EveryExportRemovesExactlyItsArguments)
{
    ASSERT_TRUE(Sim().SetPorts(1, 2, 3));
    std::uint8_t bytes[4] = {};
    // The stack slots are 32 bits wide, so a pointer must fit in one; the helper's assembly is
    // 32-bit as well.
    const auto pointer = [&](int i) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&bytes[i])); };
    struct Case {
        const char* name;
        std::uint32_t args[4];
        int count;
    };
    // The array has four slots per case, but just the first count of them are pushed. The write to
    // address 5 stands ahead of the reads, and the last check of the test looks for its 0x42.
    const Case cases[] = {
        {"DoGetInDataPorts", {pointer(0), pointer(1), pointer(2), pointer(3)}, 4},
        {"TestDriver", {}, 0},
        {"DoEEPROMWrite", {5, 0x42}, 2},
        {"DoEEPROMRead", {5, pointer(0)}, 2},
        {"DoEEPROMRead2", {5, pointer(0)}, 2},
        {"DoEEPROMRead3", {}, 0},
        {"DoGetInDataPort", {pointer(0)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* function = reinterpret_cast<void*>(GetProcAddress(Library().Module(), c.name));
        ASSERT_NE(function, nullptr);
        EXPECT_EQ(BytesLeftOnStack(function, c.args, c.count), 0);
    }
    EXPECT_EQ(Sim().EepromGet(5), 0x42) << "the calls went through";
}

// A function's address, to compare pointers of different function types.
template <typename Function>
const void* Address(Function function)
{
    return reinterpret_cast<const void*>(function);
}

// quarn.h's way to look the functions up finds what GetProcAddress finds,
// by name and by the header's ordinals, and the header's version is the
// DLL's version resource.
TEST_F(QuarnTest, HeaderLooksUpEveryExportAndNamesTheDllsVersion)
{
    HMODULE dll = Library().Module();
    // Each name looked up both ways, as a host writes it.
#define QUARN_LOOKED_UP(name) \
    {#name, {Address(QUARN_GET_PROC(dll, name)), Address(QUARN_GET_PROC_BY_ORDINAL(dll, name))}}
    const std::map<std::string, std::pair<const void*, const void*>> looked = {
        QUARN_LOOKED_UP(DoGetInDataPorts), QUARN_LOOKED_UP(TestDriver),    QUARN_LOOKED_UP(DoEEPROMWrite),
        QUARN_LOOKED_UP(DoEEPROMRead),     QUARN_LOOKED_UP(DoEEPROMRead2), QUARN_LOOKED_UP(DoEEPROMRead3),
        QUARN_LOOKED_UP(DoGetInDataPort),
    };
#undef QUARN_LOOKED_UP
    // Together with the at() below, which throws for an unknown name, this ties the list to
    // kOrdinals: a new export has to be added to both.
    ASSERT_EQ(looked.size(), kOrdinals.size());
    for (const auto& [name, found] : looked) {
        SCOPED_TRACE(name);
        // Checked separately because the comparison below would also hold for two null pointers.
        EXPECT_NE(found.first, nullptr);
        EXPECT_EQ(found.first, Address(GetProcAddress(dll, name.c_str())));
        EXPECT_EQ(found.second, Address(GetProcAddress(dll, MAKEINTRESOURCEA(kOrdinals.at(name)))));
    }

    // The path is taken from the loaded module, so the version read is that of the DLL under test
    // and not of another copy.
    char path[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(dll, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    // The size is 0 when there is no version resource, which leaves the vector empty for the check
    // below.
    std::vector<char> info(GetFileVersionInfoSizeA(path, &ignored));
    ASSERT_FALSE(info.empty()) << "quarn.dll has no version resource";
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, static_cast<DWORD>(info.size()), info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // fixed, and text further down, point into info, so the buffer must outlive them.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first. Version 1.2.3 gives 0x00010002 here and 0x00030000 for
    // the lower half, with the patch number in its high word.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(QUARN_VERSION_MINOR, QUARN_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, QUARN_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    char* text = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, QUARN_VERSION_STRING);
    // The single number packs the parts in decimal: 1.2.3 becomes 10203.
    EXPECT_EQ(QUARN_VERSION, QUARN_VERSION_MAJOR * 10000 + QUARN_VERSION_MINOR * 100 + QUARN_VERSION_PATCH);
}

}  // namespace
