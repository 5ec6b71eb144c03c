// Our signature tool against the real one: each real .pat (with its .exc where there is one)
// must give the real .sig byte for byte, and the real .exc groups on a first run.
#include "exc.h"
#include "sig.h"
#include "sigbuild.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// One fixture: the pattern files, whose modules are concatenated in listed order; an optional
// exclusions file; and the signature file that our build must reproduce.
struct RealPair {
    std::vector<std::string> patterns;   // relative to the fixture folder, in input order
    std::string exclusions;              // "" when the real run had none
    std::string signature;
};

// The tests below pick entries by index: kPairs[7] is the three-file pair with exclusions, and
// kPairs[8] and kPairs[9] are the pairs whose exclusions files are compared as text. Reordering or
// inserting entries must keep those positions.
const std::vector<RealPair> kPairs = {
    {{"pairs/libboost_exception-vc140-mt-x64-1_70.pat"}, "", "pairs/libboost_exception-vc140-mt-x64-1_70.sig"},
    {{"pairs/libboost_exception-vc140-mt-x32-1_70.pat"}, "", "pairs/libboost_exception-vc140-mt-x32-1_70.sig"},
    {{"pairs/libboost_atomic-vc140-mt-x64-1_70.pat"}, "", "pairs/libboost_atomic-vc140-mt-x64-1_70.sig"},
    {{"pairs/d3dxof61.pat"}, "", "pairs/d3dxof61.sig"},
    {{"pairs/fastfile5.pat"}, "", "pairs/fastfile5.sig"},
    {{"pairs/dinput8.pat"}, "", "pairs/dinput8.sig"},
    {{"pairs/__EH_prolog3.pat"}, "", "pairs/__EH_prolog3.sig"},
    {{"lua50/lua50_0.pat", "lua50/lua50_1.pat", "lua50/lua50_2.pat"}, "lua50/lua50.exc", "lua50/lua50.sig"},
    {{"gba-libc/libc.pat"}, "gba-libc/libc.exc", "gba-libc/libc.sig"},
    {{"libcmt-x86/libcmt_15_msvc_x86.pat"}, "libcmt-x86/libcmt_15_msvc_x86.exc", "libcmt-x86/libcmt_15_msvc_x86.sig"},
};

// Appends each file's modules after those of the files before it, so the modules reach
// BuildSignature in input order, which the build's tie-breaking can depend on. A parse error is a
// non-fatal expectation, and the loop goes on to the next file.
std::vector<flair::PatModule> ReadPatterns(const std::string& dir, const RealPair& pair)
{
    std::vector<flair::PatModule> all;
    for (const std::string& name : pair.patterns) {
        std::vector<flair::PatModule> modules;
        std::string error;
        EXPECT_TRUE(flair::ParsePatText(sigtest::ReadFile(dir + "/" + name), name, modules, error)) << error;
        all.insert(all.end(), modules.begin(), modules.end());
    }
    return all;
}

// Pairs with an empty exclusions path get an empty list and so build with no exclusions at all.
std::vector<flair::ExcEntry> ReadExclusions(const std::string& dir, const RealPair& pair)
{
    std::vector<flair::ExcEntry> entries;
    if (pair.exclusions.empty())
        return entries;
    std::string error;
    EXPECT_TRUE(flair::ParseExcText(sigtest::ReadFile(dir + "/" + pair.exclusions), pair.exclusions, entries, error))
        << error;
    return entries;
}

// Parse errors are reported but not fatal, so a caller still gets a SigFile back and later checks
// report the mismatch.
flair::SigFile ReadSignature(const std::string& path)
{
    flair::SigFile sig;
    std::string error;
    EXPECT_TRUE(flair::ParseSig(sigtest::ReadFile(path), path, sig, error)) << error;
    return sig;
}

// Our signature for the pair, with the header settings the real file was made with.
std::string OurSignature(const std::string& dir, const RealPair& pair, uint8_t version, flair::SigFile* built = nullptr)
{
    // The real file is read only for its header fields. Its leaves are never copied, so the leaves
    // that get formatted come only from our build.
    flair::SigFile real = ReadSignature(dir + "/" + pair.signature);
    flair::BuildResult result;
    // Exclusions go in with the patterns, as in the real run that produced the file. Any collision
    // left over means that run's result cannot be matched.
    flair::BuildSignature(ReadPatterns(dir, pair), ReadExclusions(dir, pair), version, result);
    EXPECT_TRUE(result.collisions.empty()) << pair.signature;
    flair::SigFile sig;
    sig.version = version;
    sig.processor = real.processor;
    sig.fileFormats = real.fileFormats;
    sig.osTypes = real.osTypes;
    sig.appTypes = real.appTypes;
    sig.libraryName = real.libraryName;
    sig.leaves = result.leaves;
    std::string data, error;
    EXPECT_TRUE(flair::FormatSig(sig, data, error)) << error;
    // When asked, hands back the exact SigFile that was formatted, so callers can compare
    // structure as well as bytes.
    if (built)
        *built = sig;
    return data;
}

TEST(RealFiles, OurSignatureEqualsTheRealOneByteForByte)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    for (const RealPair& pair : kPairs) {
        std::string real = sigtest::ReadFile(dir + "/" + pair.signature);
        ASSERT_GT(real.size(), 6u) << pair.signature;
        // Byte 6 of the real file is read as the version it was written with, so each pair is
        // rebuilt in its own version's ordering rules. The size check above guards that index.
        std::string ours = OurSignature(dir, pair, static_cast<uint8_t>(real[6]));
        // Length of the common prefix, reported as the first differing offset. If ours is a strict
        // prefix of the real file, it equals ours.size().
        size_t same = 0;
        while (same < ours.size() && same < real.size() && ours[same] == real[same])
            ++same;
        EXPECT_TRUE(ours == real) << pair.signature << ": first difference at offset " << same << " of " << real.size();
    }
}

// A leaf's modules as a sorted list of their dumps: content without module order.
std::multiset<std::string> LeafContent(const flair::SigLeaf& leaf)
{
    // A multiset keeps two equal modules as two entries, so a lost or duplicated module still
    // shows as a difference while module order is ignored.
    std::multiset<std::string> content;
    for (const flair::SigModule& m : leaf.modules) {
        // Every field that the signature stores per module goes into the key: CRC length, CRC,
        // length, then names with offset and flags, tail bytes and references, each in its stored
        // order.
        std::string key = std::to_string(m.crcLength) + " " + std::to_string(m.crc) + " " + std::to_string(m.length);
        for (const flair::SigName& n : m.names)
            key += " :" + std::to_string(n.offset) + "/" + std::to_string(n.flags) + " " + n.name;
        for (const flair::SigTailByte& t : m.tail)
            key += " (" + std::to_string(t.offset) + ":" + std::to_string(t.value) + ")";
        for (const flair::SigRef& r : m.refs)
            key += " ^" + std::to_string(r.offset) + " " + r.name;
        content.insert(key);
    }
    return content;
}

TEST(RealFiles, VersionTenBuildOfEveryPairHasTheRealContent)
{
    // What the tool writes is always version 10; for the pairs made by a version 9 tool only
    // the order of CRC groups and of equal modules may differ.
    SIGTEST_REQUIRE_FIXTURES(dir);
    // Each pair is built as version 10 even when the real file is older. Leaf count, pattern and
    // variable mask must then match index by index, and only the modules inside a leaf are
    // compared without order.
    for (const RealPair& pair : kPairs) {
        flair::SigFile real = ReadSignature(dir + "/" + pair.signature);
        flair::SigFile ours;
        std::string data = OurSignature(dir, pair, 10, &ours);
        ASSERT_EQ(ours.leaves.size(), real.leaves.size()) << pair.signature;
        for (size_t i = 0; i < real.leaves.size(); ++i) {
            EXPECT_EQ(ours.leaves[i].pattern, real.leaves[i].pattern) << pair.signature << " leaf " << i;
            EXPECT_EQ(ours.leaves[i].variable, real.leaves[i].variable) << pair.signature << " leaf " << i;
            EXPECT_EQ(LeafContent(ours.leaves[i]), LeafContent(real.leaves[i])) << pair.signature << " leaf " << i;
        }
    }
}

TEST(RealFiles, FirstRunListsTheRealCollisionGroups)
{
    // The real exclusions files of these two were cut but not otherwise edited, and were made
    // by a version 9 tool (its small-group order).
    SIGTEST_REQUIRE_FIXTURES(dir);
    // Built with no exclusions and in version 9, so that the collision groups come out as the
    // first run listed them, in that version's group order.
    for (size_t p : {size_t{8}, size_t{9}}) {
        const RealPair& pair = kPairs[p];
        flair::BuildResult result;
        flair::BuildSignature(ReadPatterns(dir, pair), {}, 9, result);
        std::string ours;
        for (const std::vector<flair::ExcEntry>& group : result.collisions)
            ours += flair::FormatExcGroup(group);
        std::string real = sigtest::ReadFile(dir + "/" + pair.exclusions);
        // Drops every carriage return and any newlines before the first text, so line-ending style
        // and blank lines left at the top of the cut file do not count.
        auto normal = [](std::string text) {
            std::string out;
            for (char c : text)
                if (c != '\r')
                    out += c;
            return out.substr(out.find_first_not_of('\n'));
        };
        // Without this check, two empty texts would pass the comparison below.
        EXPECT_FALSE(result.collisions.empty()) << pair.exclusions;
        EXPECT_EQ(normal(ours), normal(real)) << pair.exclusions;
    }
}

TEST(RealFiles, SignatureReadsBackEveryModuleNameFlagTailByteAndReference)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    // This is the pair with three pattern files and an exclusions file, so the round trip covers
    // merged input and placeholders.
    const RealPair& lua = kPairs[7];
    flair::SigFile built;
    std::string data = OurSignature(dir, lua, 10, &built);
    flair::SigFile read;
    std::string error;
    // Formatting then parsing must give back the same leaves. Modules are compared whole and in
    // order here, including every name flag, tail byte and reference.
    ASSERT_TRUE(flair::ParseSig(data, "lua50.sig", read, error)) << error;
    ASSERT_EQ(read.leaves.size(), built.leaves.size());
    for (size_t i = 0; i < read.leaves.size(); ++i) {
        EXPECT_EQ(read.leaves[i].pattern, built.leaves[i].pattern) << "leaf " << i;
        EXPECT_EQ(read.leaves[i].variable, built.leaves[i].variable) << "leaf " << i;
        EXPECT_EQ(read.leaves[i].modules, built.leaves[i].modules) << "leaf " << i;
    }

    // Every name of every input module is in the signature, but those the exclusions file drops.
    std::set<std::string> inSignature;
    for (const flair::SigLeaf& leaf : read.leaves)
        for (const flair::SigModule& m : leaf.modules)
            for (const flair::SigName& n : m.names)
                inSignature.insert(n.name);
    // An entry with no mark drops its module. An entry with a mark ('+' or '-', as build_test
    // shows) keeps it, so its names must still appear.
    std::set<std::string> dropped;
    for (const flair::ExcEntry& e : ReadExclusions(dir, lua))
        if (!e.mark)
            dropped.insert(e.name);
    for (const flair::PatModule& m : ReadPatterns(dir, lua)) {
        // A module is matched against the dropped set by its first listed name only. Its other
        // names are checked only when that first name survives.
        if (dropped.count(m.names.front().name))
            continue;
        for (const flair::PatName& n : m.names)
            EXPECT_TRUE(inSignature.count(n.name)) << n.name;
    }
}

}  // namespace
