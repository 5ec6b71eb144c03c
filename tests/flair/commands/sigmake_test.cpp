// The sigmake command: the collision cycle as Brantle drives it, switches, inputs and errors.
#include "commands/sigmake.h"
#include "flirt/exc.h"
#include "flirt/sig.h"
#include "io/files.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace sigmake_test {

namespace {

using sigtest::TempDir;

// Runs the sigmake command in-process through RunSigmake, and once as the built executable, over
// pattern files written to temporary folders. In the main cycle, modules sharing a pattern make a
// run stop with kSigmakeCollisions, leaving an exclusions file with a header, an .err report and
// no signature. Once the header is cut away, the next run reads that file and writes the
// signature. There a '+' or '-' mark keeps a module, and an unmarked group becomes one nameless
// collision module. Other tests cover the header switches, input naming, pipes, and errors that
// must leave the folder untouched.
const std::string P = "5589E583EC0890909090909090909090909090909090909090909090909090C3";
// Most of Q's bytes are dots. The tests rely only on its first byte, 0x8B, to find its leaf, and
// on two modules sharing Q to form a second collision group.
const std::string Q = "8B442404C3......................................................";
// kPutc and kFputc differ only in the public name, and the tests expect the pair to form one
// collision group.
const std::string kPutc = P + " 00 0000 0020 :0000 _putc ^0004 _shared ";
const std::string kFputc = P + " 00 0000 0020 :0000 _fputc ^0004 _shared ";
// _ret has a pattern of its own, so it never collides; it checks that a module outside any group
// comes through each run.
const std::string kRet = "C3.............................................................. 00 0000 0001 :0000 _ret ";
// The cut looks for this text in the header of the exclusions file and removes everything up to
// its end.
const std::string kMarker = "do nothing if you want to exclude all modules";

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun Sigmake(const std::vector<std::string>& args)
{
    ToolRun r;
    r.status = flair::RunSigmake(args, r.out, r.err);
    return r;
}

std::string ExcLine(const std::string& name, const std::string& pattern, char mark = 0)
{
    std::string line = mark ? std::string(1, mark) : "";
    // Builds one line in the form the tool writes: an optional mark, the name padded with spaces
    // to 50 columns, a tab, "00 0000", the pattern and CRLF. The mark is not counted in the
    // padding, so "_putc" (5 bytes) always gets 45 spaces. A name of 50 bytes or more gets none,
    // which keeps the subtraction from wrapping.
    return line + name + std::string(name.size() < 50 ? 50 - name.size() : 0, ' ') + "\t00 0000 " + pattern + "\r\n";
}

// Brantle's cut: everything up to the end of the first marker goes.
void CutLikeBrantle(const std::string& path)
{
    std::string text = sigtest::ReadFile(path);
    size_t at = text.find(kMarker);
    // A failed ASSERT here returns only from this helper, so the calling test goes on with the
    // file uncut; the failure is still recorded.
    ASSERT_NE(at, std::string::npos);
    // Keeping only what follows the marker drops the header, whose presence the tool uses to
    // decide the file has not been edited yet.
    sigtest::WriteFile(path, text.substr(at + kMarker.size()));
}

flair::SigFile ReadSig(const std::string& path)
{
    flair::SigFile sig;
    std::string error;
    // A parse failure is recorded as a failed expectation, and the possibly partial SigFile is
    // still returned.
    EXPECT_TRUE(flair::ParseSig(sigtest::ReadFile(path), path, sig, error)) << error;
    return sig;
}

// The modules of the leaf whose pattern starts with the given byte.
std::vector<flair::SigModule> LeafStartingWith(const flair::SigFile& sig, uint8_t first)
{
    // Leaves whose first pattern byte is variable are skipped. The first leaf with a matching
    // first byte wins, and an empty result means none matched, which the callers' size checks
    // report.
    for (const flair::SigLeaf& leaf : sig.leaves)
        if (!leaf.variable[0] && leaf.pattern[0] == first)
            return leaf.modules;
    return {};
}

TEST(Sigmake, CollisionCycleAsBrantleDrivesIt)
{
    TempDir dir;
    sigtest::WriteFile(dir / "0.pat", sigtest::PatText({kPutc, kRet}));
    sigtest::WriteFile(dir / "1.pat", sigtest::PatText({kFputc}));
    // A stale IDA.sig must be removed by a run that ends in collisions, as the FileExists check
    // after the first run confirms.
    sigtest::WriteFile(dir / "IDA.sig", "left from an earlier run");
    // Both runs use the same arguments. The wildcard reaches the command unexpanded, so the
    // command itself matches 0.pat and 1.pat.
    const std::vector<std::string> args = {dir / "*.pat", dir / "IDA.sig"};

    ToolRun first = Sigmake(args);
    EXPECT_EQ(first.status, flair::kSigmakeCollisions) << first.err;
    EXPECT_FALSE(flair::FileExists(dir / "IDA.sig"));
    // The group lists _fputc before _putc although _putc is read first. This is the first-one-last
    // order the appended-group test describes.
    EXPECT_EQ(sigtest::ReadFile(dir / "IDA.exc"),
              flair::ExcHeader() + "\r\n" + ExcLine("_fputc", P) + ExcLine("_putc", P));
    std::string report = sigtest::ReadFile(dir / "IDA.err");
    EXPECT_NE(report.find("unresolved collision groups: 1"), std::string::npos) << report;
    EXPECT_NE(report.find("  _fputc\r\n  _putc\r\n"), std::string::npos) << report;
    EXPECT_NE(first.err.find("IDA.exc"), std::string::npos) << first.err;

    // With the header gone and no line marked, the second run excludes the whole group.
    CutLikeBrantle(dir / "IDA.exc");
    ToolRun second = Sigmake(args);
    ASSERT_EQ(second.status, flair::kSigmakeOk) << second.err;
    flair::SigFile sig = ReadSig(dir / "IDA.sig");
    std::vector<flair::SigModule> excluded = LeafStartingWith(sig, 0x55);
    ASSERT_EQ(excluded.size(), 1u);
    // The excluded group survives as one module whose only name is "?" at offset 0 with
    // kNameCollision. The leaf keeps the pattern without claiming either name.
    EXPECT_EQ(excluded[0].names, (std::vector<flair::SigName>{{0, flair::kNameCollision, "?"}}));
    ASSERT_EQ(LeafStartingWith(sig, 0xC3).size(), 1u);
    EXPECT_EQ(LeafStartingWith(sig, 0xC3)[0].names[0].name, "_ret");
    EXPECT_TRUE(flair::FileExists(dir / "IDA.exc"));
    EXPECT_FALSE(flair::FileExists(dir / "IDA.err")) << "the report of the failed run is stale";
}

TEST(Sigmake, MarkedLineKeepsThatModule)
{
    // Both marks are tried, and each must give the same result: only _putc is kept, under its own
    // name with no flags.
    for (char mark : {'+', '-'}) {
        TempDir dir;
        sigtest::WriteFile(dir / "a.pat", sigtest::PatText({kPutc, kFputc, kRet}));
        const std::vector<std::string> args = {dir / "a.pat", dir / "IDA.sig"};
        ASSERT_EQ(Sigmake(args).status, flair::kSigmakeCollisions);
        CutLikeBrantle(dir / "IDA.exc");
        std::string text = sigtest::ReadFile(dir / "IDA.exc");
        // "_putc " with its underscore cannot match inside "_fputc ", so the mark goes at the
        // start of the _putc line, where ExcLine puts a mark.
        size_t line = text.find("_putc ");
        ASSERT_NE(line, std::string::npos);
        text.insert(line, 1, mark);
        sigtest::WriteFile(dir / "IDA.exc", text);

        ToolRun run = Sigmake(args);
        ASSERT_EQ(run.status, flair::kSigmakeOk) << run.err;
        std::vector<flair::SigModule> kept = LeafStartingWith(ReadSig(dir / "IDA.sig"), 0x55);
        ASSERT_EQ(kept.size(), 1u) << mark;
        EXPECT_EQ(kept[0].names, (std::vector<flair::SigName>{{0, 0, "_putc"}})) << mark;
    }
}

#ifndef _WIN32
// Pattern files and an exclusions file from pipes, as a shell's "<(...)" gives them: read as
// streams, with no size known beforehand.
TEST(Sigmake, PipesAreReadAsStreams)
{
    TempDir dir;
    testfiles::PipeInput patterns(sigtest::PatText({kPutc, kFputc, kRet}));
    // The exclusions arrive already edited, with no header. One run with -x therefore settles the
    // group and keeps the marked _putc.
    testfiles::PipeInput exclusions(ExcLine("_putc", P, '+') + ExcLine("_fputc", P));
    ASSERT_TRUE(patterns.Valid() && exclusions.Valid());
    // Here -x takes its path as the next argument; other tests join the path to the switch, and
    // both forms are used.
    ToolRun run = Sigmake({"-x", exclusions.Path(), patterns.Path(), dir / "IDA.sig"});
    ASSERT_EQ(run.status, flair::kSigmakeOk) << run.err;
    std::vector<flair::SigModule> kept = LeafStartingWith(ReadSig(dir / "IDA.sig"), 0x55);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].names, (std::vector<flair::SigName>{{0, 0, "_putc"}}));
}
#endif

TEST(Sigmake, ExclusionsFileWithItsHeaderIsNotReadAndIsReplaced)
{
    TempDir dir;
    sigtest::WriteFile(dir / "a.pat", sigtest::PatText({kPutc, kFputc}));
    const std::vector<std::string> args = {dir / "a.pat", dir / "IDA.sig"};
    ASSERT_EQ(Sigmake(args).status, flair::kSigmakeCollisions);
    std::string first = sigtest::ReadFile(dir / "IDA.exc");

    // A mark under the header changes nothing: the file is not read while the header is there.
    std::string marked = first;
    // The mark sits under the header, in the same place the edited-file tests put one.
    marked.insert(marked.find("_putc "), 1, '+');
    sigtest::WriteFile(dir / "IDA.exc", marked);
    ToolRun again = Sigmake(args);
    EXPECT_EQ(again.status, flair::kSigmakeCollisions);
    // The notice about the header goes to standard output, and the status stays
    // kSigmakeCollisions.
    EXPECT_NE(again.out.find("still has its header"), std::string::npos) << again.out;
    // The file ends up byte for byte as the first run wrote it, so the mark added under the header
    // is gone.
    EXPECT_EQ(sigtest::ReadFile(dir / "IDA.exc"), first);
    EXPECT_FALSE(flair::FileExists(dir / "IDA.sig"));
}

TEST(Sigmake, EditedExclusionsFileIsKeptAndNewGroupsAppended)
{
    TempDir dir;
    const std::string q1 = Q + " 00 0000 0005 :0000 _getA ";
    const std::string q2 = Q + " 00 0000 0005 :0000 _getB ";
    sigtest::WriteFile(dir / "a.pat", sigtest::PatText({kPutc, kFputc, q1, q2}));
    // Choices made earlier for the first group; the second group is new.
    const std::string edited = "\r\n" + ExcLine("_fputc", P) + ExcLine("_putc", P, '+');
    sigtest::WriteFile(dir / "IDA.exc", edited);

    ToolRun run = Sigmake({dir / "a.pat", dir / "IDA.sig"});
    // The new Q group still stops the run, even though the P group is already settled.
    EXPECT_EQ(run.status, flair::kSigmakeCollisions) << run.err;
    // The new group in the order the version 9 tool lists two equal modules: the first one last.
    EXPECT_EQ(sigtest::ReadFile(dir / "IDA.exc"),
              edited + flair::ExcHeader() + "\r\n" + ExcLine("_getB", Q) + ExcLine("_getA", Q));

    // Once the new header is deleted as well, both groups are settled.
    std::string text = sigtest::ReadFile(dir / "IDA.exc");
    size_t header = text.find(flair::ExcHeader());
    // Only the header text is erased, so the line break after it stays in place.
    text.erase(header, flair::ExcHeader().size());
    sigtest::WriteFile(dir / "IDA.exc", text);
    run = Sigmake({dir / "a.pat", dir / "IDA.sig"});
    ASSERT_EQ(run.status, flair::kSigmakeOk) << run.err;
    flair::SigFile sig = ReadSig(dir / "IDA.sig");
    EXPECT_EQ(LeafStartingWith(sig, 0x55).at(0).names.at(0).name, "_putc");
    // _putc survives by its mark, while the unmarked _getA/_getB group becomes a collision module.
    EXPECT_EQ(LeafStartingWith(sig, 0x8B).at(0).names.at(0).flags, flair::kNameCollision);
}

TEST(Sigmake, SwitchesSetTheHeaderAndTheExclusionsFile)
{
    TempDir dir;
    sigtest::WriteFile(dir / "a.pat", sigtest::PatText({kPutc, kFputc, kRet}));
    // -x may follow the file names. The exclusions file then takes that name instead of the
    // output's stem with .exc, as the two FileExists checks show.
    ToolRun plain = Sigmake({dir / "a.pat", dir / "plain.sig", "-x", dir / "choices.exc"});
    ASSERT_EQ(plain.status, flair::kSigmakeCollisions);
    EXPECT_TRUE(flair::FileExists(dir / "choices.exc"));
    EXPECT_FALSE(flair::FileExists(dir / "plain.exc"));
    CutLikeBrantle(dir / "choices.exc");

    // -x joined to its path, before the files, reads the cut file, so this run succeeds and writes
    // plain.sig with every header field left at its default.
    ASSERT_EQ(Sigmake({"-x" + (dir / "choices.exc"), dir / "a.pat", dir / "plain.sig"}).status, flair::kSigmakeOk);
    ToolRun packed =
        Sigmake({"-nMy library 1.0", "-a10C", "-z", "-v10", "-x" + (dir / "choices.exc"), dir / "a.pat", dir / "packed"});
    ASSERT_EQ(packed.status, flair::kSigmakeOk) << packed.err;
    flair::SigFile a = ReadSig(dir / "plain.sig");
    flair::SigFile b = ReadSig(dir / "packed.sig");
    EXPECT_EQ(a.libraryName, "Unnamed sample library");
    EXPECT_EQ(b.libraryName, "My library 1.0");
    EXPECT_EQ(a.version, 9);
    EXPECT_EQ(b.version, 10);
    EXPECT_EQ(a.appTypes, 0xFFFF);
    EXPECT_EQ(b.appTypes, 0x010C);
    EXPECT_EQ(a.features, 0);
    EXPECT_EQ(b.features, flair::kFeatureCompressed);
    // The leaves must hold the same modules. The switches change header fields and compression but
    // not which modules are kept.
    ASSERT_EQ(a.leaves.size(), b.leaves.size());
    for (size_t i = 0; i < a.leaves.size(); ++i)
        EXPECT_EQ(a.leaves[i].modules, b.leaves[i].modules);

    // -p sets the header's processor, and nothing else of the file.
    EXPECT_EQ(a.processor, 0);
    // Each -p name is paired with the header byte it must produce; "386" gives 0, the same as the
    // default.
    const struct { const char* name; uint8_t id; } processors[] = {{"386", 0}, {"arm", 13}, {"mips", 12}, {"ppc", 15}};
    for (const auto& p : processors) {
        const std::string out = dir / (std::string("p_") + p.name + ".sig");
        ToolRun run = Sigmake({std::string("-p") + p.name, "-x" + (dir / "choices.exc"), dir / "a.pat", out});
        ASSERT_EQ(run.status, flair::kSigmakeOk) << p.name << ": " << run.err;
        flair::SigFile withProcessor = ReadSig(out);
        EXPECT_EQ(withProcessor.processor, p.id) << p.name;
        std::string plainBytes = sigtest::ReadFile(dir / "plain.sig");
        std::string bytes = sigtest::ReadFile(out);
        // These runs use no other switches, so apart from the processor byte the file must equal
        // plain.sig. Equal sizes are checked first, then the whole file.
        ASSERT_EQ(bytes.size(), plainBytes.size()) << p.name;
        plainBytes[7] = static_cast<char>(p.id);   // the processor byte
        EXPECT_EQ(bytes, plainBytes) << p.name;
    }
}

TEST(Sigmake, InputsByWildcardPlusAndDefaultExtension)
{
    TempDir dir;
    sigtest::WriteFile(dir / "b.pat", sigtest::PatText({kPutc}));
    sigtest::WriteFile(dir / "a.pat", sigtest::PatText({kRet}));
    sigtest::WriteFile(dir / "c.pat", sigtest::PatText({Q + " 00 0000 0005 :0000 _get "}));
    // *.pat and ?.pat must not pick up c.pattern; reading it would make the run fail.
    sigtest::WriteFile(dir / "c.pattern", "not a pattern file");
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        size_t modules;
    };
    // Each .pat file holds one module. "a.pat+c.pat" joins two files in one argument, and "a" and
    // "b" get .pat added, so they count two modules each.
    const std::vector<Case> cases = {
        {"wildcard", {dir / "*.pat"}, 3},
        {"question mark", {dir / "?.pat"}, 3},
        {"joined with +", {dir / "a.pat+" + dir / "c.pat"}, 2},
        {"several arguments, default extension", {dir / "a", dir / "b"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.inputs;
        // Every case writes to "out", which gets .sig added, so out.sig is rewritten and read back
        // per case.
        args.push_back(dir / "out");
        ToolRun run = Sigmake(args);
        ASSERT_EQ(run.status, flair::kSigmakeOk) << c.what << ": " << run.err;
        flair::SigFile sig = ReadSig(dir / "out.sig");
        size_t modules = 0;
        for (const flair::SigLeaf& leaf : sig.leaves)
            modules += leaf.modules.size();
        EXPECT_EQ(modules, c.modules) << c.what;
    }
#ifdef _WIN32
    // Windows hands the wildcard over unexpanded and matches names without regard to case.
    ToolRun upper = Sigmake({dir / "*.PAT", dir / "out.sig"});
    EXPECT_EQ(upper.status, flair::kSigmakeOk) << upper.err;
#endif
}

TEST(Sigmake, LibraryWithoutCodeAmongOthersAddsNothingAndIsNamed)
{
    // Brantle runs the tool over every pattern file of its work folder; a GUID library's file
    // holds only the closing line.
    TempDir dir;
    sigtest::WriteFile(dir / "a.pat", sigtest::PatText({kRet}));
    // A file holding only the closing "---" line has no modules. Among other inputs it adds
    // nothing and is named on standard output instead of failing the run.
    sigtest::WriteFile(dir / "dxguid.pat", "---\n");
    ToolRun run = Sigmake({dir / "*.pat", dir / "IDA.sig"});
    ASSERT_EQ(run.status, flair::kSigmakeOk) << run.err;
    EXPECT_NE(run.out.find("dxguid.pat: no modules (a library without code)"), std::string::npos) << run.out;
    // A file that does have modules gets no such line.
    EXPECT_EQ(run.out.find("a.pat: no modules"), std::string::npos) << run.out;
    flair::SigFile sig = ReadSig(dir / "IDA.sig");
    ASSERT_EQ(sig.leaves.size(), 1u);
    EXPECT_EQ(sig.leaves[0].modules[0].names[0].name, "_ret");
}

TEST(Sigmake, ErrorsExitWithStatusTwoAndWriteNothing)
{
    struct Case {
        const char* what;
        std::vector<std::string> pat;           // a.pat lines; empty: no a.pat
        std::string exc;                        // IDA.exc text; empty: none
        std::vector<std::string> args;          // "DIR/" is replaced by the folder
        std::string expected;                   // part of the error text
        std::string folder = "";                // a folder made under this name first; empty: none
    };
    // "bad exclusions line" has no header, so the file is read and its second line fails with that
    // line number. The report and exclusions-to-write cases use colliding modules so the run gets
    // as far as writing those files.
    std::vector<Case> cases = {
        {"bad pattern line", {kPutc, "0102 00 0000 0001 :0000 _x "}, "", {"DIR/a.pat", "DIR/IDA.sig"}, "a.pat:2: the pattern must be 64"},
        {"missing input", {}, "", {"DIR/a.pat", "DIR/IDA.sig"}, "a.pat: cannot open"},
        {"no file matches", {}, "", {"DIR/*.pattern", "DIR/IDA.sig"}, "*.pattern: no file matches"},
        {"bad exclusions line", {kPutc, kFputc}, "\r\n_putc 00\r\n", {"DIR/a.pat", "DIR/IDA.sig"}, "IDA.exc:2: expected a name"},
        {"only a library without code", {}, "", {"DIR/empty.pat", "DIR/IDA.sig"}, "the pattern files hold no modules"},
        {"unknown switch", {kRet}, "", {"-q", "DIR/a.pat", "DIR/IDA.sig"}, "unknown switch -q"},
        {"only one file", {kRet}, "", {"DIR/a.pat"}, "give at least one pattern file and the signature file"},
        {"bad application bits", {kRet}, "", {"-a10000", "DIR/a.pat", "DIR/IDA.sig"}, "-a needs hexadecimal"},
        {"unknown processor", {kRet}, "", {"-psparc", "DIR/a.pat", "DIR/IDA.sig"}, "-p needs the processor: 386, arm, mips or ppc"},
        {"version not written", {kRet}, "", {"-v8", "DIR/a.pat", "DIR/IDA.sig"}, "-v needs the signature file version, 9 or 10"},
        {"library name too long", {kRet}, "", {"-n" + std::string(256, 'n'), "DIR/a.pat", "DIR/IDA.sig"},
         "longer than 255 bytes"},
        {"a folder as input", {kRet}, "", {"DIR/lib.pat", "DIR/IDA.sig"}, "lib.pat: not an ordinary file (a folder)", "lib.pat"},
        {"a folder named without extension", {kRet}, "", {"DIR/lib", "DIR/IDA.sig"}, "lib: not an ordinary file (a folder)", "lib"},
        {"a folder as output", {kRet}, "", {"DIR/a.pat", "DIR/IDA.sig"}, "IDA.sig: not an ordinary file (a folder)", "IDA.sig"},
        {"a folder as the report", {kPutc, kFputc}, "", {"DIR/a.pat", "DIR/IDA.sig"}, "IDA.err: not an ordinary file (a folder)",
         "IDA.err"},
        {"a folder as exclusions file to read", {kRet}, "", {"-x", "DIR/choices.exc", "DIR/a.pat", "DIR/IDA.sig"},
         "choices.exc: not an ordinary file (a folder)", "choices.exc"},
        {"a folder as exclusions file to write", {kPutc, kFputc}, "", {"-x", "DIR/choices.exc", "DIR/a.pat", "DIR/IDA.sig"},
         "choices.exc: not an ordinary file (a folder)", "choices.exc"},
        {"a file where the input's folder should be", {kRet}, "", {"DIR/a.pat/b.pat", "DIR/IDA.sig"}, "b.pat: cannot open ("},
        {"a file where the output's folder should be", {kRet}, "", {"DIR/a.pat", "DIR/a.pat/IDA.sig"}, "IDA.sig: cannot create ("},
    };
#ifndef _WIN32
    // Read, a device never ends.
    cases.push_back({"a device as input", {kRet}, "", {"/dev/zero", "DIR/IDA.sig"}, "/dev/zero: not an ordinary file (a device)"});
    cases.push_back({"a device as exclusions file", {kRet}, "", {"-x/dev/zero", "DIR/a.pat", "DIR/IDA.sig"},
                     "/dev/zero: not an ordinary file (a device)"});
#endif
    for (const Case& c : cases) {
        TempDir dir;
        if (!c.pat.empty())
            sigtest::WriteFile(dir / "a.pat", sigtest::PatText(c.pat));
        // empty.pat, only a closing line, is made in every case. This gives "only a library
        // without code" an input with no modules.
        sigtest::WriteFile(dir / "empty.pat", "---\r\n");
        if (!c.exc.empty())
            sigtest::WriteFile(dir / "IDA.exc", c.exc);
        if (!c.folder.empty())
            std::filesystem::create_directory(dir / c.folder);
        // Comparing the folder's names before and after the run requires a failing run to create
        // and remove nothing.
        std::vector<std::string> before = dir.Names();
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // Arguments starting "DIR/" are rewritten into this case's folder; switches and
            // /dev/zero pass through as they are.
            if (a.rfind("DIR/", 0) == 0)
                a = dir / a.substr(4);
            args.push_back(a);
        }
        ToolRun run = Sigmake(args);
        EXPECT_EQ(run.status, flair::kSigmakeError) << c.what;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(dir.Names(), before) << c.what;
        // A folder standing where a file is named must still be there after the failed run.
        if (!c.folder.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(dir / c.folder)) << c.what;
        }
    }
}

TEST(Sigmake, HelpPrintsUsage)
{
    // -h alone needs no files, ends with kSigmakeOk and starts standard output with the usage
    // text.
    ToolRun run = Sigmake({"-h"});
    EXPECT_EQ(run.status, flair::kSigmakeOk);
    EXPECT_EQ(run.out.rfind("usage: sigmake", 0), 0u) << run.out;
}

// The real executable, run the way Brantle runs it: from the working folder, with relative
// "tempfile" arguments, and the exit status it leaves.
int RunTool(const std::string& folder, const std::string& arguments)
{
    std::string exe = SIGMAKE_EXE;
#ifdef _WIN32
    for (char& c : exe)
        if (c == '/')
            c = '\\';
    // After the slashes are turned into backslashes, a path starting at the root gets the Z: drive
    // the existing comment describes.
    if (exe[0] == '\\')
        exe = "Z:" + exe;   // the build tree seen through Wine's drive for the Unix root
    // cd /d changes the drive as well as the folder. Output is discarded, so only the exit status
    // is seen.
    std::string command = "cd /d \"" + folder + "\" && \"" + exe + "\" " + arguments + " >NUL 2>NUL";
    return std::system(command.c_str());
#else
    // A 32-bit build's tools are started through the emulator that runs its tests.
    const std::string emulator = TOOL_EMULATOR;
    // The arguments are appended as given, so the caller's quoting decides what the shell expands.
    std::string command = "cd '" + folder + "' && " + (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + exe + "' " +
                          arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // std::system returns a wait status here. WEXITSTATUS takes the exit code, and a run that did
    // not exit normally gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

TEST(Sigmake, ExecutableRunsTheCycleWithExitStatuses)
{
    TempDir dir;
    // The inputs live in a subfolder and are named relative to dir, since RunTool changes into dir
    // first.
    std::filesystem::create_directory(dir / "tempfile");
    sigtest::WriteFile(dir / "tempfile/0.pat", sigtest::PatText({kPutc, kRet}));
    sigtest::WriteFile(dir / "tempfile/1.pat", sigtest::PatText({kFputc}));
#ifdef _WIN32
    const std::string args = "tempfile\\*.pat tempfile\\IDA.sig";
#else
    // The single quotes stop the shell from expanding the wildcard, so the tool expands it itself,
    // as it must on Windows.
    const std::string args = "'tempfile/*.pat' tempfile/IDA.sig";
#endif
    // The exit status is 1 when the run stops with collisions, 0 once the header is cut, and 2 for
    // a missing input.
    EXPECT_EQ(RunTool(dir.Path(), args), 1);
    EXPECT_TRUE(flair::FileExists(dir / "tempfile/IDA.exc"));
    EXPECT_FALSE(flair::FileExists(dir / "tempfile/IDA.sig"));
    CutLikeBrantle(dir / "tempfile/IDA.exc");
    EXPECT_EQ(RunTool(dir.Path(), args), 0);
    EXPECT_TRUE(flair::FileExists(dir / "tempfile/IDA.sig"));
    EXPECT_EQ(RunTool(dir.Path(), "tempfile/missing.pat out.sig"), 2);
}

}  // namespace

}  // namespace sigmake_test
