// The signature and collision stages end to end: the real Brantle.exe with our pcf and sigmake
// (or a stand-in where a test needs the tool to misbehave), checked by the log pane, the message
// boxes, the files left in tempfile\ and the signature file read back with our own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "resource.h"

namespace e2e {
namespace {

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An exclusions file as our sigmake writes it for one colliding pair; only the header's last
// line matters to Brantle.
const char kExclusions[] =
    ";--------- (delete these lines to allow sigmake to read this file)\r\n"
    "; add '+' at the start of a line to select a module\r\n"
    "; add '-' if you are not sure about the selection\r\n"
    "; do nothing if you want to exclude all modules\r\n"
    "\r\n"
    "_left_checksum                                    \t1C 4D2A 558BEC\r\n"
    "_right_checksum                                   \t1C 4D2A 558BEC\r\n";

// Stand-in lines that write an exclusions file: the escapes are the stand-in's own.
std::string WriteExclusionsLine(const std::string& text)
{
    std::string escaped;
    for (char c : text)
        escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return "write tempfile\\IDA.exc " + escaped + "\n";
}

using SignatureStage = E2eTest;

TEST_F(SignatureStage, CleanBuildReportsTheOutputPathAndKeepsPatternFiles)
{
    LayOut(PcfExe(), SigmakeExe());
    const std::vector<std::string> entries = {PlaceLibrary("alpha", "libs\\alpha.lib"),
                                              PlaceLibrary("beta", "libs\\beta.lib")};
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << "unexpected box: " << end.box.text;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + PatAnnounce(1) + PatDone(1) + kSigAnnounce +
                           SigDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"0.pat", "1.pat", "IDA.sig"}));
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(SignatureNames(OutputPath(), names, error)) << error;
    for (const char* name : {"_alpha_sum", "_alpha_scale", "_beta_mix", "_beta_clamp"})
        EXPECT_TRUE(Has(names, name)) << name;
}

// Two libraries define the same function body under different names. sigmake leaves an
// exclusions file; Brantle cuts its header, reruns sigmake into tempfile\IDA.sig, cleans the work
// folder and announces completion. The stand-in in front of sigmake keeps a copy of the
// exclusions file as the first run wrote it and as the rerun found it.
TEST_F(SignatureStage, CollisionIsCutRerunAndCleanedUp)
{
    LayOut(PcfExe(), SigmakeExe());
    UseStandIn("sigmake", "@1 real\n@1 copy tempfile\\IDA.exc written.exc\n@2 copy tempfile\\IDA.exc cut.exc\n", true);
    const std::vector<std::string> entries = {PlaceLibrary("left", "libs\\left.lib"),
                                              PlaceLibrary("right", "libs\\right.lib")};
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    ASSERT_NE(end.box.window, nullptr) << "no completion box; log: " << end.log;
    EXPECT_EQ(end.box.text, kComplete);
    EXPECT_EQ(end.box.caption, kNotice);
    EXPECT_EQ(end.box.icon, static_cast<UINT>(MB_ICONINFORMATION));
    EXPECT_EQ(end.box.owner, run.dialog);
    EXPECT_EQ(end.box.buttons, std::vector<int>{IDOK});
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + PatAnnounce(1) + PatDone(1) + kSigAnnounce +
                           kExcFound + kExcDone + RerunDone(OutputPath()));
    // The work folder is emptied before the box shows.
    EXPECT_EQ(TempfileNames(), std::vector<std::string>{"IDA.sig"});

    std::string written, cut;
    ASSERT_TRUE(ReadBytes(JoinPath(ToolsFolder(work), "written.exc"), written));
    ASSERT_TRUE(ReadBytes(JoinPath(ToolsFolder(work), "cut.exc"), cut));
    size_t marker = written.find(kExcMarker);
    ASSERT_NE(marker, std::string::npos) << written;
    EXPECT_EQ(cut, written.substr(marker + std::strlen(kExcMarker)));

    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(SignatureNames(OutputPath(), names, error)) << error;
    EXPECT_TRUE(Has(names, "?(collision)"));
    EXPECT_TRUE(Has(names, "_left_own"));
    EXPECT_TRUE(Has(names, "_right_own"));
    EXPECT_FALSE(Has(names, "_left_checksum"));
    EXPECT_FALSE(Has(names, "_right_checksum"));

    ChainEnd after = AnswerAndWait(run, end.box, IDOK);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.box.window, nullptr);
    EXPECT_EQ(after.log, end.log);
}

// Without any pattern file the signature stage stops before sigmake with its error box.
TEST_F(SignatureStage, NoPatternFileShowsErrorBox)
{
    LayOut(PcfExe(), "");
    UseStandIn("sigmake", "", false);
    std::string corrupt = JoinPath(root, "corrupt.lib");
    ASSERT_TRUE(WriteBytes(corrupt, "not an archive at all"));
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, {corrupt}));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_NE(end.box.window, nullptr) << "no box; log: " << end.log;
    EXPECT_EQ(end.box.text, kNoPatFile);
    EXPECT_EQ(end.box.caption, kError);
    EXPECT_EQ(end.box.owner, nullptr);
    EXPECT_EQ(end.box.icon, 0u);
    const std::string expectedLog = EntryLines({corrupt}) + PatAnnounce(0) + PatFailed(0);
    EXPECT_EQ(end.log, expectedLog);

    ChainEnd after = AnswerAndWait(run, end.box, IDOK);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.box.window, nullptr) << after.box.text;
    EXPECT_EQ(after.log, expectedLog);
    EXPECT_TRUE(ReadToolCalls(ToolsFolder(work)).empty()) << "sigmake ran";
    EXPECT_TRUE(TempfileNames().empty());
}

// sigmake cannot start, or runs and writes no signature: the failure line ends the chain, and
// nothing is cleaned away. An IDA.sig left by an earlier run does not count as this run's.
TEST_F(SignatureStage, SignatureToolFailureIsReported)
{
    enum Tool { Missing, NotAProgram, WritesNothing };
    const struct { const char* what; Tool tool; bool oldSignature; } cases[] = {
        {"sigmake.exe missing", Missing, false},
        {"sigmake.exe not a program", NotAProgram, false},
        {"sigmake writes nothing", WritesNothing, false},
        {"sigmake writes nothing, an old IDA.sig is there", WritesNothing, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayOut(PcfExe(), "");
        if (c.tool == NotAProgram) {
            ASSERT_TRUE(WriteBytes(SigmakePath(), "this is not a program"));
        }
        if (c.tool == WritesNothing)
            UseStandIn("sigmake", "", false);
        const std::string oldSignature = "an old signature";
        if (c.oldSignature) {
            const std::string path = OutputPath();
            ASSERT_TRUE(WriteBytes(path, oldSignature));
            // An hour ago, well before this run's tool starts.
            HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
            t.QuadPart -= 3600ULL * 10000000ULL;
            FILETIME past{t.LowPart, t.HighPart};
            SetFileTime(file, nullptr, nullptr, &past);
            CloseHandle(file);
        }
        const std::vector<std::string> entries = {PlaceLibrary("beta", "libs\\beta.lib")};

        BrantleRun run;
        ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
        ChainEnd end = GenerateAndWait(run);

        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.box.window, nullptr) << "unexpected box: " << end.box.text;
        EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + kSigFailed);
        std::vector<std::string> expectedFiles = {"0.pat"};
        if (c.oldSignature)
            expectedFiles.push_back("IDA.sig");
        EXPECT_EQ(TempfileNames(), expectedFiles);
        if (c.oldSignature) {
            std::string kept;
            EXPECT_TRUE(ReadBytes(OutputPath(), kept));
            EXPECT_EQ(kept, oldSignature);
        }
        if (c.tool == WritesNothing) {
            EXPECT_EQ(ReadToolCalls(ToolsFolder(work)).size(), 1u);
        }
    }
}

// The rerun leaves no signature: failure line, no clean-up (the cut exclusions file and the
// pattern files stay for the user to look at) and no completion box.
TEST_F(SignatureStage, RerunWithoutSignatureIsReportedAndNothingCleaned)
{
    LayOut(PcfExe(), "");
    UseStandIn("sigmake", "@1 " + WriteExclusionsLine(kExclusions), false);
    const std::vector<std::string> entries = {PlaceLibrary("beta", "libs\\beta.lib")};
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << "unexpected box: " << end.box.text;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + kExcFound + kExcDone +
                           kSigFailed);
    EXPECT_EQ(ReadToolCalls(ToolsFolder(work)).size(), 2u);
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"0.pat", "IDA.exc"}));
    std::string exclusions;
    ASSERT_TRUE(ReadBytes(JoinPath(TempFolder(work), "IDA.exc"), exclusions));
    const std::string written = kExclusions;
    EXPECT_EQ(exclusions, written.substr(written.find(kExcMarker) + std::strlen(kExcMarker)));
}

// An exclusions file without the marker line is left as it is and the chain ends after
// announcing it: no rerun, no clean-up, no box.
TEST_F(SignatureStage, ExclusionsFileWithoutMarkerIsLeftAlone)
{
    const std::string unmarked = "; a note that is not the header\r\n\r\n_left_checksum\t1C 4D2A 558BEC\r\n";
    LayOut(PcfExe(), "");
    UseStandIn("sigmake", WriteExclusionsLine(unmarked), false);
    const std::vector<std::string> entries = {PlaceLibrary("beta", "libs\\beta.lib")};
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << "unexpected box: " << end.box.text;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + kExcFound);
    EXPECT_EQ(ReadToolCalls(ToolsFolder(work)).size(), 1u);
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"0.pat", "IDA.exc"}));
    std::string exclusions;
    ASSERT_TRUE(ReadBytes(JoinPath(TempFolder(work), "IDA.exc"), exclusions));
    EXPECT_EQ(exclusions, unmarked);
}

}  // namespace
}  // namespace e2e
