// The kit's real signatures beside the project (../shared/fixtures): every one is read, its
// scan tree built, and applied to a program without error; and the kit's own signature of the
// real x86 C runtime names that runtime's code.
#include "scantestsupport.h"

#include "commands/sigscan.h"
#include "io/files.h"
#include "objects/archive.h"
#include "objects/coff/coff.h"

#include <map>
#include <set>

#include <algorithm>

namespace matching_realfiles_test {

namespace {

std::string SharedFixtures()
{
    const char* source = std::getenv("BRANTLE_SOURCE_DIR");
    std::filesystem::path dir = std::filesystem::path(source != nullptr ? source : ".") / ".." / "shared" / "fixtures";
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir.lexically_normal().string() : "";
}

TEST(SigscanRealFiles, EveryRealSignatureReadsAndScans)
{
    std::string root = SharedFixtures();
    if (root.empty()) {
        SHARED_FILES_MISSING("BRANTLE_SOURCE_DIR/../shared/fixtures");
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".sig")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);

    // Code the signatures may or may not name: the real x86 C runtime's bytes make a program
    // with plenty of prologues, and random bytes walk the trees' variable edges.
    std::string code = scantest::ReadFile(root + "/flirt/libcmt-x86/libcmt.lib");
    scantest::Bytes noise = scantest::Body(11, 1 << 16);
    code.append(noise.begin(), noise.end());
    flair::Program program;
    flair::RawProgram(code.size(), 0x400000, flair::Machine::I386, false, program);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::string data, error;
        flair::SigFile file;
        ASSERT_TRUE(flair::ReadWholeFile(path, data, error)) << error;
        ASSERT_TRUE(flair::ParseSig(data, path, file, error)) << error;
        size_t modules = 0;
        for (const flair::SigLeaf& leaf : file.leaves)
            modules += leaf.modules.size();
        std::vector<flair::ScanSignature> sigs(1);
        flair::PrepareSignature(std::move(file), path, sigs[0]);
        ASSERT_EQ(sigs[0].modules.size(), modules);
        flair::ScanResult result;
        flair::ScanProgram(reinterpret_cast<const uint8_t*>(code.data()), program, sigs, result);
        EXPECT_EQ(result.bytesScanned, code.size());
        for (size_t i = 1; i < result.names.size(); ++i)
            ASSERT_LE(result.names[i - 1].address, result.names[i].address);
    }
}

// The kit made libcmt_15_msvc_x86.sig from this very libcmt.lib. Its code sections laid out one
// after another (16-byte aligned) and linked to each other (i386 DIR32 and REL32 fields to the
// symbols laid out; fields to anything else stay as they are) make a program whose truth is each
// section's public symbols. Its thunks (jmp to one routine or another) are told apart only by
// where they jump: the references decide them once the routines they lead to are named.
// (Relocated fields keep whatever the link did not fill; the signature leaves them variable.)
TEST(SigscanRealFiles, TheKitsSignatureNamesTheRuntimeItWasMadeFrom)
{
    std::string root = SharedFixtures();
    if (root.empty()) {
        SHARED_FILES_MISSING("BRANTLE_SOURCE_DIR/../shared/fixtures");
    }
    const std::string dir = root + "/flirt/libcmt-x86/";
    std::string library, sigData, error;
    ASSERT_TRUE(flair::ReadWholeFile(dir + "libcmt.lib", library, error)) << error;
    ASSERT_TRUE(flair::ReadWholeFile(dir + "libcmt_15_msvc_x86.sig", sigData, error)) << error;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(library.data());

    std::vector<flair::ArchiveMember> members;
    std::vector<std::string> notes;
    ASSERT_TRUE(flair::ReadArchive(bytes, library.size(), members, notes, error)) << error;
    const uint64_t base = 0x10000000;
    struct Placed {
        flair::CoffObject object;
        std::vector<uint64_t> start;   // per section: its address, 0 when not laid out
    };
    std::vector<Placed> placed;
    std::string code;
    std::map<std::string, uint64_t> publics;
    std::map<uint64_t, std::vector<std::string>> truthNames;
    for (const flair::ArchiveMember& member : members) {
        Placed p;
        flair::CoffKind kind;
        if (!flair::ParseCoff(bytes + member.dataOffset, static_cast<size_t>(member.size), member.dataOffset, p.object,
                              kind, error) ||
            kind != flair::CoffKind::Object)
            continue;
        p.start.assign(p.object.sections.size(), 0);
        for (size_t i = 0; i < p.object.sections.size(); ++i) {
            const flair::CoffSection& section = p.object.sections[i];
            if (!(section.characteristics & flair::kSectionCode) || section.dataSize == 0 || !section.problem.empty())
                continue;
            code.append((16 - code.size() % 16) % 16, static_cast<char>(0xCC));
            p.start[i] = base + code.size();
            code.append(library, member.dataOffset + section.dataOffset, section.dataSize);
        }
        for (const flair::CoffSymbol& symbol : p.object.symbols) {
            if (symbol.isAux || symbol.storageClass != flair::kClassExternal || symbol.section < 1 ||
                static_cast<size_t>(symbol.section) > p.start.size() || p.start[symbol.section - 1] == 0)
                continue;
            uint64_t address = p.start[symbol.section - 1] + symbol.value;
            publics.emplace(std::string(symbol.name), address);
            truthNames[address].push_back(std::string(symbol.name));   // aliases share an address
        }
        placed.push_back(std::move(p));
    }
    // The link: DIR32 (6) writes the target's address, REL32 (0x14) its distance from the field's end.
    size_t linked = 0;
    for (const Placed& p : placed) {
        for (size_t i = 0; i < p.object.sections.size(); ++i) {
            const flair::CoffSection& section = p.object.sections[i];
            if (p.start[i] == 0)
                continue;
            for (size_t r = section.firstRelocation; r < section.firstRelocation + section.relocationCount; ++r) {
                const flair::CoffRelocation& relocation = p.object.relocations[r];
                const flair::CoffSymbol& symbol = p.object.symbols[relocation.symbolIndex];
                uint64_t target = 0;
                if (symbol.section >= 1 && static_cast<size_t>(symbol.section) <= p.start.size() &&
                    p.start[symbol.section - 1] != 0)
                    target = p.start[symbol.section - 1] + symbol.value;
                else if (publics.count(std::string(symbol.name)))
                    target = publics[std::string(symbol.name)];
                if (target == 0 || (relocation.type != 0x06 && relocation.type != 0x14))
                    continue;
                uint64_t field = p.start[i] + relocation.offset;
                uint32_t value = static_cast<uint32_t>(relocation.type == 0x06 ? target : target - (field + 4));
                for (int k = 0; k < 4; ++k)
                    code[static_cast<size_t>(field - base) + k] = static_cast<char>(value >> (8 * k));
                ++linked;
            }
        }
    }
    EXPECT_GT(linked, 100u);
    std::vector<flair::TruthFunction> truth;
    for (auto& entry : truthNames)
        truth.push_back({entry.first, std::move(entry.second)});

    flair::SigFile file;
    ASSERT_TRUE(flair::ParseSig(sigData, "libcmt_15_msvc_x86.sig", file, error)) << error;
    std::vector<flair::ScanSignature> sigs(1);
    flair::PrepareSignature(std::move(file), "libcmt_15_msvc_x86.sig", sigs[0]);
    std::set<std::string> names;
    for (const flair::SigModule* m : sigs[0].modules)
        for (const flair::SigName& n : m->names)
            if (flair::NamesAddress(n))
                names.insert(n.name);
    flair::Program program;
    flair::RawProgram(code.size(), base, flair::Machine::I386, false, program);
    flair::ScanResult result;
    const uint8_t* codeBytes = reinterpret_cast<const uint8_t*>(code.data());
    flair::ScanProgram(codeBytes, program, sigs, result);
    flair::Score score = flair::ScoreScan(
        result, sigs, truth, [&](const std::string& n) { return names.count(n) > 0; }, codeBytes, program);
    std::string details;
    for (const std::string& line : score.details)
        details += line + "\n";
    std::printf("[ figures  ] kit libcmt signature on libcmt.lib's code: %zu library functions, right %zu, wrong %zu, "
                "missed %zu, %zu ambiguous addresses\n",
                score.libraryFunctions, score.right, score.wrong, score.missed, result.ambiguousAddresses);
    EXPECT_GT(score.libraryFunctions, 300u);
    EXPECT_EQ(score.wrong, 0u) << details;
    // What stays unnamed are twins told apart only by references to data or imports (a vtable,
    // a string, EnterCriticalSection), which a program without symbols names nowhere: every miss
    // must be such an ambiguity, never a pattern, CRC, tail or length that the kit saw otherwise.
    EXPECT_GE(score.namedLibrary * 100, score.libraryFunctions * 90) << details;
    for (const std::string& line : score.details)
        EXPECT_NE(line.find("ambiguous"), std::string::npos) << line;
}

}  // namespace

}  // namespace matching_realfiles_test
