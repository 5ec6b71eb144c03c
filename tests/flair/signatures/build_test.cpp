// How modules become the leaves of a signature: names, tail bytes, references, duplicates,
// collisions and exclusions, on small synthetic pattern lines.
#include "signatures/sigbuild.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace build_test {

namespace {

using sigtest::Modules;

// 32 fixed bytes; modules using it share one leaf.
const std::string P = "5589E583EC0890909090909090909090909090909090909090909090909090C3";

// Defaults to version 10 with no exclusions. The result comes back by value, so every case starts
// from a fresh BuildResult.
flair::BuildResult Build(const std::vector<std::string>& lines, const std::vector<flair::ExcEntry>& exclusions = {},
                         uint8_t version = 10)
{
    flair::BuildResult result;
    flair::BuildSignature(Modules(lines), exclusions, version, result);
    return result;
}

// All modules of all leaves, in file order.
std::vector<flair::SigModule> AllModules(const flair::BuildResult& r)
{
    // Concatenated leaf by leaf and then module by module. The order tests below rely on this
    // being the order the signature lists them.
    std::vector<flair::SigModule> all;
    for (const flair::SigLeaf& leaf : r.leaves)
        all.insert(all.end(), leaf.modules.begin(), leaf.modules.end());
    return all;
}

std::vector<std::string> FirstNames(const flair::BuildResult& r)
{
    // A placeholder shows up as "?", its only name.
    std::vector<std::string> names;
    for (const flair::SigModule& m : AllModules(r))
        names.push_back(m.names.front().name);
    return names;
}

const flair::SigModule* Find(const std::vector<flair::SigModule>& modules, const std::string& firstName)
{
    // Returns the first module whose first name matches, or nullptr. The pointer is into the
    // caller's vector and stays valid only while that vector does.
    for (const flair::SigModule& m : modules)
        if (m.names.front().name == firstName)
            return &m;
    return nullptr;
}

// Expected tail bytes from (offset, value) pairs, kept in the order given, which is the order the
// build is expected to store them.
std::vector<flair::SigTailByte> Tail(std::initializer_list<std::pair<uint32_t, uint8_t>> bytes)
{
    std::vector<flair::SigTailByte> tail;
    for (auto b : bytes)
        tail.push_back({b.first, b.second});
    return tail;
}

flair::ExcEntry Exclusion(const std::string& name, char mark, const std::string& line)
{
    // The entry takes CRC length, CRC, pattern and variable mask from the parsed line, so it
    // matches only a module with those same bytes. The name is given separately and may
    // deliberately differ. The group is left at its default.
    flair::PatModule m = Modules({line}).at(0);
    flair::ExcEntry e;
    e.mark = mark;
    e.name = name;
    e.crcLength = m.crcLength;
    e.crc = m.crc;
    e.pattern = m.pattern;
    e.variable = m.variable;
    return e;
}

TEST(PrepareNames, OneNamePerOffsetPublicFirstThenInOrder)
{
    // The bool in each PatName is true for a local name. In the output, local names get kNameLocal
    // and public ones get 0.
    struct Case {
        const char* what;
        std::vector<flair::PatName> in;
        std::vector<flair::SigName> out;
    };
    // Trace of the last case: offsets 0x10, 0 and 0x8 come out as 0, 0x8, 0x10. The local _a keeps
    // its kNameLocal flag because it is alone at offset 0.
    const std::vector<Case> cases = {
        {"public beats a local listed first", {{0, true, "$LN7"}, {0, false, "_f"}}, {{0, 0, "_f"}}},
        {"first of two publics", {{0, false, "_a"}, {0, false, "_b"}}, {{0, 0, "_a"}}},
        {"first of two locals", {{4, true, "$x"}, {4, true, "$y"}}, {{4, flair::kNameLocal, "$x"}}},
        {"sorted by offset", {{0x10, false, "_b"}, {0, true, "_a"}, {0x8, false, "_c"}},
         {{0, flair::kNameLocal, "_a"}, {0x8, 0, "_c"}, {0x10, 0, "_b"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flair::PrepareNames(c.in), c.out) << c.what;
}

TEST(BuildSignature, TailSplitPositionDependsOnTheVersion)
{
    // Byte 0 after the CRC block parts _one from the others, byte 5 parts all three. The
    // version 10 tool takes the position that parts the most modules, the version 9 tool the
    // first one and splits again where that is not enough.
    const std::vector<std::string> lines = {P + " 00 0000 0028 :0000 _one 0102030405A10708",
                                            P + " 00 0000 0028 :0000 _two 0902030405A20708",
                                            P + " 00 0000 0028 :0000 _three 0902030405A30708"};
    // Trace: byte 0 reads 01, 09, 09 and byte 5 reads A1, A2, A3. Version 10 keeps only byte 5 for
    // each module. Version 9 first uses byte 0, which parts _one from the pair, and then byte 5
    // only inside that pair.
    struct Case {
        uint8_t version;
        std::vector<std::vector<flair::SigTailByte>> tails;   // of _one, _two, _three
    };
    const std::vector<Case> cases = {
        {10, {Tail({{5, 0xA1}}), Tail({{5, 0xA2}}), Tail({{5, 0xA3}})}},
        {9, {Tail({{0, 0x01}}), Tail({{0, 0x09}, {5, 0xA2}}), Tail({{0, 0x09}, {5, 0xA3}})}},
    };
    for (const Case& c : cases) {
        auto r = Build(lines, {}, c.version);
        ASSERT_TRUE(r.collisions.empty()) << int(c.version);
        auto all = AllModules(r);
        ASSERT_EQ(all.size(), 3u) << int(c.version);
        EXPECT_EQ(Find(all, "_one")->tail, c.tails[0]) << int(c.version);
        EXPECT_EQ(Find(all, "_two")->tail, c.tails[1]) << int(c.version);
        EXPECT_EQ(Find(all, "_three")->tail, c.tails[2]) << int(c.version);
        for (const auto& m : all)
            EXPECT_TRUE(m.refs.empty()) << int(c.version);
    }
}

TEST(BuildSignature, TailBytesSplitAgainWhereOnePositionIsNotEnough)
{
    // Trace: byte 0 is 0C, 14, 4B, 4B. That parts _code and _lines but leaves _code2 and _lines2
    // together. Byte 1, 0C against 14, then parts those two, so each of them carries two tail
    // bytes.
    auto r = Build({P + " 02 1234 0028 :0000 _code 0C0102030405",
                    P + " 02 1234 0028 :0000 _lines 140102030405",
                    P + " 02 1234 0028 :0000 _code2 4B0C02030405",
                    P + " 02 1234 0028 :0000 _lines2 4B1402030405"});
    ASSERT_TRUE(r.collisions.empty());
    auto all = AllModules(r);
    EXPECT_EQ(Find(all, "_code")->tail, Tail({{0, 0x0C}}));
    EXPECT_EQ(Find(all, "_lines")->tail, Tail({{0, 0x14}}));
    EXPECT_EQ(Find(all, "_code2")->tail, Tail({{0, 0x4B}, {1, 0x0C}}));
    EXPECT_EQ(Find(all, "_lines2")->tail, Tail({{0, 0x4B}, {1, 0x14}}));
}

TEST(BuildSignature, VariableOrMissingBytesCannotSeparate)
{
    // Byte 0 differs but one module has it relocated; byte 3 lies past the shorter module.
    // Byte 2 is the only usable one.
    auto r = Build({P + " 00 0000 0024 :0000 _a ..01AA02",
                    P + " 00 0000 0024 :0000 _b 3301BB02",
                    P + " 00 0000 0023 :0000 _c 4401CC"});
    ASSERT_TRUE(r.collisions.empty());
    auto all = AllModules(r);
    EXPECT_EQ(Find(all, "_a")->tail, Tail({{2, 0xAA}}));
    EXPECT_EQ(Find(all, "_b")->tail, Tail({{2, 0xBB}}));
    EXPECT_EQ(Find(all, "_c")->tail, Tail({{2, 0xCC}}));
}

TEST(BuildSignature, ReferencedNamesTellApartWhatBytesCannot)
{
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, flair::SigRef>> expected;   // first name -> chosen reference
    };
    // In the first case _shared at 4 is common to both, so 8 is the lowest offset that tells them
    // apart, and _late at 0x0C is not needed. In every case exactly one reference is chosen and no
    // tail byte is stored.
    const std::vector<Case> cases = {
        {"lowest offset that the other module lacks",
         {P + " 00 0000 0020 :0000 _a ^0004 _shared ^0008 _x ^000C _late ",
          P + " 00 0000 0020 :0000 _b ^0004 _shared ^0008 _y "},
         {{"_a", {8, "_x"}}, {"_b", {8, "_y"}}}},
        {"same name at another offset is a different reference",
         {P + " 00 0000 0020 :0000 _a ^0004 _f ", P + " 00 0000 0020 :0000 _b ^0008 _f "},
         {{"_a", {4, "_f"}}, {"_b", {8, "_f"}}}},
        {"negative offsets are never used",
         {P + " 00 0000 0020 :0000 _a ^-0004 _p ^0010 _x ", P + " 00 0000 0020 :0000 _b ^-0004 _q ^0010 _y "},
         {{"_a", {0x10, "_x"}}, {"_b", {0x10, "_y"}}}},
    };
    for (const Case& c : cases) {
        auto r = Build(c.lines);
        EXPECT_TRUE(r.collisions.empty()) << c.what;
        auto all = AllModules(r);
        for (const auto& e : c.expected) {
            const flair::SigModule* m = Find(all, e.first);
            ASSERT_NE(m, nullptr) << c.what << ": " << e.first;
            ASSERT_EQ(m->refs.size(), 1u) << c.what << ": " << e.first;
            EXPECT_EQ(m->refs[0], e.second) << c.what << ": " << e.first;
            EXPECT_TRUE(m->tail.empty()) << c.what;
        }
    }
}

TEST(BuildSignature, ModulesNothingTellsApartCollide)
{
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> group;   // names listed for the exclusions file
    };
    // The group's order is the build's listing order. Names sort by name (_a before _b whatever
    // the input order), and a longer module's tail sorts before a shorter one's, so _long comes
    // before _short.
    const std::vector<Case> cases = {
        {"no references", {P + " 00 0000 0020 :0000 _b ", P + " 00 0000 0020 :0000 _a "}, {"_a", "_b"}},
        {"tails differ only where one is relocated (a relocated byte sorts last)",
         {P + " 00 0000 0021 :0000 _a ..", P + " 00 0000 0021 :0000 _b 90"}, {"_b", "_a"}},
        {"different lengths, no usable tail byte",
         {P + " 00 0000 0020 :0000 _short ", P + " 00 0000 0022 :0000 _long 9090"}, {"_long", "_short"}},
        {"the name at the lowest offset stands for the module, local or not",
         {P + " 00 0000 0020 :0000@ _static :0004 _pub ", P + " 00 0000 0020 :0000 _other "}, {"_other", "_static"}},
        {"the lowest offset, wherever the line lists it",
         {P + " 00 0000 0020 :0018@ _catch$8 :0000@ _dtor$1 :0000@ _dtor$2 ", P + " 00 0000 0020 :0000 _other "},
         {"_dtor$1", "_other"}},
        {"pairs that a tail byte parts collide as one group of their CRC group",
         {P + " 00 0000 0021 :0000 _a 01", P + " 00 0000 0021 :0000 _b 01", P + " 00 0000 0021 :0000 _c 02",
          P + " 00 0000 0021 :0000 _d 02"},
         {"_a", "_b", "_c", "_d"}},
        {"references shared in pairs tell no one apart",
         {P + " 00 0000 0020 :0000 _len_a ^0001 _msg1 ", P + " 00 0000 0020 :0000 _len_w ^0001 _msg1 ",
          P + " 00 0000 0020 :0000 _ran_a ^0001 _msg2 ", P + " 00 0000 0020 :0000 _ran_w ^0001 _msg2 "},
         {"_len_a", "_len_w", "_ran_a", "_ran_w"}},
    };
    for (const Case& c : cases) {
        auto r = Build(c.lines);
        // Colliding modules never reach a leaf. With nothing else in these inputs, the build has
        // no leaves, only one group to exclude.
        ASSERT_EQ(r.collisions.size(), 1u) << c.what;
        std::vector<std::string> names;
        for (const flair::ExcEntry& e : r.collisions[0]) {
            names.push_back(e.name);
            EXPECT_EQ(e.mark, 0) << c.what;
            // Each listed entry carries the colliding modules' shared pattern and no mark, ready
            // to be written out for the user to edit.
            EXPECT_EQ(e.pattern, Modules({c.lines[0]}).at(0).pattern) << c.what;
        }
        EXPECT_EQ(names, c.group) << c.what;
        EXPECT_TRUE(r.leaves.empty()) << c.what;
    }
}

TEST(BuildSignature, ModulesWithAReferenceOfTheirOwnLeaveTheRestToCollide)
{
    // _setboolfield has a reference no other module has; _settabss has none of its own. The
    // version 10 tool lets _settabss collide on its own (alone it would take _setboolfield's
    // code too); the version 9 tool lists both.
    const std::vector<std::string> lines = {P + " 00 0000 0020 :0000 _setboolfield ^0003 _push ^000E _pushbool ",
                                            P + " 00 0000 0020 :0000 _settabss ^0003 _push "};
    struct Case {
        uint8_t version;
        std::vector<std::string> group;
    };
    // The names are sorted before comparing, so this checks only who is listed, not the listing
    // order.
    for (const Case& c : {Case{10, {"_settabss"}}, Case{9, {"_setboolfield", "_settabss"}}}) {
        auto r = Build(lines, {}, c.version);
        ASSERT_EQ(r.collisions.size(), 1u) << int(c.version);
        std::vector<std::string> names;
        for (const flair::ExcEntry& e : r.collisions[0])
            names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.group) << int(c.version);
    }
}

TEST(BuildSignature, UnnamedModulesGiveWayToANamedOne)
{
    // Two "?" modules plus one named module with the same bytes give no collision: only the named
    // one is kept.
    auto r = Build({P + " 00 0000 0020 :0000 ? ", P + " 00 0000 0020 :0000 _IsEqualGUID ", P + " 00 0000 0020 :0000 ? "});
    EXPECT_TRUE(r.collisions.empty());
    EXPECT_EQ(FirstNames(r), std::vector<std::string>{"_IsEqualGUID"});
}

TEST(BuildSignature, SameFunctionTwiceBecomesOneModuleWithAllNames)
{
    // The same object in two libraries: equal first name and bytes, and a label only one
    // listing has.
    auto r = Build({P + " 00 0000 0020 :0000@ _follow :001E@ $LN1 :0018@ $LN2 ",
                    "0000000000000000000000000000000000000000000000000000000000000000 00 0000 0020 :0000 _other ",
                    P + " 00 0000 0020 :0000@ _follow "});
    EXPECT_TRUE(r.collisions.empty());
    EXPECT_EQ(r.stats.duplicatesMerged, 1u);
    auto all = AllModules(r);
    ASSERT_EQ(all.size(), 2u);
    const flair::SigModule* m = Find(all, "_follow");
    ASSERT_NE(m, nullptr);
    // The merged names are the union of both listings, sorted by offset: $LN2 at 0x18 comes before
    // $LN1 at 0x1E. The @ marks turn into kNameLocal.
    EXPECT_EQ(m->names, (std::vector<flair::SigName>{
                            {0, flair::kNameLocal, "_follow"}, {0x18, flair::kNameLocal, "$LN2"}, {0x1E, flair::kNameLocal, "$LN1"}}));
}

TEST(BuildSignature, SameNameThatBytesTellApartKeepsBoth)
{
    // The first tail byte differs, so both modules keep the same name, and the tail is all that
    // tells them apart in the leaf.
    auto r = Build({P + " 00 0000 0021 :0000 _setfenv 01", P + " 00 0000 0021 :0000 _setfenv 02"});
    EXPECT_TRUE(r.collisions.empty());
    auto all = AllModules(r);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tail, Tail({{0, 0x01}}));
    EXPECT_EQ(all[1].tail, Tail({{0, 0x02}}));
}

TEST(BuildSignature, SameNameNothingTellsApartKeepsTheLaterInTailOrder)
{
    // The longer module's tail sorts first (past its end a tail counts as variable), so the
    // shorter one is the later and stands for both, as in the real dinput8 signature.
    auto r = Build({P + " 00 0000 0024 :0000 ? 00000000", P + " 00 0000 0022 :0000 ? 0000"});
    EXPECT_TRUE(r.collisions.empty());
    auto all = AllModules(r);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].length, 0x22u);
}

// A pattern from its first bytes, the rest variable.
std::string Pattern(const std::string& start)
{
    // Pads to 64 hex digits, the full pattern area, so only the bytes in start are fixed.
    return start + std::string(64 - start.size(), '.');
}

TEST(BuildSignature, LoneModuleWithFewFixedBytesCarriesItsFirstReference)
{
    // The import thunk has 2 fixed bytes and no CRC block.
    const std::string thunk = "FF25............................................................";
    struct Case {
        const char* what;
        std::string line;
        std::vector<flair::SigRef> refs;
    };
    // Fixed bytes are counted over the pattern, the CRC block and the tail. A count below 8 makes
    // a lone module carry its first non-negative reference. For example, the last case has 5 in
    // the pattern plus 1 in the tail, which is 6, while the tail case has 6 plus 2, which is 8.
    const std::vector<Case> cases = {
        {"import thunk: 2 fixed bytes", thunk + " 00 0000 0006 :0000 _Create@4 ^0002 Create ^0008 _later ",
         {{2, "Create"}}},
        {"a negative first reference is passed over", thunk + " 00 0000 0006 :0000 _f ^-0002 _before ^0002 _g ",
         {{2, "_g"}}},
        {"no reference to give", thunk + " 00 0000 0006 :0000 _f ", {}},
        {"7 fixed bytes are few", Pattern("FF25........90909090C3") + " 00 0000 000B :0000 _f ^0002 _g ", {{2, "_g"}}},
        {"8 fixed bytes need none", Pattern("FF25........9090909090C3") + " 00 0000 000C :0000 _f ^0002 _g ", {}},
        {"the CRC block counts", Pattern("FF25........90909090") + " 02 1234 0022 :0000 _f ^0002 _g ", {}},
        {"fixed tail bytes count", Pattern(P.substr(0, 12)) + " 00 0000 0024 :0000 _f ^0002 _g ....9090", {}},
        {"variable tail bytes do not",
         Pattern("FF25........909090") + " 00 0000 0024 :0000 _f ^0002 _g ..90....", {{2, "_g"}}},
    };
    // Each case builds a single module. Nothing else in the input can tell it apart, so any
    // reference here comes only from the few-fixed-bytes rule.
    for (const Case& c : cases) {
        auto r = Build({c.line});
        auto all = AllModules(r);
        ASSERT_EQ(all.size(), 1u) << c.what;
        EXPECT_EQ(all[0].refs, c.refs) << c.what;
    }
}

TEST(BuildSignature, CrcGroupOrderDependsOnTheVersion)
{
    // Two CRC groups with CRC length 0x10 (CRCs 0200 and 0100) and one with 0x11, all in the leaf
    // of P.
    const std::vector<std::string> lines = {
        P + " 10 0200 0030 :0000 _a ",
        P + " 10 0100 0030 :0000 _b ",
        P + " 11 0300 0031 :0000 _c ",
    };
    // Here version 10 puts the CRC length 0x11 group first and version 9 puts it last. Both put
    // CRC 0100 before 0200.
    EXPECT_EQ(FirstNames(Build(lines, {}, 10)), (std::vector<std::string>{"_c", "_b", "_a"}));
    EXPECT_EQ(FirstNames(Build(lines, {}, 9)), (std::vector<std::string>{"_b", "_a", "_c"}));
}

TEST(BuildSignature, EqualTailsKeepNameOrderInVersion10AndRotateInVersion9)
{
    const std::vector<std::string> lines = {
        P + " 00 0000 0020 :0000 _a ^0004 _x ",
        P + " 00 0000 0020 :0000 _b ^0004 _y ",
        P + " 00 0000 0020 :0000 _c ^0004 _z ",
    };
    // Version 10 is fed the lines in the order _c, _a, _b and still gives name order. Version 9 is
    // fed them in name order and rotates them.
    EXPECT_EQ(FirstNames(Build({lines[2], lines[0], lines[1]}, {}, 10)), (std::vector<std::string>{"_a", "_b", "_c"}));
    EXPECT_EQ(FirstNames(Build(lines, {}, 9)), (std::vector<std::string>{"_b", "_c", "_a"}));
}

TEST(BuildSignature, Version9SortsTheWholeLeafAtOnce)
{
    // The version 9 tool sorts a leaf's modules together (CRC, then tail) with its small-array
    // selection sort, so equal modules of one CRC group may keep their order while those of
    // another rotate; repeats are merged first. Orders worked out by hand from input order.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    // The expected orders are fixed values, checked against version 9's sort. Changing that sort's
    // algorithm changes these orders even though every key stays the same.
    const std::vector<Case> cases = {
        {"three CRC groups in one leaf",
         {P + " 04 275A 0024 :0000 _bigx ^0018 _1 ", P + " 04 02B4 0024 :0000 _ln2 ^0018 _2 ",
          P + " 04 4BDE 0024 :0000 _bigx2 ", P + " 04 02B4 0024 :0000 _q1 ^0018 _3 ",
          P + " 04 275A 0024 :0000 _ybar ^0018 _4 "},
         {"_ln2", "_q1", "_ybar", "_bigx", "_bigx2"}},
        {"a repeat is merged before the sort",
         {P + " 00 0000 0021 :0000 _n ^0010 _1 8D", P + " 00 0000 0021 :0000 _c ^0010 _2 8D",
          P + " 00 0000 0021 :0000 _t ^0010 _3 8D", P + " 00 0000 0021 :0000 _e 8B",
          P + " 00 0000 0021 :0000 _x ^0010 _4 8D", P + " 00 0000 0021 :0000 _e 8B"},
         {"_e", "_t", "_c", "_x", "_n"}},
    };
    for (const Case& c : cases) {
        auto r = Build(c.lines, {}, 9);
        EXPECT_TRUE(r.collisions.empty()) << c.what;
        EXPECT_EQ(FirstNames(r), c.expected) << c.what;
    }
}

// An exclusions entry for line, in group group of the file, by the name at its lowest offset.
flair::ExcEntry Excluded(const std::string& line, size_t group = 0, char mark = 0)
{
    // Named by ModuleName, the name at the lowest offset, which is the same name the build lists
    // the module under in a collision group.
    flair::PatModule m = Modules({line}).at(0);
    flair::ExcEntry e = Exclusion(flair::ModuleName(m), mark, line);
    e.group = group;
    return e;
}

TEST(BuildSignature, ExclusionsSettleCollisions)
{
    const std::string a = P + " 00 0000 0020 :0000 _putc ";
    const std::string b = P + " 00 0000 0020 :0000 _fputc ";
    const std::string localFirst = P + " 00 0000 0020 :0001@ _static :0004 _pub :0004@ $LN2 ";
    // Its pattern starts differently from P, so it sits in a separate leaf, and each case has the
    // two leaves the test below asserts.
    const std::string other = "C3.............................................................. 00 0000 0001 :0000 _ret ";
    const std::string cfree = P + " 00 0000 0020 :0000 _cleanup ^0003 _cfree ";
    const std::string destroy = P + " 00 0000 0020 :0000 _destroy ^0003 _CloseHandle ";
    const std::string free = P + " 00 0000 0020 :0000 _free ^0003 _cfree ";
    // A placeholder's name is "?" at offset 0, flagged only kNameCollision.
    const flair::SigName placeholder{0, flair::kNameCollision, "?"};
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<flair::ExcEntry> exclusions;
        std::vector<flair::SigModule> expected;   // the modules of the leaf of P (length 0x20), names and refs
    };
    // Only names, references and length are compared, so tails and CRC are left at their defaults.
    auto module = [](std::vector<flair::SigName> names, std::vector<flair::SigRef> refs = {}) {
        flair::SigModule m;
        m.length = 0x20;
        m.names = std::move(names);
        m.refs = std::move(refs);
        return m;
    };
    const std::vector<Case> cases = {
        {"'+' keeps that module; the others' placeholder cannot be told from it and goes", {a, b, other},
         {Excluded(a, 0, '+'), Excluded(b)}, {module({{0, 0, "_putc"}})}},
        {"'-' is taken like '+'", {a, b, other}, {Excluded(a), Excluded(b, 0, '-')}, {module({{0, 0, "_fputc"}})}},
        {"no mark: one '?' flagged as collision", {a, b, other}, {Excluded(a), Excluded(b)}, {module({placeholder})}},
        {"the module read first lends the placeholder a '?' at each of its names' offsets, local ones 0x0A",
         {localFirst, b, other}, {Excluded(b), Excluded(localFirst)},
         {module({{1, flair::kNameCollision | flair::kNameLocal, "?"}, {4, flair::kNameCollision, "?"}})}},
        {"read the other way round, the public module lends it", {b, localFirst, other},
         {Excluded(b), Excluded(localFirst)}, {module({placeholder})}},
        {"a placeholder with a reference of its own stays beside the marked module", {cfree, destroy, free, other},
         {Excluded(cfree), Excluded(destroy, 0, '+'), Excluded(free)},
         {module({{0, 0, "_destroy"}}, {{3, "_CloseHandle"}}), module({placeholder}, {{3, "_cfree"}})}},
        {"two groups of the file, two placeholders told apart by references",
         {cfree, destroy, free, P + " 00 0000 0020 :0000 _close ^0003 _CloseHandle ", other},
         {Excluded(cfree, 0), Excluded(free, 0), Excluded(destroy, 1),
          Excluded(P + " 00 0000 0020 :0000 _close ^0003 _CloseHandle ", 1)},
         {module({placeholder}, {{3, "_cfree"}}), module({placeholder}, {{3, "_CloseHandle"}})}},
        {"only one of the pair listed: the other stays", {a, b, other}, {Excluded(b)}, {module({{0, 0, "_putc"}})}},
        {"a module excluded alone keeps its place as a placeholder", {a, other}, {Excluded(a)}, {module({placeholder})}},
    };
    for (const Case& c : cases) {
        auto r = Build(c.lines, c.exclusions);
        EXPECT_TRUE(r.collisions.empty()) << c.what;
        ASSERT_EQ(r.leaves.size(), 2u) << c.what;
        // Picks the leaf whose first pattern byte is P's first byte, not the one holding `other`.
        const flair::SigLeaf& leaf = r.leaves[0].pattern[0] == 0x55 ? r.leaves[0] : r.leaves[1];
        // Compared in the order of their references, none first: the order in the leaf is not the point.
        auto byReference = [](const flair::SigModule& x, const flair::SigModule& y) {
            // A module with no references sorts as the empty string and therefore comes first.
            return (x.refs.empty() ? "" : x.refs[0].name) < (y.refs.empty() ? "" : y.refs[0].name);
        };
        std::vector<flair::SigModule> got = leaf.modules;
        std::sort(got.begin(), got.end(), byReference);
        std::vector<flair::SigModule> expected = c.expected;
        std::sort(expected.begin(), expected.end(), byReference);
        ASSERT_EQ(got.size(), expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].names, expected[i].names) << c.what;
            EXPECT_EQ(got[i].refs, expected[i].refs) << c.what;
            EXPECT_EQ(got[i].length, 0x20u) << c.what;
        }
    }
}

TEST(BuildSignature, Version9LetsAPlaceholderGoOnlyInTheFirstCrcGroupOfItsLeaf)
{
    // One group of the exclusions file, '+' on _keep; all lines of one function's bytes, CRC
    // 8000. Another module of the leaf, never excluded, has CRC 0001 (its group comes first in
    // a version 9 leaf) or FFFF (it comes last).
    const std::string keep = P + " 02 8000 0022 :0000 _keep ^0003 _own ";
    // The kept and excluded lines share pattern, CRC length, CRC and length, so only names and
    // references differ between them.
    const std::string keepShared = P + " 02 8000 0022 :0000 _keep ^0003 _vtable ";
    const std::string keepBare = P + " 02 8000 0022 :0000 _keep ";
    const std::string other = P + " 02 8000 0022 :0000 _other ";
    const std::string otherShared = P + " 02 8000 0022 :0000 _other ^0003 _vtable ";
    const std::string otherOwn = P + " 02 8000 0022 :0000 _other ^0003 _gm ";
    const std::string before = P + " 02 0001 0022 :0000 _neighbour ";
    const std::string after = P + " 02 FFFF 0022 :0000 _neighbour ";
    using Modules = std::vector<std::pair<std::string, std::vector<flair::SigRef>>>;   // first name, references
    struct Case {
        const char* what;
        std::vector<std::string> lines;   // the kept line, then the excluded one
        Modules first, later, v10;        // version 9 with the group first or later in its leaf; version 10
    };
    const std::vector<Case> cases = {
        {"the kept module has a reference the placeholder lacks: the placeholder goes, and so does the reference; "
         "in a later group the placeholder stays, bare",
         {keep, other}, {{"_keep", {}}}, {{"_keep", {}}, {"?", {}}}, {{"_keep", {}}}},
        {"each has a reference of its own: both, with them", {keep, otherOwn},
         {{"_keep", {{3, "_own"}}}, {"?", {{3, "_gm"}}}}, {{"_keep", {{3, "_own"}}}, {"?", {{3, "_gm"}}}},
         {{"_keep", {{3, "_own"}}}, {"?", {{3, "_gm"}}}}},
        {"the placeholder shares the kept module's reference: it goes, but in a later group", {keepShared, otherShared},
         {{"_keep", {}}}, {{"_keep", {}}, {"?", {}}}, {{"_keep", {}}}},
        {"no references at all: it goes, but in a later group", {keepBare, other}, {{"_keep", {}}},
         {{"_keep", {}}, {"?", {}}}, {{"_keep", {}}}},
    };
    auto byName = [](const auto& x, const auto& y) { return x.first < y.first; };
    for (const Case& c : cases) {
        std::vector<flair::ExcEntry> exclusions = {Excluded(c.lines[0], 0, '+'), Excluded(c.lines[1])};
        // groupFirst adds a neighbour with CRC FFFF, which puts the excluded CRC group first in a
        // version 9 leaf. Otherwise the neighbour has CRC 0001, which puts that group later.
        for (bool groupFirst : {true, false}) {
            for (uint8_t version : {uint8_t{9}, uint8_t{10}}) {
                std::vector<std::string> lines = c.lines;
                lines.push_back(groupFirst ? after : before);
                auto r = Build(lines, exclusions, version);
                EXPECT_TRUE(r.collisions.empty()) << c.what;
                ASSERT_EQ(r.leaves.size(), 1u) << c.what;
                Modules got;
                // The neighbour is dropped from the comparison. Only the kept module and the
                // placeholder are checked.
                for (const flair::SigModule& m : AllModules(r))
                    if (m.names.front().name != "_neighbour")
                        got.push_back({m.names.front().name, m.refs});
                std::sort(got.begin(), got.end(), byName);
                // Version 10 has one expectation, wherever the group falls in the leaf.
                Modules expected = version >= 10 ? c.v10 : groupFirst ? c.first : c.later;
                std::sort(expected.begin(), expected.end(), byName);
                EXPECT_EQ(got, expected) << c.what << " v" << int(version) << (groupFirst ? ", first" : ", later");
            }
        }
    }
}

TEST(BuildSignature, PlaceholderSortsAsItsNameInVersion10)
{
    // Equal tails keep name order in version 10: the placeholder of _z1/_z2 sorts as "?",
    // before _b.
    const std::vector<std::string> lines = {P + " 00 0000 0020 :0000 _b ^0003 _x ", P + " 00 0000 0020 :0000 _z1 ^0003 _y ",
                                            P + " 00 0000 0020 :0000 _z2 ^0003 _y "};
    // Neither entry has a mark, so _z1 and _z2 become one placeholder, which keeps reference _y at
    // 3 and so stays apart from _b.
    auto r = Build(lines, {Excluded(lines[1]), Excluded(lines[2])}, 10);
    EXPECT_TRUE(r.collisions.empty());
    // The placeholder sorts by its name "?", and '?' comes before '_' in ASCII.
    EXPECT_EQ(FirstNames(r), (std::vector<std::string>{"?", "_b"}));
}

TEST(BuildSignature, ExclusionsThatMatchNothingChangeNothing)
{
    const std::string a = P + " 00 0000 0020 :0000 _putc ";
    const std::string b = P + " 00 0000 0020 :0000 _fputc ";
    // Three entries, each off in one thing: the CRC, one pattern byte made variable, and a name
    // that is not the module's. None of them matches, so the pair still collides.
    flair::ExcEntry wrongCrc = Exclusion("_putc", '+', a);
    wrongCrc.crc = 1;
    flair::ExcEntry wrongPattern = Exclusion("_putc", '+', a);
    wrongPattern.variable[0] = true;
    for (const flair::ExcEntry& e : {wrongCrc, wrongPattern, Exclusion("_gets", '+', a)}) {
        auto r = Build({a, b}, {e});
        EXPECT_EQ(r.collisions.size(), 1u) << e.name;
    }
}

TEST(BuildSignature, LeavesComeInTreeOrder)
{
    // The expected order puts a fixed byte before a variable one at the same position, and a
    // longer pattern before a shorter one with the same start.
    auto r = Build({"C3.............................................................. 00 0000 0001 :0000 _c3 ",
                    "C2.............................................................. 00 0000 0001 :0000 _c2 ",
                    "C3C3............................................................ 00 0000 0002 :0000 _c3c3 ",
                    "C3..C3.......................................................... 00 0000 0003 :0000 _c3_c3 ",
                    "..C3............................................................ 00 0000 0002 :0000 _any_c3 "});
    EXPECT_EQ(FirstNames(r), (std::vector<std::string>{"_c2", "_c3c3", "_c3_c3", "_c3", "_any_c3"}));
}

TEST(BuildSignature, ModulesWithoutAFixedByteAreLeftOutAndCounted)
{
    // A 4-byte relocated branch, an empty module: they would match anywhere.
    const std::string branch = "........" + std::string(56, '.') + " 00 0000 0004 :0000 _thunk_a ^0000 _a ";
    const std::string branch2 = "........" + std::string(56, '.') + " 00 0000 0004 :0000 _thunk_b ^0000 _b ";
    const std::string empty = std::string(64, '.') + " 00 0000 0000 :0000 _empty ";
    const std::string real = P + " 00 0000 0020 :0000 _real ";
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<flair::ExcEntry> exclusions;
        std::vector<std::string> names;
        size_t leftOut;
    };
    // leftOut counts dropped modules even when they would have collided or were excluded, and an
    // excluded group of them leaves no placeholder.
    const std::vector<Case> cases = {
        {"left out beside a module with fixed bytes", {branch, real, empty}, {}, {"_real"}, 2},
        {"modules that would collide are not listed: they are not there", {branch, branch2, real}, {}, {"_real"}, 2},
        {"an excluded group of them leaves no placeholder", {branch, branch2, real},
         {Excluded(branch), Excluded(branch2)}, {"_real"}, 2},
        {"nothing but them: no leaf at all", {branch, empty}, {}, {}, 2},
        {"one fixed byte is enough to stay", {"E9" + std::string(62, '.') + " 00 0000 0005 :0000 _jmp ", real}, {},
         {"_real", "_jmp"}, 0},
    };
    for (const Case& c : cases) {
        for (uint8_t version : {uint8_t{9}, uint8_t{10}}) {
            auto r = Build(c.lines, c.exclusions, version);
            EXPECT_TRUE(r.collisions.empty()) << c.what;
            EXPECT_EQ(FirstNames(r), c.names) << c.what << " v" << int(version);
            EXPECT_EQ(r.stats.modulesWithoutFixedByte, c.leftOut) << c.what;
            // modulesRead counts every input line, dropped ones included.
            EXPECT_EQ(r.stats.modulesRead, c.lines.size()) << c.what;
        }
    }
}

}  // namespace

namespace {

// The cycle Brantle runs: a first build; when it lists collisions, every group excluded as
// listed (the exclusions file cut after its header) and a second build, which must settle all.
// Returns the second build's collisions (none when the first had none), and whether there was
// a second build at all.
std::vector<std::vector<flair::ExcEntry>> CollisionsAfterCycle(const std::vector<flair::PatModule>& modules,
                                                                uint8_t version, bool& secondRun)
{
    // The first build gets no exclusions. Its collision groups are the only input for the second
    // build's exclusions.
    flair::BuildResult first;
    flair::BuildSignature(modules, {}, version, first);
    secondRun = !first.collisions.empty();
    if (!secondRun)
        return {};
    std::vector<flair::ExcEntry> exclusions;
    for (size_t g = 0; g < first.collisions.size(); ++g) {
        // Each entry is copied and given its group's index. Its mark stays 0, so every listed
        // module is excluded and replaced by its group's placeholder.
        for (flair::ExcEntry e : first.collisions[g]) {
            e.group = g;
            exclusions.push_back(e);
        }
    }
    flair::BuildResult second;
    // Same modules and version as the first build. Only the exclusions differ, so any groups left
    // over come from the exclusions alone.
    flair::BuildSignature(modules, exclusions, version, second);
    return second.collisions;
}

TEST(CollisionCycle, PlaceholderLeavesANamedModuleItsOnlyReference)
{
    // _enum is read twice: the later line stands for both in the first build and collides with
    // _other; once both are excluded, their placeholder is the line read first, which shares
    // _Create at 3 with _create. _create keeps that reference, the placeholder takes _Own.
    const std::vector<std::string> lines = {
        P + " 00 0000 0020 :0000 _enum ^0003 _Create ^0008 _Own ",
        P + " 00 0000 0020 :0000 _create ^0003 _Create ",
        P + " 00 0000 0020 :0000 _enum ^0003 _Shared ",
        P + " 00 0000 0020 :0000 _other ^0003 _Shared ",
    };
    bool secondRun = false;
    EXPECT_TRUE(CollisionsAfterCycle(Modules(lines), 10, secondRun).empty());
    EXPECT_TRUE(secondRun);

    // Builds by hand the exclusions the cycle would write, so the resulting modules can be
    // inspected.
    auto r = Build(lines, {Excluded(lines[2]), Excluded(lines[3])}, 10);
    ASSERT_TRUE(r.collisions.empty());
    std::vector<flair::SigModule> all = AllModules(r);
    ASSERT_EQ(all.size(), 2u);
    const flair::SigModule* create = Find(all, "_create");
    const flair::SigModule* placeholder = Find(all, "?");
    ASSERT_TRUE(create && placeholder);
    EXPECT_EQ(create->refs, (std::vector<flair::SigRef>{{3, "_Create"}}));
    // The placeholder keeps only the reference that _create lacks (_Own at 8). The shared _Create
    // at 3 stays with _create.
    EXPECT_EQ(placeholder->refs, (std::vector<flair::SigRef>{{8, "_Own"}}));
}

TEST(CollisionCycle, UnnamedModuleGivesWayToAPlaceholder)
{
    // The unnamed module gives way to _a and _b; version 9 lists both, as _b has no reference.
    // Once they are excluded, their placeholder stands where they stood: the unnamed module
    // gives way to it as before, rather than colliding with it.
    const std::vector<std::string> lines = {
        P + " 00 0000 0020 :0000 _a ^0003 _ref ",
        P + " 00 0000 0020 :0000 ? ",
        P + " 00 0000 0020 :0000 _b ",
    };
    for (uint8_t version : {uint8_t{9}, uint8_t{10}}) {
        bool secondRun = false;
        EXPECT_TRUE(CollisionsAfterCycle(Modules(lines), version, secondRun).empty()) << int(version);
        EXPECT_TRUE(secondRun) << int(version);
    }
    // Version 9 is used because it lists both _a and _b as colliding.
    auto r = Build(lines, {Excluded(lines[0]), Excluded(lines[2])}, 9);
    ASSERT_TRUE(r.collisions.empty());
    std::vector<flair::SigModule> all = AllModules(r);
    ASSERT_EQ(all.size(), 1u);
    // Only the placeholder is left. The unnamed module gives way to it and does not collide with
    // it.
    EXPECT_EQ(all[0].names, (std::vector<flair::SigName>{{0, flair::kNameCollision, "?"}}));
}

// Every pattern file the fuzzing seeds keep, among them each input that once broke the cycle:
// the second build settles everything, in both versions.
TEST(CollisionCycle, EndsOnEveryKeptFuzzingInput)
{
    // The seeds folder is found through this environment variable, so the test fails if it is not
    // set.
    const char* source = std::getenv("BRANTLE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::filesystem::path seeds = std::filesystem::path(source) / "tests" / "fuzz" / "seeds" / "fuzz_pat";
    // Inputs that needed a third build before; they must go through the cycle, not around it.
    const std::vector<std::string> cycled = {"collision-cycle-v10.pat", "collision-cycle-v10-b.pat",
                                             "collision-cycle-unnamed.pat"};
    size_t cycledSeen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        const std::string name = entry.path().filename().string();
        std::vector<flair::PatModule> modules;
        std::string error;
        // A seed the reader rejects is skipped and is not counted as a cycle case.
        if (!flair::ParsePatText(sigtest::ReadFile(entry.path().string()), name, modules, error))
            continue;   // seeds of the reader's error paths
        bool mustCycle = std::find(cycled.begin(), cycled.end(), name) != cycled.end();
        // Counts the named seeds that were actually found and parsed, so the check at the end
        // fails if one is missing or unreadable.
        cycledSeen += mustCycle;
        for (uint8_t version : {uint8_t{9}, uint8_t{10}}) {
            bool secondRun = false;
            auto left = CollisionsAfterCycle(modules, version, secondRun);
            if (!left.empty()) {
                ADD_FAILURE() << name << " v" << int(version) << ": " << left.size()
                              << " group(s) left after the second build, first: " << left.front().front().name;
            }
            if (mustCycle) {
                // These seeds must collide on the first build, so they exercise the second build
                // and not only the first.
                EXPECT_TRUE(secondRun) << name << " v" << int(version);
            }
        }
    }
    EXPECT_EQ(cycledSeen, cycled.size());
}

}  // namespace

}  // namespace build_test
