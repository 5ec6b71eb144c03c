// The sigdump command: what it prints of a signature, and the inputs it refuses with one line.
#include "commands/sigdump.h"
#include "flirt/sig.h"
#include "signatures/sigbuild.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace sigdump_test {

namespace {

using sigtest::TempDir;

// Builds a one-module signature in memory, writes it to temporary files and runs the sigdump
// command through RunSigdump, capturing its status, standard output and standard error. With -s
// the output must be just the library name and module count. A plain run must begin with the file
// and version lines and include the module's name. Each input that cannot be read must give
// kSigdumpError, nothing on standard output and exactly one line starting "sigdump: " on standard
// error. A bad file among good ones must not stop the good ones from printing.
const std::string kFunction =
    "5589E583EC0890909090909090909090909090909090909090909090909090C3 00 0000 0020 :0000 _dumped ";

// Runs BuildSignature over the one pattern line with version 9, then formats a SigFile holding the
// built leaves. The name "dump test" and version 9 set here are what the tests' expected text
// matches. A formatting failure is only recorded as a failed expectation, so the caller still gets
// the data, possibly empty.
std::string SignatureBytes()
{
    flair::BuildResult result;
    flair::BuildSignature(sigtest::Modules({kFunction}), {}, 9, result);
    flair::SigFile sig;
    sig.version = 9;
    sig.libraryName = "dump test";
    sig.leaves = std::move(result.leaves);
    std::string data, error;
    EXPECT_TRUE(flair::FormatSig(sig, data, error)) << error;
    return data;
}

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun Sigdump(const std::vector<std::string>& args)
{
    ToolRun run;
    run.status = flair::RunSigdump(args, run.out, run.err);
    return run;
}

TEST(Sigdump, PrintsTheSummaryOrTheWholeSignature)
{
    TempDir dir;
    sigtest::WriteFile(dir / "good.sig", SignatureBytes());
    ToolRun summary = Sigdump({"-s", dir / "good.sig"});
    EXPECT_EQ(summary.status, flair::kSigdumpOk) << summary.err;
    EXPECT_EQ(summary.out, "library: dump test\nmodules: 1\n");
    ToolRun whole = Sigdump({dir / "good.sig"});
    EXPECT_EQ(whole.status, flair::kSigdumpOk) << whole.err;
    // rfind with position 0 matches only at the start, so this requires the output to begin with
    // the file line followed directly by the version line.
    EXPECT_EQ(whole.out.rfind("file: " + (dir / "good.sig") + "\nversion: 9\n", 0), 0u) << whole.out;
    EXPECT_NE(whole.out.find(":0000 _dumped"), std::string::npos) << whole.out;
}

TEST(Sigdump, AnInputThatCannotBeReadGetsOneLineAndStatusTwo)
{
    TempDir dir;
    sigtest::WriteFile(dir / "good.sig", SignatureBytes());
    sigtest::WriteFile(dir / "text.txt", "hello\n");
    std::filesystem::create_directory(dir / "folder.sig");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;   // part of the one line on standard error
    };
    std::vector<Case> cases = {
        {"missing", {dir / "none.sig"}, "none.sig: cannot open ("},
        {"no signature", {dir / "text.txt"}, "text.txt: offset 0: not a signature file"},
        {"a folder", {dir / "folder.sig"}, "folder.sig: not an ordinary file (a folder)"},
        {"a file where a folder should be", {dir / "good.sig/x.sig"}, "x.sig: cannot open ("},
        {"no file matches", {dir / "*.none"}, "*.none: no file matches"},
        {"an unknown switch", {"-q", dir / "good.sig"}, "unknown switch -q"},
    };
#ifndef _WIN32
    cases.push_back({"a device", {"/dev/zero"}, "/dev/zero: not an ordinary file (a device)"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = Sigdump(c.args);
        EXPECT_EQ(run.status, flair::kSigdumpError);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(run.err.rfind("sigdump: ", 0), 0u) << run.err;
        // Counting the newlines makes the message exactly one line, not merely text containing the
        // expected part.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }

    // The files around a bad one are printed all the same; the status still says one failed.
    ToolRun mixed = Sigdump({"-s", dir / "good.sig", dir / "folder.sig", dir / "good.sig"});
    EXPECT_EQ(mixed.status, flair::kSigdumpError);
    // Both summaries of good.sig appear even though folder.sig, between them, failed.
    EXPECT_EQ(mixed.out, "library: dump test\nmodules: 1\nlibrary: dump test\nmodules: 1\n");
    EXPECT_EQ(std::count(mixed.err.begin(), mixed.err.end(), '\n'), 1) << mixed.err;
}

#ifndef _WIN32
TEST(Sigdump, PipeIsReadAsAStream)
{
    testfiles::PipeInput pipe(SignatureBytes());
    ASSERT_TRUE(pipe.Valid());
    ToolRun run = Sigdump({"-s", pipe.Path()});
    EXPECT_EQ(run.status, flair::kSigdumpOk) << run.err;
    EXPECT_EQ(run.out, "library: dump test\nmodules: 1\n");
}
#endif

}  // namespace

}  // namespace sigdump_test
