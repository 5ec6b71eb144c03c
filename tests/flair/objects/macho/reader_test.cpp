// The Mach-O reader on objects clang builds here (fixtures.cmake): modules as the linker sees
// them (atoms, or whole sections), their names and references; each machine's objects in BSD
// archives; a universal file of five slices, whole and through -A.
#include "machotestsupport.h"

#include "objects/macho/macho.h"
#include "objects/macho/universal.h"
#include "patterns/inputfile.h"
#include "patterns/machomodules.h"

#include <algorithm>

namespace macho_reader_test {

namespace {

// One module as the tests compare it: names with offsets ('@' for local), length, references.
std::string Describe(const flair::PatModule& module)
{
    std::string text;
    for (const flair::PatName& name : module.names)
        text += flair::Hex(name.offset) + (name.local ? "@" : "") + " " + name.name + " ";
    text += "length " + flair::Hex(module.length);
    for (const flair::PatRef& ref : module.refs)
        text += " ^" + flair::Hex(static_cast<uint64_t>(ref.offset)) + " " + ref.name;
    return text;
}

bool ReadModules(const std::string& path, std::vector<flair::PatModule>& modules, std::vector<std::string>& notes,
                 std::vector<std::string>* machines = nullptr, const std::vector<std::string>* architectures = nullptr,
                 std::string* error = nullptr)
{
    std::string data, message;
    if (!machotest::ReadBytes(path, data))
        return false;
    auto take = [&](std::vector<flair::PatModule>& built) { modules.insert(modules.end(), built.begin(), built.end()); };
    const bool ok = flair::ModulesFromFile(machotest::Bytes(data), data.size(), path, take, notes, message, machines, architectures);
    if (error != nullptr)
        *error = message;
    else
        EXPECT_TRUE(ok) << message;
    return true;
}

TEST(MachModulesTest, EachAtomIsAModule)
{
    const std::string path = machotest::FixturePath("layout.o");
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    if (!ReadModules(path, modules, notes)) {
        MACHO_FIXTURE_MISSING(path);
    }
    EXPECT_TRUE(notes.empty()) << notes.front();
    std::vector<std::string> got;
    for (const flair::PatModule& module : modules)
        got.push_back(Describe(module));
    // Left out: the code before the first symbol, the atom of "l_private_label", the Objective-C
    // method's and the label at the section's end.
    const std::vector<std::string> expected = {
        "0x0 _first_function 0xC _first_inner length 0x19 ^0x14 _second_function",   // the alternate entry stays inside
        "0x0@ _static_function length 0x13",
        "0x0 _second_function 0x0@ _second_local length 0x12",                       // the public name first
        "0x0 _static_init_function length 0x12",                                     // code in __StaticInit
    };
    EXPECT_EQ(got, expected);
}

TEST(MachModulesTest, WithoutAtomsTheSectionIsTheModule)
{
    const std::string path = machotest::FixturePath("whole-section.o");
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    if (!ReadModules(path, modules, notes)) {
        MACHO_FIXTURE_MISSING(path);
    }
    ASSERT_EQ(modules.size(), 1u);
    // The call to _whole_first stays variable, but names no reference: it lies in the module.
    EXPECT_EQ(Describe(modules[0]), "0xB _whole_first 0x16 _whole_second length 0x21");
    EXPECT_EQ(flair::FormatPatLine(modules[0]).substr(0, 64), "B811111111B922222222C3B833333333B944444444C3B855555555E8........");
}

TEST(MachModulesTest, WhatNamesAModule)
{
    const struct {
        const char* name;
        bool names;
    } cases[] = {
        {"_foo", true},
        {"__Z3barv", true},                           // C++, raw
        {"_$s4main3FooV3bazyyF", true},               // Swift, raw
        {"___copy_helper_block_8_32r", true},
        {"ltmp0", false},                             // clang's section start
        {"l_.str", false},                            // assembler temporaries
        {"LBB0_1", false},
        {"-[NSObject description]", false},           // Objective-C methods
        {"+[Foo sharedFoo:]", false},
        {"___block_descriptor_32_e5_v8\x01?0l", false},   // control bytes
        {"_with space", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flair::IsMachModuleName(c.name), c.names) << flair::Printable(c.name);
}

struct MachineArchive {
    const char* tag;            // macho-fixtures/modules-<tag>.a
    const char* machine;        // as pcf names it
};

const MachineArchive kArchives[] = {
    {"x86_64", "x86_64 (Mach-O)"}, {"arm64", "arm64 (Mach-O)"},  {"arm64-ios", "arm64 (Mach-O)"},
    {"arm64e", "arm64e (Mach-O)"}, {"armv7", "armv7 (Mach-O)"}, {"i386", "i386 (Mach-O)"},
};

TEST(MachModulesTest, EachMachineInABsdArchive)
{
    for (const MachineArchive& a : kArchives) {
        SCOPED_TRACE(a.tag);
        const std::string path = machotest::FixturePath(std::string("modules-") + a.tag + ".a");
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes, machines;
        if (!ReadModules(path, modules, notes, &machines)) {
            MACHO_FIXTURE_MISSING(path);
        }
        EXPECT_TRUE(notes.empty()) << notes.front();
        EXPECT_EQ(machines, std::vector<std::string>{a.machine});
        // The functions long enough for a pattern, each with the import it calls.
        const flair::PatModule* calls = nullptr;
        std::vector<std::string> names;
        for (const flair::PatModule& module : modules) {
            for (const flair::PatName& name : module.names) {
                names.push_back(name.name);
                if (name.name == "_call_import_twice")
                    calls = &module;
            }
        }
        for (const char* name : {"_mix_values", "_call_import_twice", "_sum_table"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        ASSERT_NE(calls, nullptr);
        EXPECT_TRUE(std::any_of(calls->refs.begin(), calls->refs.end(),
                                [](const flair::PatRef& r) { return r.name == "_imported_function"; }))
            << Describe(*calls);
    }
}

TEST(MachModulesTest, BitcodeIsLinkTimeCode)
{
    // Embedded bitcode (__LLVM sections) is data beside the machine code; an object that is all
    // bitcode (clang -flto) holds no machine code: a note in a library with other code, and a
    // library of only such objects gives nothing.
    const std::string alone = machotest::FixturePath("lto.a"), mixed = machotest::FixturePath("lto-mixed.a");
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    if (!ReadModules(alone, modules, notes, nullptr, nullptr, &error)) {
        MACHO_FIXTURE_MISSING(alone);
    }
    EXPECT_TRUE(modules.empty());
    EXPECT_EQ(error.rfind(alone + ": no machine code: 1 member was compiled for link-time code generation", 0), 0u) << error;

    notes.clear();
    ASSERT_TRUE(ReadModules(mixed, modules, notes));
    EXPECT_FALSE(modules.empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind(mixed + ": member \"lto.o\": byte offset ", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("LLVM bitcode, compiled for link-time code generation"), std::string::npos) << notes[0];
}

TEST(MachUniversalTest, SlicesAreReadInOrderAndMinusAPicksThem)
{
    const std::string path = machotest::FixturePath("modules-universal.a");
    std::string data;
    if (!machotest::ReadBytes(path, data)) {
        MACHO_FIXTURE_MISSING(path);
    }
    std::vector<flair::UniversalSlice> slices;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(flair::ReadUniversal(machotest::Bytes(data), data.size(), slices, notes, error)) << error;
    EXPECT_TRUE(notes.empty());
    std::vector<std::string> architectures;
    for (const flair::UniversalSlice& slice : slices)
        architectures.push_back(slice.architecture);
    std::vector<std::string> sorted = architectures;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::string>{"arm64", "arm64e", "armv7", "i386", "x86_64"}));

    // Whole: every slice, in the file's order, each the modules its thin archive gives.
    std::vector<flair::PatModule> modules;
    std::vector<std::string> machines;
    ASSERT_TRUE(ReadModules(path, modules, notes, &machines));
    EXPECT_TRUE(notes.empty()) << notes.front();
    std::vector<std::string> expectedMachines;
    std::vector<flair::PatModule> expected;
    for (const std::string& architecture : architectures) {
        expectedMachines.push_back(architecture + " (Mach-O)");
        std::vector<std::string> thinNotes;
        ASSERT_TRUE(ReadModules(machotest::FixturePath("modules-" + (architecture == "arm64" ? std::string("arm64-ios") : architecture) + ".a"),
                                expected, thinNotes));
    }
    EXPECT_EQ(machines, expectedMachines);
    ASSERT_EQ(modules.size(), expected.size());
    for (size_t i = 0; i < modules.size(); ++i)
        EXPECT_EQ(flair::FormatPatLine(modules[i]), flair::FormatPatLine(expected[i]));

    // -A: only the slices named.
    const std::vector<std::string> two = {"i386", "arm64e"};
    modules.clear();
    machines.clear();
    ASSERT_TRUE(ReadModules(path, modules, notes, &machines, &two));
    std::vector<std::string> picked;
    for (const std::string& architecture : architectures)
        if (architecture == "i386" || architecture == "arm64e")
            picked.push_back(architecture + " (Mach-O)");
    EXPECT_EQ(machines, picked);
    std::vector<flair::PatModule> alone;
    ASSERT_TRUE(ReadModules(machotest::FixturePath("modules-i386.a"), alone, notes));
    ASSERT_TRUE(ReadModules(machotest::FixturePath("modules-arm64e.a"), alone, notes));
    EXPECT_EQ(modules.size(), alone.size());

    // -A naming nothing the file holds, in a universal file or a thin one, is an error.
    const std::vector<std::string> absent = {"armv7s"};
    for (const std::string& file : {path, machotest::FixturePath("modules-x86_64.a")}) {
        modules.clear();
        ASSERT_TRUE(ReadModules(file, modules, notes, nullptr, &absent, &error));
        EXPECT_EQ(error.rfind(file + ": nothing for -A here: it holds ", 0), 0u) << error;
        EXPECT_NE(error.find("x86_64"), std::string::npos) << error;
    }
}

}  // namespace

}  // namespace macho_reader_test
