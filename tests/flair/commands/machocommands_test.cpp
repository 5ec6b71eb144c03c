// pcf and sigscan on Mach-O: the machines pcf names for a universal library and the -A switches
// it advises where they need different processors; -A in pcf; and sigscan on a universal program,
// by the first signature's processor or -A, with the truth read from the same slice.
#include "commands/pcfcommand.h"
#include "commands/sigmake.h"
#include "commands/sigscan.h"
#include "machotestsupport.h"
#include "objects/macho/universal.h"
#include "scantestsupport.h"

namespace machocommands_test {

namespace {

using scantest::TempDir;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(MachCommandsTest, PcfNamesTheMachinesAndTheSwitchesOfAUniversalLibrary)
{
    const std::string library = machotest::FixturePath("modules-universal.a");
    if (!scantest::Exists(library)) {
        MACHO_FIXTURE_MISSING(library);
    }
    TempDir dir;
    std::string out, err;
    ASSERT_EQ(flair::RunPcf({library, dir / "all.pat"}, out, err), 0) << err;
    std::vector<std::string> lines = Lines(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[0].rfind("pcf: machines read: ", 0), 0u) << lines[0];
    for (const char* machine : {"x86_64 (Mach-O) (sigmake -p386)", "i386 (Mach-O) (sigmake -p386)", "arm64 (Mach-O) (sigmake -parm)",
                                "arm64e (Mach-O) (sigmake -parm)", "armv7 (Mach-O) (sigmake -parm)"})
        EXPECT_NE(lines[0].find(machine), std::string::npos) << machine;
    // One pattern file per processor: which -A makes each, the architectures in the slices' order.
    std::string data, error;
    std::vector<flair::UniversalSlice> slices;
    std::vector<std::string> notes;
    ASSERT_TRUE(machotest::ReadBytes(library, data));
    ASSERT_TRUE(flair::ReadUniversal(machotest::Bytes(data), data.size(), slices, notes, error)) << error;
    std::string x86, arm;
    for (const flair::UniversalSlice& slice : slices) {
        std::string& group = slice.architecture.compare(0, 3, "arm") == 0 ? arm : x86;
        group += (group.empty() ? "" : ",") + slice.architecture;
    }
    const std::string x86Group = "pcf -A " + x86 + " with sigmake -p386", armGroup = "pcf -A " + arm + " with sigmake -parm";
    const bool x86First = slices.front().architecture.compare(0, 3, "arm") != 0;
    EXPECT_EQ(lines[1], "pcf: these machines need different processors in IDA: make one pattern file for each: " +
                            (x86First ? x86Group + "; " + armGroup : armGroup + "; " + x86Group));

    // -A: one machine, no advice.
    err.clear();
    ASSERT_EQ(flair::RunPcf({"-A", "arm64e", library, dir / "arm64e.pat"}, out, err), 0) << err;
    EXPECT_EQ(err, "pcf: machine read: arm64e (Mach-O) (sigmake -parm)\n");
    std::vector<flair::PatModule> modules;
    ASSERT_TRUE(flair::ReadPatFile(dir / "arm64e.pat", modules, error)) << error;
    EXPECT_FALSE(modules.empty());
}

TEST(MachCommandsTest, PcfRefusesAnArchitectureItCannotGive)
{
    const std::string library = machotest::FixturePath("modules-universal.a");
    if (!scantest::Exists(library)) {
        MACHO_FIXTURE_MISSING(library);
    }
    TempDir dir;
    const struct {
        std::vector<std::string> arguments;
        std::string error;   // the start of the one line
    } cases[] = {
        {{"-Abogus", library, dir / "out.pat"}, "pcf: -A: unknown architecture 'bogus'"},
        {{"-A", "armv7s", library, dir / "out.pat"}, "pcf: " + library + ": nothing for -A here: it holds "},
        {{library, dir / "out.pat", "-A"}, "pcf: -A needs architectures"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(flair::RunPcf(c.arguments, out, err), 1);
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        EXPECT_FALSE(scantest::Exists(dir / "out.pat"));
    }
}

TEST(MachCommandsTest, SigscanReadsTheSliceOfTheSignaturesProcessor)
{
    const std::string program = machotest::FixturePath("program-universal");
    if (!scantest::Exists(program)) {
        MACHO_FIXTURE_MISSING(program);
    }
    TempDir dir;
    struct Case {
        const char* object;        // the signature's own functions: program-<arch>.o
        const char* processor;
        std::vector<std::string> choice;
        const char* machine;       // of the slice read, as the summary names it
    };
    const Case cases[] = {
        {"program-x86_64.o", "-p386", {}, "amd64"},
        {"program-arm64.o", "-parm", {}, "arm64"},
        {"program-arm64.o", "-p386", {"-A", "arm64"}, "arm64"},   // -A over the processor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + c.processor);
        std::string out, err;
        ASSERT_EQ(flair::RunPcf({machotest::FixturePath(c.object), dir / "p.pat"}, out, err), 0) << err;
        ASSERT_EQ(flair::RunSigmake({c.processor, dir / "p.pat", dir / "p.sig"}, out, err), flair::kSigmakeOk) << err;
        out.clear();
        err.clear();
        std::vector<std::string> arguments = c.choice;
        for (const std::string& a : {std::string("--truth"), program, dir / "p.sig", program + "-stripped"})
            arguments.push_back(a);
        ASSERT_EQ(flair::RunSigscan(arguments, out, err), flair::kSigscanOk) << err;
        EXPECT_NE(err.find("(Mach-O 64, " + std::string(c.machine) + ")"), std::string::npos) << err;
        EXPECT_NE(err.find("slice is read; -A picks another"), std::string::npos) << err;
        // The truth comes from the same slice: every name the signature holds is right there.
        EXPECT_NE(out.find(" _program_sum\n"), std::string::npos) << out;
        EXPECT_NE(err.find("wrong 0, missed 0"), std::string::npos) << err;
    }

    std::string out, err;
    EXPECT_EQ(flair::RunSigscan({"-A", "armv7", dir / "p.sig", program + "-stripped"}, out, err), flair::kSigscanError);
    EXPECT_EQ(err, "sigscan: " + program + "-stripped: no armv7 slice (the universal file holds x86_64, arm64)\n");
}

}  // namespace

}  // namespace machocommands_test
