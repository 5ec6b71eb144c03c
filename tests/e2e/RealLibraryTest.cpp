// Real libraries through the dialog: a folder holding the x64 and the ARM Microsoft C runtimes
// (from ../shared beside the project) gives one pattern file with the kit's lines of both, in
// the libraries' name order, and an IDA.sig. The libraries hold colliding functions, so the run
// goes through collision resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "SharedFiles.h"

namespace e2e {
namespace {

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

using RealLibrary = E2eTest;

TEST_F(RealLibrary, RuntimeFolderGivesThePatternFileAndASignature)
{
    const std::string shared = WindowsPath(E2E_SHARED_FIXTURES) + "\\flirt-corpus\\cmt\\windows\\";
    // pcf takes the folder's libraries in name order: ARM, then x64.
    const std::vector<std::string> libraries = {"libcmt_15_msvc_arm", "libcmt_15_msvc_x64"};
    std::vector<std::string> kitLines;
    for (const std::string& library : libraries) {
        std::string kitPattern;
        if (!FileExists(shared + library + ".lib") || !ReadBytes(shared + library + ".pat", kitPattern)) {
            SHARED_FILES_MISSING(shared + library + ".lib or .pat");
        }
        const std::vector<std::string> lines = sharedfiles::PatternLines(kitPattern);
        kitLines.insert(kitLines.end(), lines.begin(), lines.end());
    }

    LayOut(PcfExe(), SigmakeExe());
    // The stand-in keeps the pattern file before sigmake's first run: the chain ends with
    // tempfile\ cleaned.
    UseStandIn("sigmake", "@1 copy tempfile\\0.pat kept-0.pat\n", true);
    const std::string folder = JoinPath(root, "runtime");
    ASSERT_TRUE(MakeFolders(folder));
    for (const std::string& library : libraries)
        ASSERT_TRUE(CopyOneFile(shared + library + ".lib", JoinPath(folder, library + ".lib")));

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, {folder}));
    ChainEnd end = GenerateAndWait(run, 180000);

    ASSERT_TRUE(end.ended) << end.log;
    EXPECT_EQ(end.log, EntryLines({folder}) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + kExcFound + kExcDone +
                           RerunDone(OutputPath()));
    ASSERT_NE(end.box.window, nullptr) << "no completion box; log: " << end.log;
    EXPECT_EQ(end.box.text, kComplete);
    EXPECT_EQ(TempfileNames(), std::vector<std::string>{"IDA.sig"});

    std::string ours;
    ASSERT_TRUE(ReadBytes(JoinPath(ToolsFolder(work), "kept-0.pat"), ours));
    const std::vector<std::string> ourLines = sharedfiles::PatternLines(ours);
    EXPECT_EQ(ourLines.size(), kitLines.size());
    EXPECT_TRUE(ourLines == kitLines) << "the pattern file differs from the kit's lines of the two libraries";

    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(SignatureNames(OutputPath(), names, error)) << error;
    EXPECT_TRUE(Has(names, "__scrt_fastfail"));   // in both libraries
    EXPECT_TRUE(Has(names, "_Init_thread_abort"));
    EXPECT_TRUE(Has(names, "__rt_sdiv"));          // ARM only: the division helper
    EXPECT_TRUE(Has(names, "?(collision)"));

    AnswerAndWait(run, end.box, IDOK);
}

}  // namespace
}  // namespace e2e
