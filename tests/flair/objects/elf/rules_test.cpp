// Each machine's relocation rules on hand-built code: fixtures/rules_<tag>.s, assembled by
// the machine's own assembler, holds one function per case, each in a section of its own. The
// table gives, instruction by instruction, which bytes the reader must make variable:
//   x  fixed
//   .  variable
//   !  variable, and a static link of the object (rules-<tag>, linked with the machine's C
//      library) does change it: the reason the byte must not be fixed
// The test checks the variable bytes exactly, and that every byte the real link changed is
// variable.
#include "elftestsupport.h"

#include "objects/elf/elf.h"
#include "patterns/inputfile.h"

#include <algorithm>

namespace elf_rules_test {

namespace {

struct RuleCase {
    const char* function;
    std::string bytes;   // one group per instruction, blank-separated
};

struct MachineRules {
    const char* tag;
    std::vector<RuleCase> cases;
};

// The MIPS cases, written for big-endian words; little-endian words hold the same bytes in
// the reverse order.
std::vector<RuleCase> MipsCases(bool littleEndian)
{
    static const RuleCase bigEndian[] = {
        {"high_low", "xx.. xx.. xxxx xxxx"},
        {"call_through_got", ".... !!!! xxxx xxxx xxxx"},   // CALL16 whole; jalr $25 -> bal
        {"got_load", ".... xxxx xxxx"},
        {"weak_got_load", ".... xxxx xxxx"},
        {"jump26", ".... xxxx xxxx xxxx"},
        {"thread_local", "xx.. xx.. xx.. xxxx xxxx"},
        {"no_op", "xxxx xxxx"},
    };
    std::vector<RuleCase> cases;
    for (const RuleCase& c : bigEndian) {
        cases.push_back(c);
        for (size_t at = 0; littleEndian && at + 4 <= c.bytes.size(); at += 5)
            std::reverse(cases.back().bytes.begin() + at, cases.back().bytes.begin() + at + 4);
    }
    return cases;
}

std::vector<MachineRules> Tables()
{
    return {
        {"x86_64",
         {
             {"call_plt", "x.... x"},
             // mov foo@GOTPCREL -> mov $foo: REX (its R bit would move to B), opcode and ModRM
             {"load_rex_gotpcrelx", ".!!.... x"},
             {"load_gotpcrelx", "!!.... x"},
             {"call_gotpcrelx", "!!.... x"},        // call *GOT -> addr32 call
             {"jump_gotpcrelx", "!!...!"},          // jmp *GOT -> jmp rel32; nop
             {"initial_exec", ".!!.... xxxx x"},
             {"local_exec", "xxxxx.... x"},
             {"general_dynamic", "!.!!!...!!!!!!!! xxx x"},   // lea + call -> mov %fs:0 + lea
             {"local_dynamic", "!!!!!!!!.... xxx.... x"},     // lea + call -> mov %fs:0 with prefixes
             {"tls_descriptor", ".!!.... !! x"},                 // lea -> mov $imm; call *(%rax) -> nop
             {"absolute", "xx........ x.... xxx.... x"},
             {"no_op", "x x"},
         }},
        {"i386",
         {
             {"call_plt", "x.... x"},
             {"load_got32x", "!!.... x"},           // mov GOT -> mov $imm
             {"call_got32x", "!!.... x"},           // call *GOT -> addr32 call
             {"initial_exec", "!!.... xxx x"},
             {"initial_exec_absolute", "!!.... xxx x"},
             {"local_exec", "xx.... x"},
             {"general_dynamic", "!!!...!.!!!! xx x"},   // lea + call -> mov %gs:0 + sub
             {"local_dynamic", "!!....!!!!! xx.... x"},  // lea + call -> mov %gs:0 + nops
             {"tls_descriptor", ".!.... !! x"},
             {"absolute", "x.... x.... xx.... xx.... x"},
         }},
        {"aarch64",
         {
             {"call26", ".... xxxx"},
             {"page_and_offset", ".... x..x x..x xxxx"},   // ADRP whole; imm12 in bytes 1-2
             {"branches", "...x ...x xxxx"},
             {"move_wide", "...x ...x xxxx"},
             {"got_load", ".... .... xxxx"},               // the LDR may become an ADD
             {"initial_exec", "xxxx ...! ...! xxxx xxxx"},  // ADRP + LDR -> MOVZ + MOVK
             {"local_exec", "xxxx x..x x..x xxxx"},
             {"tls_descriptor", "...! ...! ...! ...! xxxx"},   // -> MOVZ, MOVK, NOP, NOP
             {"general_dynamic", "...! ...! ...! ...! xxxx"},  // ADRP, ADD, BL, NOP -> MOVZ, MOVK, MRS, ADD
         }},
        {"armhf",
         {
             {"thumb_call_arm", "...! xx"},        // BL -> BLX
             {"thumb_call_thumb", ".... xx"},
             {"thumb_branches", ".... .... .. xx"},
             {"thumb_move_wide", ".... .... xx"},
             {"arm_call_thumb", "...! xxxx"},      // BL -> BLX: the condition field too
             {"arm_branch", "...x"},
             {"arm_move_wide", "...x ...x xxxx"},
             {"literal_pool", "xx xx .... .... ...."},
             {"no_op", "xxxx"},                    // R_ARM_NONE, R_ARM_V4BX
         }},
        {"mips", MipsCases(false)},
        {"mipsel", MipsCases(true)},
        {"powerpc",
         {
             {"high_low", "xx.. xx.. xxxx"},
             {"branches", ".... xx.. xxxx"},
             {"local_exec", "!!.. .!.. xxxx"},       // addis -> nop; addi r9, r9 -> addi r9, r2
             {"initial_exec", "!!.. !!!! xxxx"},     // lwz -> nop, add -> addi
             {"general_dynamic", "!!.. !!!! xxxx"},  // addi -> nop, bl -> addi
             {"no_op", "xxxx"},
         }},
    };
}

// The bytes each relocation may change, per byte of the section.
std::vector<bool> VariableBytes(const flair::ElfObject& object, size_t section)
{
    const flair::ElfSection& s = object.sections[section];
    std::vector<bool> variable(s.dataSize, false);
    for (size_t r = s.firstRelocation; r < s.firstRelocation + s.relocationCount; ++r) {
        const flair::ElfRelocation& relocation = object.relocations[r];
        for (uint32_t k = 0; k < relocation.variableLength; ++k)
            variable[relocation.variableStart + k] = true;
    }
    return variable;
}

class RulesTest : public ::testing::TestWithParam<MachineRules> {};

TEST_P(RulesTest, VariableBytesInstructionByInstruction)
{
    const MachineRules& rules = GetParam();
    std::string objectBytes;
    const std::string objectPath = elftest::FixturePath(std::string("rules-") + rules.tag + ".o");
    const elftest::Machine* machine = elftest::FindMachine(rules.tag);
    ASSERT_NE(machine, nullptr);
    if (!elftest::ReadBytes(objectPath, objectBytes)) {
        ELF_FIXTURE_MISSING(*machine, objectPath);
    }
    flair::ElfObject object;
    flair::ElfKind kind;
    std::string error;
    ASSERT_TRUE(flair::ParseElf(elftest::Bytes(objectBytes), objectBytes.size(), 0, object, kind, error)) << error;
    ASSERT_EQ(kind, flair::ElfKind::Object);
    elftest::Program program;
    ASSERT_TRUE(elftest::ReadProgram(elftest::FixturePath(std::string("rules-") + rules.tag), program, error)) << error;

    for (const RuleCase& c : rules.cases) {
        SCOPED_TRACE(c.function);
        auto symbol = std::find_if(object.symbols.begin(), object.symbols.end(),
                                   [&](const flair::ElfSymbol& s) { return s.name == c.function; });
        ASSERT_NE(symbol, object.symbols.end());
        const flair::ElfSection& section = object.sections[symbol->section];
        ASSERT_TRUE(section.problem.empty()) << section.problem;
        const std::vector<bool> variable = VariableBytes(object, symbol->section);

        std::string expected(c.bytes);
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        ASSERT_EQ(expected.size(), section.dataSize) << "the table describes another length than the section's";
        std::string got;
        for (size_t i = 0; i < variable.size(); ++i)
            got += variable[i] ? (expected[i] == '!' ? '!' : '.') : 'x';
        EXPECT_EQ(got, expected);

        // The linked program: every byte the link changed must be variable; those marked '!' changed.
        auto linked = program.byName.find(c.function);
        ASSERT_NE(linked, program.byName.end());
        const uint8_t* code = elftest::ProgramBytes(program, program.functions[linked->second].address, section.dataSize);
        ASSERT_NE(code, nullptr);
        const uint8_t* original = elftest::Bytes(objectBytes) + section.dataOffset;
        for (size_t i = 0; i < section.dataSize; ++i) {
            const bool changed = code[i] != original[i];
            if (changed) {
                EXPECT_TRUE(variable[i]) << "byte " << i << " changed by the link is fixed";
            }
            if (expected[i] == '!') {
                EXPECT_TRUE(changed) << "byte " << i << " was expected to change in the link";
            }
        }
    }
}

TEST(MixedArchiveTest, EveryMachineIsReadAndNamed)
{
    // One archive of every machine's hand-built object: each member gives its modules, and the
    // machines read are named once each, in member order.
    const std::string path = elftest::FixturePath("rules-mixed.a");
    std::string data;
    if (!elftest::ReadBytes(path, data)) {
        ELF_FIXTURE_MISSING(elftest::Machines().front(), path);
    }
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes, machines;
    std::string error;
    auto take = [&](std::vector<flair::PatModule>& built) { modules.insert(modules.end(), built.begin(), built.end()); };
    ASSERT_TRUE(flair::ModulesFromFile(elftest::Bytes(data), data.size(), path, take, notes, error, &machines)) << error;
    EXPECT_TRUE(notes.empty()) << notes.front();
    // The same modules, in the same order, as the objects give alone.
    std::vector<std::string> expected;
    std::vector<flair::PatModule> alone;
    for (const elftest::Machine& machine : elftest::Machines()) {
        const std::string tag = machine.tag;
        const std::string object = elftest::FixturePath("rules-" + tag + ".o");
        if (!elftest::ReadBytes(object, data))
            continue;
        expected.push_back(tag == "x86_64" ? "x86-64 (ELF)" : tag == "i386" ? "i386 (ELF)" : tag == "aarch64" ? "AArch64 (ELF)"
                           : tag == "armhf" ? "ARM (ELF)" : tag == "mips" ? "MIPS (big-endian) (ELF)"
                           : tag == "mipsel" ? "MIPS (little-endian) (ELF)" : "PowerPC (ELF)");
        ASSERT_TRUE(flair::ModulesFromFile(elftest::Bytes(data), data.size(), object, alone, notes, error)) << error;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(machines.begin(), machines.end());
    EXPECT_EQ(machines, expected);
    ASSERT_EQ(modules.size(), alone.size());
    EXPECT_FALSE(modules.empty());
    for (size_t i = 0; i < modules.size(); ++i)
        EXPECT_EQ(flair::FormatPatLine(modules[i]), flair::FormatPatLine(alone[i]));
}

INSTANTIATE_TEST_SUITE_P(Machines, RulesTest, ::testing::ValuesIn(Tables()),
                         [](const ::testing::TestParamInfo<MachineRules>& info) { return std::string(info.param.tag); });

}  // namespace

}  // namespace elf_rules_test
