// Ranking signatures against a program: the matches one pass finds for several signatures are
// each signature's own, each signature applied alone names what it names when it is the only
// one, and the rank measure puts the library that is linked above its near relatives and above
// signatures that only land often or cover much.
#include "scantestsupport.h"

#include "matching/rank.h"

#include <algorithm>
#include <map>
#include <set>

namespace matching_rank_test {

namespace {

using scantest::Body;
using scantest::Bytes;
using scantest::Cat;
using scantest::Head;
using scantest::Module;

constexpr uint64_t kBase = 0x1000;

flair::Program RawI386(size_t size)
{
    flair::Program program;
    flair::RawProgram(size, kBase, flair::Machine::I386, false, program);
    return program;
}

// (address, module) of every match of signature s in records.
std::set<std::pair<uint64_t, uint32_t>> MatchesOf(const flair::ScanResult& result, uint32_t s)
{
    std::set<std::pair<uint64_t, uint32_t>> matches;
    for (const flair::MatchRecord& r : result.records)
        if (r.signature == s)
            for (uint32_t c = r.firstCandidate; c < r.firstCandidate + r.candidateCount; ++c)
                matches.insert({r.address, result.candidates[c]});
    return matches;
}

// Three signatures that share patterns (the same function under other names, one module's bytes
// in all three) and have their own: the one pass over the program must find for each signature
// the matches it finds alone, and deciding each alone must name what a scan of it alone names.
TEST(SigscanRank, OnePassFindsWhatEachSignatureFindsAlone)
{
    const Bytes A = Body(40, 60), B = Body(41, 48), C = Body(42, 36), D = Body(43, 70);
    const Bytes Prologue = Cat({Bytes{0x55, 0x89, 0xE5, 0x83, 0xEC}, Body(44, 40)});
    const Bytes Prologue2 = Cat({Bytes{0x55, 0x89, 0xE5, 0x83, 0xEC}, Body(45, 40)});
    std::vector<flair::ScanSignature> sigs;
    sigs.push_back(scantest::Signature({Module(A, {{0, "a"}}), Module(B, {{0, "b"}}), Module(Prologue, {{0, "p"}})},
                                       "first"));
    sigs.push_back(scantest::Signature({Module(A, {{0, "a_other"}}), Module(C, {{0, "c"}}),
                                        Module(Prologue2, {{0, "p2"}}), Module(Head(D, 40), {{0, "d_head"}})},
                                       "second"));
    sigs.push_back(scantest::Signature({Module(A, {{0, "a"}}), Module(D, {{0, "d"}}, {}, {{3, 4}})}, "third"));
    const Bytes code = Cat({A, Body(50, 7), B, C, Prologue, D, Prologue2, A, Body(51, 3), D});
    const flair::Program program = RawI386(code.size());

    flair::ScanResult together;
    flair::ScanProgram(code.data(), program, sigs, together);
    std::vector<flair::ScanResult> alone;
    flair::ScanEachAlone(code.data(), program, sigs, alone);
    ASSERT_EQ(alone.size(), sigs.size());
    size_t matched = 0;
    for (uint32_t s = 0; s < sigs.size(); ++s) {
        SCOPED_TRACE(sigs[s].file.libraryName);
        std::vector<flair::ScanSignature> one;
        flair::SigFile copy = sigs[s].file;
        one.emplace_back();
        flair::PrepareSignature(std::move(copy), sigs[s].path, one.back());
        flair::ScanResult single;
        flair::ScanProgram(code.data(), program, one, single);
        EXPECT_EQ(MatchesOf(together, s), MatchesOf(single, 0));
        EXPECT_FALSE(MatchesOf(single, 0).empty());
        EXPECT_EQ(scantest::Lines(alone[s]), scantest::Lines(single));
        EXPECT_EQ(alone[s].modulesMatched, single.modulesMatched);
        matched += single.modulesMatched;
    }
    EXPECT_EQ(together.modulesMatched, matched);
    // Applied in order, the first signature's "a" wins at both copies of A; the second names only
    // what the first leaves.
    EXPECT_EQ(scantest::Lines(together)[0], scantest::Hex(kBase) + " a");
}

// A function of n bytes whose module confirms its 32-byte pattern and a CRC block of 255 bytes.
Bytes Function(unsigned seed)
{
    return Body(seed, 300);
}

struct Shelf {
    std::vector<flair::ScanSignature> signatures;
    Bytes code;
};

// A program linked with "linked" (five functions of it), and signatures beside it:
// - "relative": another version of it: two of the functions unchanged, two changed;
// - "sharer": another library that holds one of the linked functions under the same name;
// - "often": a short module that lands at forty places (a getter);
// - "wide": modules of long functions whose only fixed bytes are a few at the start, landing
//   many times and covering more of the program than the linked library;
// - "absent": a library none of whose functions is there.
Shelf MakeShelf()
{
    Shelf shelf;
    const Bytes L1 = Function(60), L2 = Function(61), L3 = Function(62), L4 = Function(63);
    const Bytes Thunk = Cat({Bytes{0x8B, 0x44, 0x24, 0x04, 0x8B, 0x40, 0x08, 0xC3}, Bytes(9, 0x90)});
    const Bytes Wide = Cat({Bytes{0x53, 0x56, 0x57, 0x8B, 0x7C, 0x24, 0x10, 0x8B, 0x74, 0x24, 0x14, 0x31, 0xDB, 0x90},
                            Body(64, 386)});
    auto wideAt = [&](unsigned seed) {
        return Cat({Head(Wide, 14), Body(seed, 386)});
    };
    shelf.code = Cat({L1, L2});
    for (unsigned i = 0; i < 40; ++i)
        shelf.code = Cat({shelf.code, Thunk, Body(200 + i, 5)});
    shelf.code = Cat({shelf.code, L3});
    for (unsigned i = 0; i < 12; ++i)
        shelf.code = Cat({shelf.code, wideAt(300 + i)});
    shelf.code = Cat({shelf.code, L4, Function(65)});

    auto changed = [](const Bytes& f) { return scantest::With(f, 100, static_cast<uint8_t>(f[100] ^ 0x5A)); };
    shelf.signatures.push_back(scantest::Signature(
        {Module(L1, {{0, "l1"}}), Module(L2, {{0, "l2"}}), Module(L3, {{0, "l3"}}), Module(L4, {{0, "l4"}}),
         Module(Function(65), {{0, "l5"}})},
        "linked"));
    shelf.signatures.push_back(scantest::Signature({Module(L1, {{0, "l1"}}), Module(changed(L2), {{0, "l2"}}),
                                                    Module(L3, {{0, "l3"}}), Module(changed(L4), {{0, "l4"}})},
                                                   "relative"));
    shelf.signatures.push_back(
        scantest::Signature({Module(L3, {{0, "l3"}}), Module(Function(66), {{0, "s1"}})}, "sharer"));
    shelf.signatures.push_back(scantest::Signature(
        {Module(Thunk, {{0, "get_field"}})}, "often"));
    shelf.signatures.push_back(scantest::Signature({Module(Wide, {{0, "wide"}}, {}, {{14, 386}})}, "wide"));
    shelf.signatures.push_back(
        scantest::Signature({Module(Function(67), {{0, "x1"}}), Module(Function(68), {{0, "x2"}})}, "absent"));
    for (size_t i = 0; i < shelf.signatures.size(); ++i)
        shelf.signatures[i].path = shelf.signatures[i].file.libraryName + ".sig";
    return shelf;
}

TEST(SigscanRank, TheLinkedLibraryComesFirstAndNearRelativesApart)
{
    const Shelf shelf = MakeShelf();
    const flair::Program program = RawI386(shelf.code.size());
    std::vector<flair::ScanResult> alone;
    flair::ScanEachAlone(shelf.code.data(), program, shelf.signatures, alone);
    const std::vector<flair::RankEntry> entries = flair::RankSignatures(shelf.signatures, alone, shelf.code.size());
    ASSERT_EQ(entries.size(), shelf.signatures.size());
    std::map<std::string, flair::RankEntry> by;
    std::vector<std::string> order;
    for (const flair::RankEntry& e : entries) {
        order.push_back(shelf.signatures[e.signature].file.libraryName);
        by[order.back()] = e;
    }

    // The two measures that fail, on this shelf: counting names puts "often" first, coverage "wide".
    EXPECT_GT(by["often"].names, by["linked"].names);
    EXPECT_GT(by["wide"].coverage, by["linked"].coverage);
    // The evidence puts the linked library first, above its relatives (what they name, it names
    // too) and above those that only land often or cover much; of two signatures without names
    // of their own, the one whose names confirm more bytes goes first.
    EXPECT_EQ(order.front(), "linked");
    EXPECT_LT(std::find(order.begin(), order.end(), "relative"), std::find(order.begin(), order.end(), "sharer"));
    EXPECT_EQ(order.back(), "absent");

    struct Row {
        const char* library;
        size_t modules, names, unique;
        flair::RankVerdict verdict;
    };
    const Row rows[] = {
        {"linked", 5, 5, 3, flair::RankVerdict::Partly},   // l2, l4, l5 are its own; l1 and l3 shared
        {"relative", 2, 2, 0, flair::RankVerdict::Partly},
        {"sharer", 1, 1, 0, flair::RankVerdict::Partly},
        {"often", 1, 40, 40, flair::RankVerdict::No},
        {"wide", 1, 12, 12, flair::RankVerdict::No},
        {"absent", 0, 0, 0, flair::RankVerdict::No},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.library);
        const flair::RankEntry& e = by[row.library];
        EXPECT_EQ(e.modules, row.modules);
        EXPECT_EQ(e.names, row.names);
        EXPECT_EQ(e.uniqueNames, row.unique);
        EXPECT_EQ(e.verdict, row.verdict);
    }
    // l2, l4 and l5 give 3 * (32 fixed + 255 CRC block - 16); all it names counts in shared.
    EXPECT_EQ(by["linked"].evidence, 3u * (32 + 255 - flair::kEvidenceFloor));
    EXPECT_EQ(by["linked"].sharedEvidence, 5u * (32 + 255 - flair::kEvidenceFloor));
    EXPECT_EQ(by["relative"].evidence, 0u);
    EXPECT_EQ(by["often"].evidence, 17u - flair::kEvidenceFloor);   // 17 fixed bytes, landing 40 times
    EXPECT_NEAR(by["linked"].coverage, 100.0 * 5 * 300 / shelf.code.size(), 0.01);
}

// With the relative gone, what the linked library names is its own: enough for "fits".
TEST(SigscanRank, ALibraryThatAloneNamesSeveralFunctionsFits)
{
    Shelf shelf = MakeShelf();
    shelf.signatures.erase(shelf.signatures.begin() + 1);
    const flair::Program program = RawI386(shelf.code.size());
    std::vector<flair::ScanResult> alone;
    flair::ScanEachAlone(shelf.code.data(), program, shelf.signatures, alone);
    const std::vector<flair::RankEntry> entries = flair::RankSignatures(shelf.signatures, alone, shelf.code.size());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(shelf.signatures[entries[0].signature].file.libraryName, "linked");
    EXPECT_EQ(entries[0].uniqueNames, 4u);   // l3 the sharer gives too
    EXPECT_EQ(entries[0].verdict, flair::RankVerdict::Fits);
    EXPECT_EQ(flair::RankVerdictText(entries[0].verdict), std::string("fits"));
}

}  // namespace

}  // namespace matching_rank_test
