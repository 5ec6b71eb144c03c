// The matching rules, one small signature and program per rule: what is checked at a leaf (tail
// bytes, CRC, the module's length against the section), which names are applied (local ones,
// not "?"), how references decide between modules, what happens when nothing decides, coverage,
// alignment, and several signatures in a row.
#include "scantestsupport.h"

#include <functional>
#include <set>

namespace matching_rules_test {

namespace {

using scantest::Body;
using scantest::Bytes;
using scantest::Cat;
using scantest::Head;
using scantest::Module;
using scantest::With;

constexpr uint64_t kBase = 0x1000;

// Code shared by the cases.
const Bytes F = Body(1, 48);                                   // a plain 48-byte function
const Bytes S = Body(3, 12);                                   // a function shorter than the pattern
const Bytes R = Body(6, 32);                                   // one of three identical functions
const Bytes T = Body(5, 40);                                   // a function others call
const Bytes Filler = Body(9, 16);
// A function that starts with a call: E8 and a 4-byte displacement that the link fills in.
const Bytes Caller = Cat({Bytes{0xE8, 0, 0, 0, 0}, Body(4, 43)});
// The caller at 0x1000 calling 0x1040, then filler up to there.
const Bytes CallerCalling1040 = Cat({Bytes{0xE8, 0x3B, 0, 0, 0}, Body(4, 43), Body(10, 16)});
// Code of an excluded collision group, which the signature holds as a "?" placeholder; modules
// that start 16 and 40 bytes into it and run on into T; and a named module of its first 40 bytes.
const Bytes X = Body(8, 48);
const Bytes InsideX = Cat({Bytes(X.begin() + 16, X.end()), Head(T, 16)});
const Bytes PastX40 = Cat({Bytes(X.begin() + 40, X.end()), T});
// A module that starts 16 bytes into CallerCalling1040 and ends with it.
const Bytes InsideCaller = Bytes(CallerCalling1040.begin() + 16, CallerCalling1040.end());

struct RuleCase {
    const char* name;
    std::function<std::vector<flair::PatModule>()> modules;
    Bytes program;                                       // loaded at kBase
    std::vector<std::pair<uint64_t, std::string>> symbols;   // the program's own names
    std::vector<std::string> expected;                   // "ADDRESS NAME"
    size_t ambiguous = 0;
    flair::Machine machine = flair::Machine::I386;
    std::vector<std::pair<uint64_t, uint64_t>> image = {};   // the program's image; empty: not known
    size_t unchecked = 0;                                // references of lone modules no name confirms
    bool asGiven = false;                                // the signature without sigmake's builder
};

// A thunk: jmp rel32, its field relocated. At 0x1000 it jumps to 0x1040.
const Bytes Thunk = {0xE9, 0, 0, 0, 0};
const Bytes ThunkTo1040 = Cat({Bytes{0xE9, 0x3B, 0, 0, 0}, Body(12, 64)});

const std::vector<RuleCase>& Cases()
{
    static const std::vector<RuleCase> cases = {
        {"a matching module names its address",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         Cat({Filler, F, Filler}), {}, {"1010 f"}},
        {"names at offsets, local ones too",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}, {0x10, "f_inner", true}})}; },
         F, {}, {"1000 f", "1010 f_inner"}},
        {"a variable byte matches anything",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}}, {}, {{2, 4}})}; },
         With(With(F, 2, 0x00), 5, 0xFF), {}, {"1000 f"}},
        {"a tail byte tells two modules apart",
         [] {
             return std::vector<flair::PatModule>{Module(With(F, 44, 0x11), {{0, "f_one"}}, {}, {{40, 4}}),
                                                  Module(With(F, 44, 0x22), {{0, "f_two"}}, {}, {{40, 4}})};
         },
         With(F, 44, 0x22), {}, {"1000 f_two"}},
        {"a tail byte that fits neither module names nothing",
         [] {
             return std::vector<flair::PatModule>{Module(With(F, 44, 0x11), {{0, "f_one"}}, {}, {{40, 4}}),
                                                  Module(With(F, 44, 0x22), {{0, "f_two"}}, {}, {{40, 4}})};
         },
         With(F, 44, 0x33), {}, {}},
        {"a byte of the CRC block differs",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         With(F, 35, static_cast<uint8_t>(F[35] ^ 1)), {}, {}},
        {"a module longer than what is left of the section",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         Head(F, 44), {}, {}},
        {"a module that ends with the section",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         Cat({Filler, F}), {}, {"1010 f"}},
        {"a short module is not padded: it matches at the section's end",
         [] { return std::vector<flair::PatModule>{Module(S, {{0, "s"}})}; },
         Cat({Filler, S}), {}, {"1010 s"}},
        {"a short module: the bytes after it do not matter",
         [] { return std::vector<flair::PatModule>{Module(S, {{0, "s"}})}; },
         Cat({S, F}), {}, {"1000 s"}},
        {"a module named ? names nothing",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "?"}}), Module(T, {{0, "t"}})}; },
         Cat({F, T}), {}, {"1030 t"}},
        {"a reference decides between two modules, by the program's own name",
         [] {
             return std::vector<flair::PatModule>{Module(Caller, {{0, "call_a"}}, {{1, "target_a"}}, {{1, 4}}),
                                                  Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}})};
         },
         CallerCalling1040, {{0x1040, "target_b"}}, {"1000 call_b"}, 0, flair::Machine::I386, {}, 0, true},
        {"a reference decides by any of the names the program gives one address",
         [] {
             return std::vector<flair::PatModule>{Module(Caller, {{0, "call_a"}}, {{1, "target_a"}}, {{1, 4}}),
                                                  Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}})};
         },
         CallerCalling1040, {{0x1040, "alias_one"}, {0x1040, "target_b"}, {0x1040, "alias_two"}}, {"1000 call_b"}, 0,
         flair::Machine::I386, {}, 0, true},
        {"a reference decides by a name applied further on",
         [] {
             return std::vector<flair::PatModule>{Module(Caller, {{0, "call_a"}}, {{1, "target_a"}}, {{1, 4}}),
                                                  Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}}),
                                                  Module(T, {{0, "target_a"}})};
         },
         Cat({CallerCalling1040, T}), {}, {"1000 call_a", "1040 target_a"}},
        {"references that confirm nothing: neither module is applied",
         [] {
             return std::vector<flair::PatModule>{Module(Caller, {{0, "call_a"}}, {{1, "target_a"}}, {{1, 4}}),
                                                  Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}})};
         },
         CallerCalling1040, {{0x1040, "something_else"}}, {}, 1},
        {"two modules with different names match: none is applied",
         [] {
             return std::vector<flair::PatModule>{Module(F, {{0, "f"}}), Module(F, {{0, "f_loose"}}, {}, {{5, 1}})};
         },
         F, {}, {}, 1},
        {"two modules with the same names match: applied once",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}}), Module(F, {{0, "f"}}, {}, {{5, 1}})}; },
         F, {}, {"1000 f"}},
        {"a placeholder covers its bytes: a module that starts inside it is not applied",
         [] {
             return std::vector<flair::PatModule>{Module(X, {{0, "?"}}), Module(InsideX, {{0, "inside_x"}}),
                                                  Module(T, {{0, "t"}})};
         },
         Cat({X, T}), {}, {"1030 t"}, 0, flair::Machine::I386, {}, 0, true},
        {"a placeholder beside a named module that nothing tells apart: no name, and the bytes both "
         "cover (the shorter's) are covered",
         [] {
             return std::vector<flair::PatModule>{Module(X, {{0, "?"}}), Module(Head(X, 40), {{0, "x_head"}}),
                                                  Module(InsideX, {{0, "inside_x"}}),
                                                  Module(PastX40, {{0, "past_x_head"}})};
         },
         Cat({X, T}), {}, {"1028 past_x_head"}, 1, flair::Machine::I386, {}, 0, true},
        {"a named module beside a placeholder wins by its confirmed reference",
         [] {
             return std::vector<flair::PatModule>{Module(Caller, {{0, "?"}}, {}, {{1, 4}}),
                                                  Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}}),
                                                  Module(InsideCaller, {{0, "inside_caller"}})};
         },
         CallerCalling1040, {{0x1040, "target_b"}}, {"1000 call_b"}},
        {"a placeholder that wins by its confirmed reference names nothing and covers its bytes",
         [] {
             return std::vector<flair::PatModule>{Module(Caller, {{0, "?"}}, {{1, "target_a"}}, {{1, 4}}),
                                                  Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}}),
                                                  Module(InsideCaller, {{0, "inside_caller"}})};
         },
         CallerCalling1040, {{0x1040, "target_a"}}, {}, 0, flair::Machine::I386, {}, 0, true},
        {"an applied module covers its bytes: its second function is not named after its first",
         [] { return std::vector<flair::PatModule>{Module(Cat({R, R, R}), {{0, "r0"}, {0x20, "r1"}, {0x40, "r2"}})}; },
         Cat({R, R, R, R, Filler}), {}, {"1000 r0", "1020 r1", "1040 r2"}},
        {"a lone module is applied though its reference cannot be checked",
         [] { return std::vector<flair::PatModule>{Module(Thunk, {{0, "thunk"}}, {{1, "target"}}, {{1, 4}})}; },
         ThunkTo1040, {}, {"1000 thunk"}, 0, flair::Machine::I386, {{0x1000, 0x2000}}, 1},
        {"a lone module is applied when its reference is confirmed",
         [] { return std::vector<flair::PatModule>{Module(Thunk, {{0, "thunk"}}, {{1, "target"}}, {{1, 4}})}; },
         ThunkTo1040, {{0x1040, "target"}}, {"1000 thunk"}, 0, flair::Machine::I386, {{0x1000, 0x2000}}, 0},
        {"a lone module whose reference points at a place named otherwise is not applied",
         [] { return std::vector<flair::PatModule>{Module(Thunk, {{0, "thunk"}}, {{1, "target"}}, {{1, 4}})}; },
         ThunkTo1040, {{0x1040, "something_else"}}, {}, 0, flair::Machine::I386, {{0x1000, 0x2000}}},
        {"a lone module whose reference points outside the program is not applied",
         [] { return std::vector<flair::PatModule>{Module(Thunk, {{0, "thunk"}}, {{1, "target"}}, {{1, 4}})}; },
         ThunkTo1040, {}, {}, 0, flair::Machine::I386, {{0x1000, 0x1040}}},
        {"thunks told apart by where they jump: decided again once the name there is known, though "
         "the same thunks were settled at a place where they jump at nothing the signature names",
         [] {
             return std::vector<flair::PatModule>{Module(Thunk, {{0, "thunk_f"}}, {{1, "f"}}, {{1, 4}}),
                                                  Module(Thunk, {{0, "thunk_g"}}, {{1, "g"}}, {{1, 4}}),
                                                  Module(F, {{0, "f"}})};
         },
         Cat({Bytes{0xE9, 0x2B, 0, 0, 0}, Bytes(11, 0x90), Bytes{0xE9, 0x2B, 0, 0, 0}, Bytes(43, 0x90), F}), {},
         {"1010 thunk_f", "1040 f"}, 1, flair::Machine::I386, {{0x1000, 0x2000}}},
        {"ARM: code starts only at 2-byte boundaries",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         Cat({Bytes{0}, F, Bytes{0}}), {}, {}, 0, flair::Machine::Arm},
        {"ARM: a 2-byte boundary is tried",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         Cat({Bytes{0, 0}, F}), {}, {"1002 f"}, 0, flair::Machine::Arm},
        {"AArch64: a 2-byte boundary is not tried",
         [] { return std::vector<flair::PatModule>{Module(F, {{0, "f"}})}; },
         Cat({Bytes{0, 0}, F}), {}, {}, 0, flair::Machine::Arm64},
    };
    return cases;
}

TEST(SigscanRules, EachRuleOnASmallProgram)
{
    for (const RuleCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<flair::ScanSignature> sigs;
        sigs.push_back(c.asGiven ? scantest::SignatureAsGiven(c.modules()) : scantest::Signature(c.modules()));
        flair::Program program;
        flair::RawProgram(c.program.size(), kBase, c.machine, false, program);
        program.image = c.image;
        for (const auto& s : c.symbols) {
            flair::ProgramSymbol symbol;
            symbol.address = s.first;
            symbol.name = s.second;
            program.symbols.push_back(symbol);
        }
        flair::ScanResult result;
        flair::ScanProgram(c.program.data(), program, sigs, result);
        EXPECT_EQ(scantest::Lines(result), c.expected);
        EXPECT_EQ(result.ambiguousAddresses, c.ambiguous);
        EXPECT_EQ(result.uncheckedReferences, c.unchecked);
    }
}

// The first signature names what it matches; the second names only the rest, and takes nothing
// that starts inside what the first applied or covers with a placeholder.
TEST(SigscanRules, SeveralSignaturesApplyInTheOrderGiven)
{
    const Bytes G = Body(2, 40);
    std::vector<flair::ScanSignature> sigs;
    sigs.push_back(scantest::Signature({Module(F, {{0, "f_first"}})}, "first"));
    sigs.push_back(scantest::Signature({Module(F, {{0, "f_second"}}), Module(G, {{0, "g"}}),
                                        Module(Cat({Bytes(F.begin() + 8, F.end()), Head(G, 8)}), {{0, "inside_f"}})},
                                       "second"));
    Bytes code = Cat({F, G});
    flair::Program program;
    flair::RawProgram(code.size(), kBase, flair::Machine::I386, false, program);
    flair::ScanResult result;
    flair::ScanProgram(code.data(), program, sigs, result);
    EXPECT_EQ(scantest::Lines(result), (std::vector<std::string>{"1000 f_first", "1030 g"}));
    ASSERT_EQ(result.names.size(), 2u);
    EXPECT_EQ(result.names[0].from.signature, 0u);
    EXPECT_EQ(result.names[1].from.signature, 1u);

    // In the other order the second signature's names win.
    std::swap(sigs[0], sigs[1]);
    flair::ScanProgram(code.data(), program, sigs, result);
    EXPECT_EQ(scantest::Lines(result), (std::vector<std::string>{"1000 f_second", "1030 g"}));

    // A placeholder of the first covers its bytes for the second too.
    sigs.clear();
    sigs.push_back(scantest::SignatureAsGiven({Module(F, {{0, "?"}})}));
    sigs.push_back(scantest::Signature({Module(G, {{0, "g"}}),
                                        Module(Cat({Bytes(F.begin() + 8, F.end()), Head(G, 8)}), {{0, "inside_f"}})},
                                       "second"));
    flair::ScanProgram(code.data(), program, sigs, result);
    EXPECT_EQ(scantest::Lines(result), (std::vector<std::string>{"1030 g"}));
}

// Sections whose order in the file is not their order in memory (a damaged file may even make
// them overlap): the matches are decided in address order, and each reads its references from
// the bytes of its own section.
TEST(SigscanRules, SectionsOutOfAddressOrderReadTheirOwnBytes)
{
    std::vector<flair::ScanSignature> sigs;
    sigs.push_back(scantest::SignatureAsGiven(
        {Module(Caller, {{0, "call_a"}}, {{1, "target_a"}}, {{1, 4}}),
         Module(Caller, {{0, "call_b"}}, {{1, "target_b"}}, {{1, 4}})}));
    // The same code twice: at 0x3000 (first in the file) it calls 0x3040, at 0x1000 it calls 0x1040.
    const Bytes code = Cat({CallerCalling1040, CallerCalling1040});
    flair::Program program;
    flair::RawProgram(code.size(), 0x3000, flair::Machine::I386, false, program);
    program.sections[0].size = CallerCalling1040.size();
    program.sections.push_back({"low", 0x1000, CallerCalling1040.size(), CallerCalling1040.size()});
    for (const auto& s : std::vector<std::pair<uint64_t, const char*>>{{0x1040, "target_b"}, {0x3040, "target_a"}}) {
        flair::ProgramSymbol symbol;
        symbol.address = s.first;
        symbol.name = s.second;
        program.symbols.push_back(symbol);
    }
    flair::ScanResult result;
    flair::ScanProgram(code.data(), program, sigs, result);
    EXPECT_EQ(scantest::Lines(result), (std::vector<std::string>{"1000 call_b", "3000 call_a"}));
    std::vector<flair::ScanResult> alone;
    flair::ScanEachAlone(code.data(), program, sigs, alone);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(scantest::Lines(alone[0]), scantest::Lines(result));

    // Sections as far apart as 64 bits go, the higher first: each match keeps its address.
    std::vector<flair::ScanSignature> plain;
    plain.push_back(scantest::Signature({Module(F, {{0, "f"}})}));
    const Bytes twice = Cat({F, F});
    flair::Program far;
    flair::RawProgram(twice.size(), 0x8000000000001000u, flair::Machine::Amd64, false, far);
    far.sections[0].size = F.size();
    far.sections.push_back({"low", 0x1000, F.size(), F.size()});
    flair::ScanProgram(twice.data(), far, plain, result);
    EXPECT_EQ(scantest::Lines(result), (std::vector<std::string>{"1000 f", "8000000000001000 f"}));
}

// The weak modules of many signatures land at the same jumps. Each signature applied alone
// decides them as if it were the only one, though where no name stands at a place a jump points
// to, what the first found there is taken up by the next.
TEST(SigscanRules, SignaturesLandingAtTheSameJumpsAreEachDecidedAsAlone)
{
    std::vector<flair::ScanSignature> sigs;
    for (const char* name : {"first", "second", "third"})
        sigs.push_back(scantest::Signature({Module(Thunk, {{0, "thunk_f"}}, {{1, "f"}}, {{1, 4}}),
                                            Module(Thunk, {{0, "thunk_g"}}, {{1, "g"}}, {{1, 4}})},
                                           name));
    // At 0x1000 a jump to 0x1040, which the program names f; at 0x1010 one to 0x1050, unnamed.
    const Bytes code = Cat({Bytes{0xE9, 0x3B, 0, 0, 0}, Bytes(11, 0x90), Bytes{0xE9, 0x3B, 0, 0, 0}, Bytes(75, 0x90)});
    flair::Program program;
    flair::RawProgram(code.size(), kBase, flair::Machine::I386, false, program);
    program.image = {{0x1000, 0x2000}};
    flair::ProgramSymbol f;
    f.address = 0x1040;
    f.name = "f";
    program.symbols.push_back(f);
    std::vector<flair::ScanResult> alone;
    flair::ScanEachAlone(code.data(), program, sigs, alone);
    ASSERT_EQ(alone.size(), sigs.size());
    for (const flair::ScanResult& result : alone) {
        EXPECT_EQ(scantest::Lines(result), (std::vector<std::string>{"1000 thunk_f"}));
        EXPECT_EQ(result.ambiguousAddresses, 1u);   // 0x1010: f and g alike unconfirmed
    }
}

// What a reference's field may point at, per machine: each encoding once.
TEST(SigscanRules, ReferenceTargetsFollowEachMachinesEncoding)
{
    struct TargetCase {
        const char* name;
        flair::Machine machine;
        bool bigEndian;
        uint64_t field;
        Bytes bytes;
        uint64_t target;
    };
    const TargetCase cases[] = {
        {"i386 call rel32", flair::Machine::I386, false, 0x1001, {0x3B, 0, 0, 0}, 0x1040},
        {"i386 absolute word", flair::Machine::I386, false, 0x1001, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"AMD64 RIP-relative with an 8-bit immediate after", flair::Machine::Amd64, false, 0x1003,
         {0x00, 0x01, 0, 0, 0x05}, 0x1108},
        {"AMD64 absolute 8 bytes", flair::Machine::Amd64, false, 0x1000,
         {0x00, 0x10, 0x00, 0x40, 0x01, 0, 0, 0}, 0x140001000},
        {"AArch64 BL", flair::Machine::Arm64, false, 0x2000, {0x10, 0x00, 0x00, 0x94}, 0x2040},
        {"AArch64 ADRP + ADD", flair::Machine::Arm64, false, 0x2000, {0x00, 0x00, 0x00, 0xB0, 0x00, 0x8C, 0x04, 0x91},
         0x3123},
        {"Thumb-2 BL", flair::Machine::Arm, false, 0x1000, {0x00, 0xF0, 0x7E, 0xF8}, 0x1100},
        {"Thumb-2 MOVW + MOVT", flair::Machine::Arm, false, 0x1000,
         {0x41, 0xF2, 0x34, 0x20, 0xC1, 0xF2, 0x34, 0x20}, 0x12341234},
        {"MIPS JAL, big-endian", flair::Machine::Mips, true, 0x400100, {0x0C, 0x10, 0x00, 0x80}, 0x400200},
        {"PowerPC bl, big-endian", flair::Machine::PowerPc, true, 0x10000100, {0x48, 0x00, 0x01, 0x01}, 0x10000200},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        flair::Program program;
        flair::RawProgram(0, 0, c.machine, c.bigEndian, program);
        std::vector<uint64_t> targets;
        flair::ReferenceTargets(program, c.field, c.bytes.data(), c.bytes.size(), targets);
        EXPECT_NE(std::find(targets.begin(), targets.end(), c.target), targets.end())
            << "expected " << scantest::Hex(c.target);
    }
}

TEST(SigscanRules, ReferencedNamesMeetImportsAndDecoratedNames)
{
    struct NameCase {
        const char* referenced;
        const char* known;
        bool imported;
        bool agrees;
    };
    const NameCase cases[] = {
        {"_helper", "_helper", false, true},
        {"__imp__GetLastError@0", "__imp_GetLastError", true, true},   // i386: the slot holds the DLL's name
        {"__imp_GetLastError", "__imp_GetLastError", true, true},       // AMD64
        {"_helper", "helper", false, false},                             // not an import: names must be equal
        {"__imp__GetLastError@0", "__imp_SetLastError", true, false},
        {"__imp__Sleep@x", "__imp_Sleep", true, false},                  // not a stdcall byte count
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.referenced) + " / " + c.known);
        EXPECT_EQ(flair::ReferenceNameAgrees(c.referenced, c.known, c.imported), c.agrees);
    }
}

}  // namespace

// The scan finds candidate starts by anchors and prefixes before it walks the tree: every
// (address, module) it reports must be what checking each module at each address finds, for
// patterns that start with variable bytes, have their only run of fixed bytes late, have runs of
// eight fixed bytes, only shorter runs or none, in sections of odd sizes and addresses, on each
// code alignment.
TEST(SigscanRules, MatchesEqualEachModuleCheckedAtEachAddress)
{
    struct Shape {
        Bytes code;
        std::vector<std::pair<size_t, size_t>> variable;
    };
    std::vector<Shape> shapes = {
        {Body(20, 40), {{0, 7}}},                                       // starts with 7 variable bytes
        {Body(21, 44), {{0, 2}, {9, 4}}},
        {Body(22, 36), {{1, 1}, {4, 1}, {7, 1}, {10, 1}, {13, 1}, {16, 1}, {19, 1}, {22, 1}}},   // run from 23
        {Body(23, 34), {{2, 1}, {5, 1}, {8, 1}, {11, 1}, {14, 1}, {17, 1}, {20, 1}, {23, 1}, {26, 1}, {29, 1}}},
        {Body(24, 33), {{0, 1}, {3, 1}, {6, 1}, {9, 1}, {12, 1}, {15, 1}, {18, 1}, {21, 1}, {24, 1}, {27, 1}, {30, 1}}},
        {Bytes{0xE9, 0, 0, 0, 0}, {{1, 4}}},                             // no fixed byte but the first
        {Body(25, 3), {}},
        {Body(26, 60), {}},
        {Cat({Bytes{0xF3, 0x0F, 0x1E, 0xFA}, Body(27, 40)}), {{6, 4}}},   // a shared prologue
        {Cat({Bytes{0xF3, 0x0F, 0x1E, 0xFA}, Body(28, 40)}), {}},
        {Cat({Bytes{0xF3, 0x0F, 0x1E, 0xFA}, Body(29, 28)}), {{4, 20}}},
        {Body(30, 40), {{0, 10}, {15, 25}}},                            // one run of five fixed bytes
        {Body(31, 36), {{0, 24}}},                                      // the only run of eight from 24
        {Body(32, 32), {{0, 3}, {7, 2}, {13, 3}, {20, 1}, {27, 5}}},    // runs of four to six bytes
        {Bytes{0xE8, 0, 0, 0, 0, 0x33, 0xC0, 0xC3}, {{1, 4}}},          // more that start alike and part
        {Bytes{0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90}, {{1, 4}}},          // within the first eight bytes
        {Bytes{0xE8, 0, 0, 0, 0, 0x85, 0xC0, 0x74}, {{1, 4}}},          // than the scan tells apart
        {Bytes{0xE8, 0, 0, 0, 0, 0x59, 0xC3}, {{1, 4}}},
        {Bytes{0xE8, 0, 0, 0, 0, 0xEB, 0}, {{1, 4}, {6, 1}}},
        {Bytes{0xE8, 0x10, 0, 0, 0, 0x5D}, {{2, 3}}},
        {Body(33, 29), {{0, 2}, {5, 1}, {9, 1}, {13, 1}, {17, 1}, {21, 1}, {25, 1}}},   // no run of four, and
                                                                        // any first two bytes
        {Cat({Bytes{0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83}, Body(36, 24)}),   // two whose only run of
         {{8, 1}, {10, 1}, {12, 1}, {14, 1}, {16, 1}, {18, 1}, {20, 1}, {22, 1}, {24, 1}, {26, 1}, {28, 1}, {30, 1}}},
        {Cat({Bytes{0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83}, Body(37, 24)}),   // eight is one anchor, and
         {{8, 1}, {10, 1}, {12, 1}, {14, 1}, {16, 1}, {18, 1}, {20, 1}, {22, 1}, {24, 1}, {26, 1}, {28, 1}, {30, 1}}},
                                                                        // which part after it
        {Cat({Body(38, 8), Bytes{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56}, Body(39, 16)}),   // and before it
         {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {16, 1}, {18, 1}, {20, 1}, {22, 1}, {24, 1}, {26, 1}, {28, 1}, {30, 1}}},
        {Cat({Body(40, 8), Bytes{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56}, Body(41, 16)}),
         {{1, 1}, {3, 1}, {5, 1}, {7, 1}, {16, 1}, {18, 1}, {20, 1}, {22, 1}, {24, 1}, {26, 1}, {28, 1}, {30, 1}}},
        {Cat({Bytes{0x8B, 0x45, 0x08, 0x8B, 0x4D, 0x0C, 0x89, 0x01, 0x41}, Body(42, 23)}),   // and two whose
         {{9, 1}, {11, 1}, {13, 1}, {15, 1}, {17, 1}, {19, 1}, {21, 1}, {23, 1}, {25, 1}, {27, 1}, {29, 1}, {31, 1}}},
        {Cat({Bytes{0x8B, 0x45, 0x08, 0x8B, 0x4D, 0x0C, 0x89, 0x01, 0x43}, Body(43, 23)}),   // bytes after it
         {{9, 1}, {11, 1}, {13, 1}, {15, 1}, {17, 1}, {19, 1}, {21, 1}, {23, 1}, {25, 1}, {27, 1}, {29, 1}, {31, 1}}},
                                                                        // differ in some bits only
        {Bytes{0x33, 0xC0, 0xC3}, {}},                                  // three bytes, found by the first two
    };
    std::vector<flair::PatModule> modules;
    for (size_t i = 0; i < shapes.size(); ++i)
        modules.push_back(Module(shapes[i].code, {{0, "m" + std::to_string(i)}}, {}, shapes[i].variable));
    std::vector<flair::ScanSignature> sigs;
    sigs.push_back(scantest::Signature(modules));

    // Whole modules with other variable bytes, modules cut short or with a byte changed, and
    // filler, one after another.
    uint32_t state = 12345;
    auto next = [&state](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    Bytes code;
    while (code.size() < 6000) {
        const Shape& shape = shapes[next(static_cast<uint32_t>(shapes.size()))];
        Bytes piece = shape.code;
        for (const auto& range : shape.variable)
            for (size_t i = range.first; i < range.first + range.second; ++i)
                piece[i] = static_cast<uint8_t>(next(256));
        switch (next(4)) {
        case 0: piece.resize(next(static_cast<uint32_t>(piece.size()))); break;
        case 1: piece[next(static_cast<uint32_t>(piece.size()))] ^= 0x40; break;
        case 2: piece = Body(100 + next(1000), next(70)); break;
        default: break;
        }
        code.insert(code.end(), piece.begin(), piece.end());
    }
    // Matches at a section's end: the last one three bytes before it.
    code.insert(code.end(), shapes[7].code.begin(), shapes[7].code.end());
    code.insert(code.end(), shapes.back().code.begin(), shapes.back().code.end());

    for (flair::Machine machine : {flair::Machine::I386, flair::Machine::Arm, flair::Machine::Arm64}) {
        SCOPED_TRACE(static_cast<int>(machine));
        flair::Program program;
        flair::RawProgram(code.size(), kBase, machine, false, program);
        // Sections of odd sizes and addresses, the last one ending where the code does.
        program.sections.clear();
        const size_t cuts[] = {0, 1, 3, 130, 1999, 2000, 4097, code.size()};
        for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i) {
            flair::ProgramSection section;
            section.address = kBase + cuts[i] + 0x10000 * i + i % 3;
            section.offset = cuts[i];
            section.size = cuts[i + 1] - cuts[i];
            program.sections.push_back(section);
        }
        flair::ScanResult result;
        flair::ScanProgram(code.data(), program, sigs, result);
        std::set<std::pair<uint64_t, uint32_t>> scanned, checked;
        for (const flair::MatchRecord& r : result.records)
            for (uint32_t c = r.firstCandidate; c < r.firstCandidate + r.candidateCount; ++c)
                scanned.insert({r.address, result.candidates[c]});
        const unsigned step = flair::CodeAlignment(machine);
        for (const flair::ProgramSection& s : program.sections)
            for (size_t at = 0; at < s.size; ++at)
                if ((s.address + at) % step == 0)
                    for (uint32_t m = 0; m < sigs[0].modules.size(); ++m)
                        if (flair::CheckModuleAt(sigs[0], m, code.data() + s.offset + at, s.size - at) ==
                            flair::ModuleCheck::Match)
                            checked.insert({s.address + at, m});
        EXPECT_GT(checked.size(), 10u);
        EXPECT_EQ(scanned, checked);
    }
}

}  // namespace matching_rules_test
