// Libraries built at test time from fixtures/*.c with clang + llvm-lib (Microsoft format) and
// mingw-w64 gcc + ar (GNU format), for i386 and AMD64: the pattern lines pcf makes of them.
#include "pcftestsupport.h"

#include "objects/coff/coff.h"

#include <cctype>
#include <set>

namespace coff_fixtures_test {

namespace {

using flair::PatModule;
using pcftest::CanonicalLine;
using pcftest::FindModule;
using pcftest::FixturePath;
using pcftest::IsVariableAt;
using pcftest::ModulesOf;

struct Toolchain {
    const char* library;
    const char* decoration;   // what the C compiler puts before a C name
    // The targets of long_function's relocated fields. gcc's assembler refers to data defined in
    // the same object through its section symbol (global_counter lives in .bss), and the AMD64
    // gcc reaches external data through a ".refptr." pointer of its own.
    std::set<std::string> targets;
};

const Toolchain kToolchains[] = {
    {"msvc-x86.lib", "_", {"_external_function", "_global_counter", "_external_data"}},
    {"msvc-x64.lib", "", {"external_function", "global_counter", "external_data"}},
    {"mingw-i686.a", "_", {"_external_function", ".bss", "_external_data"}},
    {"mingw-x86_64.a", "", {"external_function", ".bss", ".refptr.external_data"}},
};

void PrintTo(const Toolchain& toolchain, std::ostream* out)
{
    *out << toolchain.library;
}

std::string Repeat(const std::string& pair, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += pair;
    return text;
}

std::string Dots(size_t pairs)
{
    return Repeat("..", pairs);
}

// The modules of fixtures/layout.c, byte for byte the same on every toolchain. CRC values were
// computed separately (CRC-16/X-25 over the bytes, the two result bytes swapped).
struct LayoutCase {
    const char* name;
    std::string line;   // names in offset order
};

std::vector<LayoutCase> LayoutCases()
{
    return {
        {"short module, padded to 32 bytes", "8B44240483C001C3" + Dots(24) + " 00 0000 0008 :0000 short_module "},
        {"call field at 28-31, 40-byte CRC block up to a field at 72",
         "558BEC83EC105356578B7D088B750C33DB85FF74208B06508945FCE8........ 28 76B1 004F :0000 reloc_in_head "
         "^001C external_function ^0048 external_data ........C20400"},
        {"field right at offset 32: no CRC; a field pointing into its own section adds no reference",
         "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F 00 0000 002C :0000 reloc_at_32 "
         ":0010@ at32_inner ^0020 external_data ................AABBCCDD"},
        {"several names in one section",
         "B801000000C39090B802000000C39090B803000000C39090" + Dots(8) +
             " 00 0000 0018 :0000 first_entry :0008@ many_inner :0010 second_entry "},
        {"5-byte section, the shortest module", "E9" + Dots(31) + " 00 0000 0005 :0000 thunk_entry ^0001 external_function "},
        {"CRC block capped at 255 bytes", Repeat("90", 32) + " FF 84A9 014C :0000 long_crc " + Repeat("CC", 45)},
    };
}

class ToolchainTest : public ::testing::TestWithParam<Toolchain> {
protected:
    void SetUp() override
    {
        if (!pcftest::FileReadable(FixturePath(GetParam().library)))
            GTEST_SKIP() << FixturePath(GetParam().library) << " was not built (clang, llvm or mingw-w64 missing)";
    }
};

TEST_P(ToolchainTest, LayoutModulesAreExact)
{
    std::vector<PatModule> modules = ModulesOf(FixturePath(GetParam().library));
    for (const LayoutCase& c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        std::string firstName = c.line.substr(c.line.find(":0000 ") + 6);
        firstName = firstName.substr(0, firstName.find(' '));
        const PatModule* module = FindModule(modules, firstName);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(CanonicalLine(*module), c.line);
    }
    EXPECT_EQ(FindModule(modules, "tiny_entry"), nullptr) << "a 4-byte section is too short to be a module";
}

TEST_P(ToolchainTest, CompiledFunctionsFormOneModuleWithTheirReferences)
{
    const std::string prefix = GetParam().decoration;
    std::vector<PatModule> modules = ModulesOf(FixturePath(GetParam().library));
    const PatModule* module = FindModule(modules, prefix + "long_function");
    ASSERT_NE(module, nullptr);

    // The whole .text section is one module: every function in it is one of its names.
    std::set<std::pair<std::string, bool>> names;
    for (const flair::PatName& name : module->names) {
        names.insert({name.name, name.local});
        EXPECT_LT(name.offset, module->length) << name.name;
    }
    EXPECT_EQ(names.count({prefix + "long_function", false}), 1u);
    EXPECT_EQ(names.count({prefix + "short_function", false}), 1u);
    EXPECT_EQ(names.count({prefix + "scale_value", true}), 1u) << "a static function is a local name";
    EXPECT_GT(module->length, 32u);

    // Each reference marks its 4-byte field variable, and each target is listed once.
    std::set<std::string> targets;
    for (const flair::PatRef& ref : module->refs) {
        EXPECT_TRUE(targets.insert(ref.name).second) << ref.name << " listed twice";
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_TRUE(IsVariableAt(*module, static_cast<uint32_t>(ref.offset) + k)) << ref.name << " +" << k;
    }
    EXPECT_EQ(targets, GetParam().targets);
}

TEST_P(ToolchainTest, ImportMembersGiveNoModules)
{
    std::vector<std::string> notes;
    std::vector<PatModule> modules = ModulesOf(FixturePath(GetParam().library), &notes);
    EXPECT_TRUE(notes.empty());
    // layout.c: 6 modules; functions.c: 1; the import members of the Microsoft libraries: none.
    EXPECT_EQ(modules.size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ToolchainTest, ::testing::ValuesIn(kToolchains),
                         [](const ::testing::TestParamInfo<Toolchain>& info) {
                             std::string name = info.param.library;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(BigobjTest, ReadsTheExtendedHeaderAndGivesTheSameModules)
{
    const std::string path = FixturePath("mingw-x86_64-bigobj.o");
    if (!pcftest::FileReadable(path))
        GTEST_SKIP() << path << " was not built";
    std::string data;
    ASSERT_TRUE(pcftest::ReadBytes(path, data));
    flair::CoffObject object;
    flair::CoffKind kind;
    std::string error;
    ASSERT_TRUE(flair::ParseCoff(pcftest::Bytes(data), data.size(), 0, object, kind, error)) << error;
    EXPECT_EQ(kind, flair::CoffKind::Object);
    EXPECT_TRUE(object.bigobj);
    EXPECT_EQ(object.machine, flair::kMachineAmd64);

    std::vector<PatModule> modules = ModulesOf(path);
    for (const LayoutCase& c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        bool found = false;
        for (const PatModule& module : modules)
            found = found || CanonicalLine(module) == c.line;
        EXPECT_TRUE(found);
    }
}

TEST(GnuImportLibraryTest, ThunkMembersAreModules)
{
    // dlltool's import library keeps a real "jmp [__imp_...]" thunk in each function member.
    const std::string path = FixturePath("libimports-i686.a");
    if (!pcftest::FileReadable(path))
        GTEST_SKIP() << path << " was not built";
    std::vector<PatModule> modules = ModulesOf(path);
    const PatModule* thunk = FindModule(modules, "_FixtureFunction@4");
    ASSERT_NE(thunk, nullptr);
    EXPECT_EQ(flair::FormatPatLine(*thunk).substr(0, 12), "FF25........");
    EXPECT_EQ(modules.size(), 1u) << "the data import and the descriptor members hold no code";
}

}  // namespace

}  // namespace coff_fixtures_test
