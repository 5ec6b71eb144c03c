// The whole chain on real programs: a library -> pcf -> sigmake (through the collision cycle, as
// Brantle runs it) -> sigscan on a program linked from that library and stripped, scored against
// the same program with its symbols. The library functions a program holds are its functions
// whose names stand in the library's pattern file (before any collision is excluded).
#include "commands/pcfcommand.h"
#include "commands/sigmake.h"
#include "commands/sigscan.h"
#include "io/files.h"
#include "scantestsupport.h"

#include <set>

namespace endtoend_test {

namespace {

using scantest::TempDir;

const std::string kMarker = "do nothing if you want to exclude all modules";

// pcf, then sigmake; on collisions the exclusions file is cut after its header as Brantle cuts
// it, and sigmake runs again.
bool BuildSignature(const std::string& library, const TempDir& dir, std::set<std::string>& patternNames)
{
    std::string out, err;
    if (flair::RunPcf({library, dir / "lib.pat"}, out, err) != 0) {
        ADD_FAILURE() << "pcf: " << err;
        return false;
    }
    std::vector<flair::PatModule> modules;
    std::string error;
    EXPECT_TRUE(flair::ReadPatFile(dir / "lib.pat", modules, error)) << error;
    for (const flair::PatModule& m : modules)
        for (const flair::PatName& n : m.names)
            patternNames.insert(n.name);

    int status = flair::RunSigmake({dir / "lib.pat", dir / "IDA.sig"}, out, err);
    if (status == flair::kSigmakeCollisions) {
        std::string text = scantest::ReadFile(dir / "IDA.exc");
        size_t at = text.find(kMarker);
        EXPECT_NE(at, std::string::npos);
        scantest::WriteFile(dir / "IDA.exc", text.substr(at + kMarker.size()));
        status = flair::RunSigmake({dir / "lib.pat", dir / "IDA.sig"}, out, err);
    }
    EXPECT_EQ(status, flair::kSigmakeOk) << err;
    return status == flair::kSigmakeOk;
}

struct Figures {
    flair::Score score;
    std::string details;
};

Figures ScanAndScore(const std::string& sigPath, const std::string& stripped, const std::string& unstripped,
                     const std::set<std::string>& libraryNames)
{
    Figures figures;
    std::string data, error, truthData;
    flair::SigFile file;
    EXPECT_TRUE(flair::ReadWholeFile(sigPath, data, error) && flair::ParseSig(data, sigPath, file, error)) << error;
    std::vector<flair::ScanSignature> sigs(1);
    flair::PrepareSignature(std::move(file), sigPath, sigs[0]);

    std::string programData;
    flair::Program program, truthProgram;
    EXPECT_TRUE(flair::ReadWholeFile(stripped, programData, error)) << error;
    EXPECT_TRUE(flair::ReadProgram(reinterpret_cast<const uint8_t*>(programData.data()), programData.size(), stripped,
                                   program, error))
        << error;
    EXPECT_TRUE(flair::ReadWholeFile(unstripped, truthData, error)) << error;
    EXPECT_TRUE(flair::ReadProgram(reinterpret_cast<const uint8_t*>(truthData.data()), truthData.size(), unstripped,
                                   truthProgram, error))
        << error;
    std::vector<flair::TruthFunction> truth = flair::TruthFromProgram(truthProgram);
    EXPECT_FALSE(truth.empty()) << unstripped << " has no function symbols";

    flair::ScanResult result;
    flair::ScanProgram(reinterpret_cast<const uint8_t*>(programData.data()), program, sigs, result);
    figures.score = flair::ScoreScan(
        result, sigs, truth, [&](const std::string& name) { return libraryNames.count(name) > 0; },
        reinterpret_cast<const uint8_t*>(programData.data()), program);
    for (const std::string& line : figures.score.details)
        figures.details += line + "\n";
    return figures;
}

struct ChainCase {
    const char* program;    // in sigscan-fixtures/: NAME.exe and NAME-symbols.exe
    const char* library;    // in pcf-fixtures/
};

TEST(SigscanEndToEnd, FixtureLibrariesNameTheirFunctionsInLinkedPrograms)
{
    const ChainCase cases[] = {
        {"msvc-x86", "msvc-x86.lib"},
        {"msvc-x64", "msvc-x64.lib"},
        {"mingw-i686", "mingw-i686.a"},
        {"mingw-x86_64", "mingw-x86_64.a"},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.program);
        std::string stripped = scantest::ProgramPath(std::string(c.program) + ".exe");
        std::string unstripped = scantest::ProgramPath(std::string(c.program) + "-symbols.exe");
        if (!scantest::Exists(stripped))
            GTEST_SKIP() << stripped << " was not built (lld-link, llvm-strip or mingw-w64 missing)";
        TempDir dir;
        std::set<std::string> names;
        ASSERT_TRUE(BuildSignature("pcf-fixtures/" + std::string(c.library), dir, names));
        Figures f = ScanAndScore(dir / "IDA.sig", stripped, unstripped, names);
        // The fixture library's functions in the program: long_function, short_function,
        // scale_value, reloc_at_32, reloc_in_head, long_crc, first_entry, second_entry,
        // short_module, thunk_entry (tiny_entry is too short to be a module).
        EXPECT_GE(f.score.libraryFunctions, 9u) << f.details;
        EXPECT_EQ(f.score.wrong, 0u) << f.details;
        EXPECT_GE(f.score.namedLibrary * 100, f.score.libraryFunctions * 95) << f.details;
        std::printf("[ figures  ] %s: %zu library functions, right %zu, wrong %zu, missed %zu\n", c.program,
                    f.score.libraryFunctions, f.score.right, f.score.wrong, f.score.missed);
    }
}

// The sample libraries share one function under two names: the collision cycle leaves a "?"
// in its place, which names nothing, and sigscan says why those two are missed.
TEST(SigscanEndToEnd, SampleProgramThroughTheCommand)
{
    const std::string samples = SIGSCAN_SAMPLES_DIR;
    if (!scantest::Exists(samples + "/sampleapp.exe"))
        GTEST_SKIP() << "the sample program was not built (clang, lld-link or llvm-strip missing)";
    TempDir dir;
    std::string out, err;
    ASSERT_EQ(flair::RunPcf({samples + "/strkit.lib", dir / "strkit.pat"}, out, err), 0) << err;
    ASSERT_EQ(flair::RunPcf({samples + "/memkit.lib", dir / "memkit.pat"}, out, err), 0) << err;
    ASSERT_EQ(flair::RunSigmake({dir / "strkit.pat", dir / "memkit.pat", dir / "IDA.sig"}, out, err),
              flair::kSigmakeCollisions);
    std::string exc = scantest::ReadFile(dir / "IDA.exc");
    scantest::WriteFile(dir / "IDA.exc", exc.substr(exc.find(kMarker) + kMarker.size()));
    ASSERT_EQ(flair::RunSigmake({dir / "strkit.pat", dir / "memkit.pat", dir / "IDA.sig"}, out, err), 0) << err;

    out.clear();
    err.clear();
    ASSERT_EQ(flair::RunSigscan({"-v", "--truth", samples + "/sampleapp-symbols.exe", "--truth-match",
                                 "^_(strkit|memkit)_", dir / "IDA.sig", samples + "/sampleapp.exe"},
                                out, err),
              flair::kSigscanOk)
        << err;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 6u) << out;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 6u) << line;
        EXPECT_TRUE(line.find(" _strkit_") != std::string::npos || line.find(" _memkit_") != std::string::npos) << line;
    }
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << out;
    EXPECT_NE(err.find("right 6, wrong 0, missed 2"), std::string::npos) << err;
    EXPECT_NE(err.find("_strkit_checksum: ambiguous: only an excluded collision group"), std::string::npos) << err;
    EXPECT_NE(err.find("_memkit_checksum: ambiguous"), std::string::npos) << err;
}

}  // namespace

}  // namespace endtoend_test
