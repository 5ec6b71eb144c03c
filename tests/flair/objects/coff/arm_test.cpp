// pcf on ARM (Thumb-2) and ARM64 code: which bytes each relocation type makes variable, which
// symbols name a module, and the fixture libraries built from fixtures/arm_*.c. The real
// Microsoft ARM C runtime is checked against the kit's pattern file in libcmt_test.cpp.
#include "pcftestsupport.h"

#include "objects/coff/armrules.h"

#include <set>

namespace coff_arm_test {

namespace {

using flair::PatModule;
using pcftest::BuildObject;
using pcftest::FindModule;
using pcftest::FixturePath;
using pcftest::IsVariableAt;
using pcftest::ModulesOf;
using pcftest::TestObject;
using pcftest::TestRelocation;
using pcftest::TestSection;
using pcftest::TestSymbol;

const uint16_t kThumb = 0x01C4;
const uint16_t kArm64 = 0xAA64;

// One 40-byte code section (bytes 0x40, 0x41, ...) holding the public "entry" and any
// relocations given; record 2 is the external "external_target", a name long enough for the
// string table (an object without one holds no module).
TestObject OneSection(uint16_t machine, const std::vector<TestRelocation>& relocations)
{
    TestObject object;
    object.machine = machine;
    TestSection text;
    text.name = ".text$mn";
    for (int i = 0; i < 40; ++i)
        text.bytes.push_back(static_cast<uint8_t>(0x40 + i));
    text.relocations = relocations;
    object.sections.push_back(text);
    object.symbols.push_back({".text$mn", 0, 1, 3, 1});          // records 0-1
    object.symbols.push_back({"external_target", 0, 0, 2, 0});   // record 2
    object.symbols.push_back({"entry", 0, 1, 2, 0});             // record 3
    return object;
}

struct Outcome {
    bool ok = false;
    std::vector<PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
};

Outcome BuildAndRead(const TestObject& object)
{
    std::vector<uint8_t> bytes = BuildObject(object);
    Outcome outcome;
    outcome.ok = flair::ModulesFromFile(bytes.data(), bytes.size(), "arm.obj", outcome.modules, outcome.notes, outcome.error);
    return outcome;
}

struct WidthCase {
    const char* name;
    uint16_t machine;
    uint16_t type;
    uint32_t offset;
    std::set<uint32_t> variable;   // module offsets that must be "..", all others fixed
};

TEST(ArmRelocationTest, EachTypeMarksItsInstructionBytes)
{
    const std::vector<WidthCase> cases = {
        {"Thumb-2 BL (BLX23T): the 32-bit instruction", kThumb, 0x15, 8, {8, 9, 10, 11}},
        {"Thumb-2 B.W / BL (BRANCH24T)", kThumb, 0x14, 8, {8, 9, 10, 11}},
        {"Thumb-2 conditional B.W (BRANCH20T)", kThumb, 0x12, 8, {8, 9, 10, 11}},
        {"Thumb BL pair of two 16-bit halves (BRANCH11)", kThumb, 0x04, 8, {8, 9, 10, 11}},
        {"Thumb-2 MOVW/MOVT pair: the first byte of each stays", kThumb, 0x11, 8, {9, 10, 11, 13, 14, 15}},
        {"Thumb-2 MOVW/MOVT pair across the pattern's end", kThumb, 0x11, 28, {29, 30, 31, 33, 34, 35}},
        {"Thumb-2 literal-pool address (ADDR32) in the tail", kThumb, 0x01, 34, {34, 35, 36, 37}},
        {"Thumb-2 image-relative address (ADDR32NB)", kThumb, 0x02, 4, {4, 5, 6, 7}},
        {"Thumb-2 section index (SECTION)", kThumb, 0x0E, 8, {8, 9}},
        {"ARM64 BL (BRANCH26)", kArm64, 0x03, 8, {8, 9, 10, 11}},
        {"ARM64 ADRP (PAGEBASE_REL21)", kArm64, 0x04, 8, {8, 9, 10, 11}},
        {"ARM64 ADD low 12 bits (PAGEOFFSET_12A)", kArm64, 0x06, 8, {8, 9, 10, 11}},
        {"ARM64 LDR low 12 bits (PAGEOFFSET_12L)", kArm64, 0x07, 8, {8, 9, 10, 11}},
        {"ARM64 B.cond (BRANCH19)", kArm64, 0x0F, 8, {8, 9, 10, 11}},
        {"ARM64 TBZ (BRANCH14)", kArm64, 0x10, 8, {8, 9, 10, 11}},
        {"ARM64 64-bit address (ADDR64) across the pattern's end", kArm64, 0x0E, 28, {28, 29, 30, 31, 32, 33, 34, 35}},
        {"ARM64 section index (SECTION)", kArm64, 0x0D, 8, {8, 9}},
        {"ARM64 no-op (ABSOLUTE)", kArm64, 0x00, 8, {}},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = BuildAndRead(OneSection(c.machine, {{c.offset, 2, c.type}}));
        ASSERT_TRUE(outcome.ok) << outcome.error;
        ASSERT_EQ(outcome.modules.size(), 1u);
        const PatModule& module = outcome.modules[0];
        for (uint32_t at = 0; at < 40; ++at)
            EXPECT_EQ(IsVariableAt(module, at), c.variable.count(at) != 0) << "byte " << at;
        if (c.variable.empty()) {
            EXPECT_TRUE(module.refs.empty());
        } else {
            ASSERT_EQ(module.refs.size(), 1u);
            EXPECT_EQ(module.refs[0].offset, c.offset);
            EXPECT_EQ(module.refs[0].name, "external_target");
        }
    }
}

TEST(ArmRelocationTest, MovPairLineMatchesTheRealToolsForm)
{
    // The form of the real ARM C runtime's lines: "40......C0......" for a MOVW/MOVT pair.
    TestObject object = OneSection(kThumb, {{4, 2, 0x11}});
    object.sections[0].bytes[4] = 0x40;
    object.sections[0].bytes[5] = 0xF2;
    object.sections[0].bytes[8] = 0xC0;
    object.sections[0].bytes[9] = 0xF2;
    Outcome outcome = BuildAndRead(object);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_EQ(outcome.modules.size(), 1u);
    EXPECT_EQ(flair::FormatPatLine(outcome.modules[0]).substr(0, 32), "4041424340......C0......4C4D4E4F");
}

struct DamageCase {
    const char* name;
    uint16_t machine;
    TestRelocation relocation;
    const char* expected;   // part of the message
};

// A relocation that cannot be read costs at least its section: never a module built from it
// with fixed bytes where the linker writes, and always a message that says why.
TEST(ArmRelocationTest, UnreadableRelocationIsReportedAndGivesNoModule)
{
    const std::vector<DamageCase> cases = {
        {"Thumb-2 type with no meaning", kThumb, {8, 2, 0x13}, "unknown type 0x13"},
        {"ARM64 type past the last one", kArm64, {8, 2, 0x12}, "unknown type 0x12"},
        {"MOVW/MOVT pair whose MOVT is past the section", kThumb, {36, 2, 0x11}, "patches 8 bytes at 0x24"},
        {"ADDR64 past the section", kArm64, {36, 2, 0x0E}, "patches 8 bytes at 0x24"},
        {"ARM64 branch past the section", kArm64, {38, 2, 0x03}, "patches 4 bytes at 0x26"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = BuildAndRead(OneSection(c.machine, {c.relocation}));
        std::string messages = outcome.error;
        for (const std::string& note : outcome.notes)
            messages += "\n" + note;
        EXPECT_NE(messages.find(c.expected), std::string::npos) << messages;
        EXPECT_EQ(FindModule(outcome.modules, "entry"), nullptr);
    }
}

struct NameCase {
    const char* name;
    uint16_t machine;
    std::vector<TestSymbol> extraSymbols;   // records 4 on
    std::vector<TestRelocation> relocations;
    std::string expected;                   // the names and references part of the line
};

TEST(ArmNamesTest, ModuleNamesAndReferences)
{
    const uint16_t kDword = 0x000F;
    const std::vector<NameCase> cases = {
        {"a literal-pool word typed DWORD is no name, a code label is", kThumb,
         {{"$LN6", 0x18, 1, 3, 0, kDword}, {"$LN7", 0x16, 1, 6, 0}}, {},
         ":0000 entry :0016@ $LN7 "},
        {"exception state labels $M<n> are no names; other $M names are", kThumb,
         {{"$M12", 0, 1, 6, 0}, {"$M13", 0x12, 1, 6, 0}, {"$Main", 0x14, 1, 6, 0}}, {},
         ":0000 entry :0014@ $Main "},
        {"a typed public symbol is data, not a function", kArm64, {{"pool_word", 0x20, 1, 2, 0, kDword}}, {},
         ":0000 entry "},
        {"a function (complex type) is a name", kArm64, {{"helper", 0x20, 1, 3, 0, 0x0020}}, {},
         ":0000 entry :0020@ helper "},
        {"a Thumb-2 import reference keeps the import-table name", kThumb, {{"__imp_GetLastError", 0, 0, 2, 0}},
         {{8, 4, 0x11}}, ":0000 entry ^0008 __imp_GetLastError "},
        {"an ARM64 import reference keeps the import-table name", kArm64, {{"__imp_GetLastError", 0, 0, 2, 0}},
         {{8, 4, 0x04}, {12, 4, 0x07}}, ":0000 entry ^0008 __imp_GetLastError "},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestObject object = OneSection(c.machine, c.relocations);
        for (const TestSymbol& symbol : c.extraSymbols)
            object.symbols.push_back(symbol);
        Outcome outcome = BuildAndRead(object);
        ASSERT_TRUE(outcome.ok) << outcome.error;
        ASSERT_EQ(outcome.modules.size(), 1u);
        const std::string line = flair::FormatPatLine(outcome.modules[0]);
        const size_t names = line.find(" :");
        ASSERT_NE(names, std::string::npos) << line;
        EXPECT_EQ(line.substr(names + 1, c.expected.size()), c.expected) << line;
        // Nothing more than expected: the names part ends where a tail (no space) begins.
        const std::string rest = line.substr(names + 1 + c.expected.size());
        EXPECT_EQ(rest.find(' '), std::string::npos) << line;
    }
}

// ---- Fixture libraries ----------------------------------------------------------------------

struct FixtureLine {
    const char* library;
    const char* module;
    const char* line;
};

// The assembly modules of fixtures/arm_layout.c, checked by hand against the disassembly
// (llvm-objdump -dr): every relocated instruction is "..", the MOVW/MOVT pair in the real
// tool's form, the CRC values computed separately (CRC-16/X-25, the result bytes swapped).
TEST(ArmFixtureTest, LayoutModulesGiveExactLines)
{
    const FixtureLine lines[] = {
        // stp, mov | adrp ldr adrp add bl (variable) | cbz | b.ne tbz (variable), ldp, ret,
        // the pool: ADDR64, ADDR32.
        {"msvc-arm64.lib", "calls_entry",
         "FD7BBFA9FD030091........................................60000034 00 0000 003C :0000 calls_entry "
         ":0030@ calls_pool ^0008 external_data ^0010 table_data ^0018 external_function "
         "................FD7BC1A8C0035FD6........................"},
        // seven MOVs, B at 28-31; the CRC covers the closing RET.
        {"msvc-arm64.lib", "branch_in_head",
         "20008052410080526200805283008052A4008052C5008052E6008052........ 04 E7CB 0024 :0000 branch_in_head "
         "^001C external_function "},
        // push.w | movw/movt | ldr | bl | cmp | beq.w | b.w | ldr literal | pop.w (split at 32)
        // | nop, then the pool's ADDR32.
        {"msvc-arm.lib", "calls_entry",
         "2DE9304840......C0......2068........0028................0149BDE8 04 7E37 0028 :0000 calls_entry "
         ":0024@ calls_pool ^0004 external_data ^000E external_function ^0024 table_data ........"},
    };
    for (const FixtureLine& expected : lines) {
        SCOPED_TRACE(std::string(expected.library) + " " + expected.module);
        const std::string path = FixturePath(expected.library);
        ASSERT_TRUE(pcftest::FileReadable(path)) << path << " was not built (tests/flair/objects/coff/arm-fixtures.cmake)";
        const std::vector<PatModule> modules = ModulesOf(path);
        const PatModule* module = FindModule(modules, expected.module);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(flair::FormatPatLine(*module), expected.line);
    }
}

// Compiled code (fixtures/arm_functions.c): its bytes vary with the compiler's version, so
// the checks are on what does not: each reference's instruction is variable, in the form its
// type gives, and the targets are named as the object names them.
TEST(ArmFixtureTest, CompiledCodeMarksEveryRelocatedInstruction)
{
    struct Expected {
        const char* library;
        bool thumb;
    };
    for (const Expected& expected : {Expected{"msvc-arm64.lib", false}, Expected{"msvc-arm.lib", true}}) {
        SCOPED_TRACE(expected.library);
        const std::string path = FixturePath(expected.library);
        ASSERT_TRUE(pcftest::FileReadable(path)) << path << " was not built (tests/flair/objects/coff/arm-fixtures.cmake)";
        std::vector<std::string> notes;
        const std::vector<PatModule> modules = ModulesOf(path, &notes);
        EXPECT_TRUE(notes.empty()) << notes.front();

        const PatModule* calls = FindModule(modules, "arm_calls");
        const PatModule* tail = FindModule(modules, "arm_tail_call");
        ASSERT_NE(calls, nullptr);
        ASSERT_NE(tail, nullptr);
        EXPECT_NE(calls, tail) << "each function has its own section";

        std::vector<std::string> targets;
        for (const flair::PatRef& ref : calls->refs)
            targets.push_back(ref.name);
        EXPECT_EQ(targets, (std::vector<std::string>{"global_counter", "external_function", "external_data",
                                                     "__imp_imported_function"}));
        ASSERT_EQ(tail->refs.size(), 1u);
        EXPECT_EQ(tail->refs[0].name, "external_function");

        for (const PatModule* module : {calls, tail}) {
            for (const flair::PatRef& ref : module->refs) {
                SCOPED_TRACE(ref.name);
                // Global addresses come from a MOVW/MOVT pair on Thumb-2 (opcode bytes 40 and
                // C0 stay, as the object holds them); everything else is a whole instruction.
                const bool movPair = expected.thumb && ref.name != "external_function";
                for (uint32_t k = 0; k < (movPair ? 8u : 4u); ++k) {
                    const bool opcodeByte = movPair && (k == 0 || k == 4);
                    EXPECT_EQ(IsVariableAt(*module, ref.offset + k), !opcodeByte) << "byte " << ref.offset + k;
                }
            }
        }
    }
}

}  // namespace

}  // namespace coff_arm_test
