// Each machine's Mach-O relocation rules on hand-written code: fixtures/rules_<machine>.s,
// assembled by clang, holds one function (atom) per case. The table gives, instruction by
// instruction, which bytes the reader must make variable:
//   x  fixed
//   .  variable
//   !  variable, and the link of the object (rules-<machine>, by ld64.lld 16) does change it: the
//      reason the byte must not be fixed
// The test checks the variable bytes exactly and, for x86_64 and arm64, that every byte the real
// link changed is variable. No linker here links i386 or ARM: for them the table is the judge.
#include "machotestsupport.h"

#include "objects/macho/macho.h"

#include <algorithm>

namespace macho_rules_test {

namespace {

struct RuleCase {
    const char* function;
    std::string bytes;   // one group per instruction (or datum), blank-separated
};

struct MachineRules {
    const char* machine;
    bool linked;         // rules-<machine> and its map exist
    std::vector<RuleCase> cases;
};

std::vector<MachineRules> Tables()
{
    return {
        {"x86_64", true,
         {
             {"_call_external", "x.... x"},
             {"_got_load_external", "x.x.... x"},       // the GOT slot stays: movq stays
             {"_got_load_local", "x!x.... x"},          // movq -> leaq: the opcode, not REX or ModRM
             {"_got_other_use", "xx.... x x"},
             {"_signed_forms", "xxx.... xx....x xxx....xx xx....xxxx x"},
             {"_absolute", "xx........ x"},
             {"_difference", "x ...."},
             {"_thread_local", "x!x.... xx x"},         // movq -> leaq for a variable of the program
             {"_main", "xx x"},
         }},
        {"arm64", true,
         {
             {"_call_external", "xxxx .... xxxx xxxx"},
             {"_page_offset_hinted", "!!!! !!!! xxxx"},       // adrp + add -> adr + nop
             {"_page_offset", ".... .... xxxx"},
             {"_got_load_triple", "!!!! !!!! !!!! xxxx"},     // -> nop, nop, ldr literal: the third has no relocation
             {"_got_load_external", ".... .... xxxx"},
             {"_addend", ".... .... xxxx"},                   // ADDEND marks nothing of its own
             {"_data_in_code", "xxxx xxxx ........ .... xxxx"},
             {"_main", "xxxx xxxx"},
         }},
        {"i386", false,
         {
             {"_call_external", "x.... x"},
             {"_pic_load", "xxxxx x xx.... x"},     // SECTDIFF: the PAIR after it marks nothing
             {"_pic_local", "xxxxx x xx.... x"},    // LOCAL_SECTDIFF
             {"_absolute", "x.... x.... x"},
         }},
        {"armv7", false,
         {
             {"_thumb_call", "xx .... xx"},               // bl <-> blx: the whole pair of halfwords
             {"_thumb_move_wide", ".... .... xx"},        // imm4, i, imm3, imm8 across all four bytes
             {"_thumb_pic", ".... .... xx xx xx"},
             {"_arm_call", "xxxx .... xxxx"},
             {"_arm_move_wide", "...x ...x xxxx"},        // the condition and opcode byte stays
             {"_literal_pool", "xxxx xxxx .... ...."},    // VANILLA; SECTDIFF and its PAIR
         }},
    };
}

// The bytes the reader made variable, per byte of the section.
std::vector<bool> VariableBytes(const flair::MachObject& object, size_t section)
{
    const flair::MachSection& s = object.sections[section];
    std::vector<bool> variable(s.dataSize, false);
    for (size_t f = s.firstFixup; f < s.firstFixup + s.fixupCount; ++f) {
        const flair::MachFixup& fixup = object.fixups[f];
        for (uint32_t k = 0; k < fixup.length; ++k)
            variable[fixup.start + k] = true;
    }
    return variable;
}

// Where the atom of the symbol ends: the next symbol of its section, or the section's end.
uint64_t AtomEnd(const flair::MachObject& object, const flair::MachSymbol& symbol)
{
    const flair::MachSection& section = object.sections[symbol.section - 1];
    uint64_t end = section.address + section.dataSize;
    for (const flair::MachSymbol& other : object.symbols) {
        if (other.section == symbol.section && other.value > symbol.value && other.value < end)
            end = other.value;
    }
    return end;
}

class MachRulesTest : public ::testing::TestWithParam<MachineRules> {};

TEST_P(MachRulesTest, VariableBytesInstructionByInstruction)
{
    const MachineRules& rules = GetParam();
    const std::string objectPath = machotest::FixturePath(std::string("rules-") + rules.machine + ".o");
    std::string objectBytes;
    if (!machotest::ReadBytes(objectPath, objectBytes)) {
        MACHO_FIXTURE_MISSING(objectPath);
    }
    flair::MachObject object;
    flair::MachKind kind;
    std::string error;
    ASSERT_TRUE(flair::ParseMachO(machotest::Bytes(objectBytes), objectBytes.size(), 0, object, kind, error)) << error;
    ASSERT_EQ(kind, flair::MachKind::Object);
    EXPECT_TRUE(object.notes.empty()) << object.notes.front();

    std::string program;
    machotest::LinkMap map;
    if (rules.linked) {
        const std::string programPath = machotest::FixturePath(std::string("rules-") + rules.machine);
        ASSERT_TRUE(machotest::ReadBytes(programPath, program)) << programPath;
        ASSERT_TRUE(machotest::ReadLinkMap(programPath + ".map", map));
    }

    for (const RuleCase& c : rules.cases) {
        SCOPED_TRACE(c.function);
        auto symbol = std::find_if(object.symbols.begin(), object.symbols.end(),
                                   [&](const flair::MachSymbol& s) { return s.name == c.function && s.section != 0; });
        ASSERT_NE(symbol, object.symbols.end());
        const flair::MachSection& section = object.sections[symbol->section - 1];
        ASSERT_TRUE(section.problem.empty()) << section.problem;
        const uint64_t start = symbol->value - section.address;
        const uint64_t length = AtomEnd(object, *symbol) - symbol->value;
        const std::vector<bool> variable = VariableBytes(object, symbol->section - 1);

        std::string expected(c.bytes);
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        ASSERT_EQ(expected.size(), length) << "the table describes another length than the atom's";
        std::string got;
        for (uint64_t i = 0; i < length; ++i)
            got += variable[start + i] ? (expected[i] == '!' ? '!' : '.') : 'x';
        EXPECT_EQ(got, expected);

        if (!rules.linked)
            continue;
        // The linked program: every byte the link changed must be variable; those marked '!' changed.
        auto linked = std::find_if(map.symbols.begin(), map.symbols.end(),
                                   [&](const machotest::MapSymbol& s) { return s.name == c.function; });
        ASSERT_NE(linked, map.symbols.end());
        const long long at = machotest::FileOffsetOf(program, linked->address, length);
        ASSERT_GE(at, 0);
        const uint8_t* code = machotest::Bytes(program) + at;
        const uint8_t* original = machotest::Bytes(objectBytes) + section.dataOffset + start;
        for (uint64_t i = 0; i < length; ++i) {
            const bool changed = code[i] != original[i];
            if (changed) {
                EXPECT_TRUE(variable[start + i]) << "byte " << i << " changed by the link is fixed";
            }
            if (expected[i] == '!') {
                EXPECT_TRUE(changed) << "byte " << i << " was expected to change in the link";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, MachRulesTest, ::testing::ValuesIn(Tables()),
                         [](const ::testing::TestParamInfo<MachineRules>& info) { return std::string(info.param.machine); });

}  // namespace

}  // namespace macho_rules_test
