// Our signature tool against the kit's: each real case (the kit's .pat files, with the maker's
// .exc where there is one) must give the kit's .sig, in content and in bytes, and the real .exc
// groups on a first run. The older fixtures and the corpus folders beside the project are all run.
#include "commands/sigmake.h"
#include "flirt/exc.h"
#include "flirt/pat.h"
#include "flirt/sig.h"
#include "signatures/sigbuild.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace signatures_realfiles_test {

namespace {

struct RealPair {
    std::vector<std::string> patterns;   // relative to the fixture folder, in input order
    std::string exclusions;              // "" when the real run had none
    std::string signature;
};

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
    flair::SigFile real = ReadSignature(dir + "/" + pair.signature);
    flair::BuildResult result;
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
    if (built)
        *built = sig;
    return data;
}

// A leaf's modules as a sorted list of their dumps: content without module order.
std::multiset<std::string> LeafContent(const flair::SigLeaf& leaf)
{
    std::multiset<std::string> content;
    for (const flair::SigModule& m : leaf.modules) {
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

// One real case: the kit's pattern files (and the maker's exclusions file) and the kit's
// signature made from them. Paths are absolute.
struct RealCase {
    std::string name;
    std::vector<std::string> patterns;
    std::string exclusions;   // "" when there was none
    std::string signature;
};

// The cases whose module order inside some leaves we do not reproduce yet: the content is the
// kit's, the bytes are not. The test fails when such a case comes out byte for byte, so that
// the entry goes.
const std::map<std::string, std::string> kOrderDiffers = {
    {"flirt-corpus/boost/windows/libboost_program_options-vc80-mt-1_62_x64",
     "version 9 leaves where a module read twice sits beside an equal one: the kit puts the other first"},
};

std::vector<RealCase> OlderCases(const std::string& dir)
{
    std::vector<RealCase> cases;
    for (const RealPair& pair : kPairs) {
        RealCase c{pair.signature, {}, pair.exclusions.empty() ? "" : dir + "/" + pair.exclusions, dir + "/" + pair.signature};
        for (const std::string& name : pair.patterns)
            c.patterns.push_back(dir + "/" + name);
        cases.push_back(c);
    }
    return cases;
}

// Every signature of the corpus folders with a pattern file of the same name beside it, named by
// its corpus folder and its path there.
std::vector<RealCase> CorpusCases(const std::vector<std::string>& dirs)
{
    std::vector<RealCase> cases;
    for (const std::string& dir : dirs) {
        const std::string corpus = std::filesystem::path(dir).filename().generic_string();
        for (const std::string& file : sigtest::FilesBelow(dir, ".sig")) {
            std::filesystem::path sig = file;
            std::filesystem::path base = sig;
            base.replace_extension();
            std::filesystem::path pat = base.string() + ".pat", exc = base.string() + ".exc";
            if (!std::filesystem::exists(pat))
                continue;   // a signature for the readers only
            cases.push_back({corpus + "/" + std::filesystem::relative(base, dir).generic_string(), {pat.string()},
                             std::filesystem::exists(exc) ? exc.string() : "", sig.string()});
        }
    }
    std::sort(cases.begin(), cases.end(), [](const RealCase& a, const RealCase& b) { return a.name < b.name; });
    return cases;
}

// Runs sigmake the way the kit's file was made (its library name, application types and
// version; the exclusions file beside the output) and compares the result with the kit's file:
// the same leaves with the same modules, and the same bytes unless the case is a known order
// difference.
void ExpectTheKitsSignature(const RealCase& c)
{
    SCOPED_TRACE(c.name);
    std::string realData = sigtest::ReadFile(c.signature);
    flair::SigFile real = ReadSignature(c.signature);
    sigtest::TempDir work;
    if (!c.exclusions.empty())
        sigtest::WriteFile(work / "out.exc", sigtest::ReadFile(c.exclusions));
    std::string apps;
    flair::AppendHex(apps, real.appTypes, 4);
    std::vector<std::string> args = {"-n" + real.libraryName, "-a" + apps, "-v" + std::to_string(real.version)};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    args.push_back(work / "out.sig");
    std::string out, err;
    ASSERT_EQ(flair::RunSigmake(args, out, err), flair::kSigmakeOk) << err;
    std::string oursData = sigtest::ReadFile(work / "out.sig");
    flair::SigFile ours = ReadSignature(work / "out.sig");

    EXPECT_EQ(ours.version, real.version);
    ASSERT_EQ(ours.leaves.size(), real.leaves.size());
    for (size_t i = 0; i < real.leaves.size(); ++i) {
        EXPECT_EQ(ours.leaves[i].pattern, real.leaves[i].pattern) << "leaf " << i;
        EXPECT_EQ(ours.leaves[i].variable, real.leaves[i].variable) << "leaf " << i;
        EXPECT_EQ(LeafContent(ours.leaves[i]), LeafContent(real.leaves[i])) << "leaf " << i;
    }
    auto known = kOrderDiffers.find(c.name);
    if (known == kOrderDiffers.end()) {
        size_t same = 0;
        while (same < oursData.size() && same < realData.size() && oursData[same] == realData[same])
            ++same;
        EXPECT_TRUE(oursData == realData) << "first difference at offset " << same << " of " << realData.size();
    } else {
        EXPECT_NE(oursData, realData) << "now byte-identical: remove it from kOrderDiffers";
    }
}

TEST(RealFiles, OlderCasesGiveTheKitsSignatures)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    for (const RealCase& c : OlderCases(dir))
        ExpectTheKitsSignature(c);
}

TEST(RealFiles, CorpusCasesGiveTheKitsSignatures)
{
    SIGTEST_REQUIRE_CORPUS(dirs);
    std::vector<RealCase> cases = CorpusCases(dirs);
    ASSERT_FALSE(cases.empty());
    std::set<std::string> names;
    for (const RealCase& c : cases) {
        names.insert(c.name);
        ExpectTheKitsSignature(c);
    }
    for (const auto& known : kOrderDiffers)
        EXPECT_TRUE(names.count(known.first)) << known.first << " is listed as a known difference but is no case";
}

TEST(RealFiles, FirstRunListsTheRealCollisionGroups)
{
    // The real exclusions files of these two were cut but not otherwise edited, and were made
    // by a version 9 tool (its small-group order).
    SIGTEST_REQUIRE_FIXTURES(dir);
    for (size_t p : {size_t{8}, size_t{9}}) {
        const RealPair& pair = kPairs[p];
        flair::BuildResult result;
        flair::BuildSignature(ReadPatterns(dir, pair), {}, 9, result);
        std::string ours;
        for (const std::vector<flair::ExcEntry>& group : result.collisions)
            ours += flair::FormatExcGroup(group);
        std::string real = sigtest::ReadFile(dir + "/" + pair.exclusions);
        auto normal = [](std::string text) {
            std::string out;
            for (char c : text)
                if (c != '\r')
                    out += c;
            return out.substr(out.find_first_not_of('\n'));
        };
        EXPECT_FALSE(result.collisions.empty()) << pair.exclusions;
        EXPECT_EQ(normal(ours), normal(real)) << pair.exclusions;
    }
}

// The groups of an exclusions file in file order, each as its sorted names (marks dropped).
std::vector<std::vector<std::string>> ExcGroups(const std::string& text, const std::string& fileName)
{
    std::vector<flair::ExcEntry> entries;
    std::string error;
    EXPECT_TRUE(flair::ParseExcText(text, fileName, entries, error)) << error;
    std::vector<std::vector<std::string>> groups;
    for (const flair::ExcEntry& e : entries) {
        if (groups.size() <= e.group)
            groups.resize(e.group + 1);
        groups[e.group].push_back(e.name);
    }
    for (std::vector<std::string>& g : groups)
        std::sort(g.begin(), g.end());
    return groups;
}

TEST(RealFiles, CorpusFirstRunsListTheKitsGroups)
{
    // The maker cut each file's header and at most marked lines, so the kit's groups are still
    // there: the same names in each, the groups in the same order.
    SIGTEST_REQUIRE_CORPUS(dirs);
    for (const RealCase& c : CorpusCases(dirs)) {
        if (c.exclusions.empty())
            continue;
        SCOPED_TRACE(c.name);
        flair::SigFile real = ReadSignature(c.signature);
        sigtest::TempDir work;
        std::vector<std::string> args = {"-v" + std::to_string(real.version)};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        args.push_back(work / "out.sig");
        std::string out, err;
        ASSERT_EQ(flair::RunSigmake(args, out, err), flair::kSigmakeCollisions) << err;
        std::string ours = sigtest::ReadFile(work / "out.exc");
        const std::string lastHeaderLine = "exclude all modules";
        size_t cut = ours.find(lastHeaderLine);
        ASSERT_NE(cut, std::string::npos);
        EXPECT_EQ(ExcGroups(ours.substr(cut + lastHeaderLine.size()), "out.exc"),
                  ExcGroups(sigtest::ReadFile(c.exclusions), c.exclusions));
    }
}

TEST(RealFiles, SignatureReadsBackEveryModuleNameFlagTailByteAndReference)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    const RealPair& lua = kPairs[7];
    flair::SigFile built;
    std::string data = OurSignature(dir, lua, 10, &built);
    flair::SigFile read;
    std::string error;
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
    std::set<std::string> dropped;
    for (const flair::ExcEntry& e : ReadExclusions(dir, lua))
        if (!e.mark)
            dropped.insert(e.name);
    for (const flair::PatModule& m : ReadPatterns(dir, lua)) {
        if (dropped.count(m.names.front().name))
            continue;
        for (const flair::PatName& n : m.names)
            EXPECT_TRUE(inSignature.count(n.name)) << n.name;
    }
}

}  // namespace

}  // namespace signatures_realfiles_test
