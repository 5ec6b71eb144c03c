// The pattern stage end to end: the real Brantle.exe in a working folder of its own, entries
// typed and added through the dialog, Generate pressed, and what the log pane, the message boxes,
// the tools' command lines and tempfile\ show afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "resource.h"

namespace e2e {
namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string ReadPat(const std::string& work, int n)
{
    std::string text;
    ReadBytes(JoinPath(TempFolder(work), std::to_string(n) + ".pat"), text);
    return text;
}

// Stand-in tools that write what the real ones would, for tests where the content does not count.
const char kPcfWritesPattern[] = "output ---\\r\\n\n";
const char kSigmakeWritesSignature[] = "output stand-in signature\n";

using PatternStage = E2eTest;

TEST_F(PatternStage, OneFolderOfLibrariesGoesIntoOnePatternFile)
{
    LayOut(PcfExe(), SigmakeExe());
    std::string libs = JoinPath(root, "libs");
    PlaceLibrary("alpha", "libs\\alpha.lib");
    PlaceLibrary("beta", "libs\\beta.lib");
    ASSERT_TRUE(WriteBytes(JoinPath(libs, "notes.txt"), "not a library"));

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, {libs}));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << end.box.text;
    EXPECT_EQ(end.log, EntryLines({libs}) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + SigDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"0.pat", "IDA.sig"}));
    // Both libraries of the folder, through the "*.lib" the tool was given.
    std::string pat = ReadPat(work, 0);
    EXPECT_TRUE(Contains(pat, " _alpha_sum")) << pat;
    EXPECT_TRUE(Contains(pat, " _beta_mix")) << pat;
}

TEST_F(PatternStage, EntriesAreNumberedFromZeroInListOrder)
{
    LayOut(PcfExe(), SigmakeExe());
    const std::vector<std::string> entries = {
        JoinPath(root, "first"),
        PlaceLibrary("beta", "second\\beta.lib"),
        JoinPath(root, "third"),
    };
    PlaceLibrary("alpha", "first\\alpha.lib");
    PlaceLibrary("left", "third\\left.lib");

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << end.box.text;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + PatAnnounce(1) + PatDone(1) +
                           PatAnnounce(2) + PatDone(2) + kSigAnnounce + SigDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"0.pat", "1.pat", "2.pat", "IDA.sig"}));
    // Each pattern file holds its own entry's library and no other.
    const struct { int n; const char* own; std::vector<const char*> others; } files[] = {
        {0, " _alpha_sum", {" _beta_mix", " _left_own"}},
        {1, " _beta_mix", {" _alpha_sum", " _left_own"}},
        {2, " _left_own", {" _alpha_sum", " _beta_mix"}},
    };
    for (const auto& file : files) {
        std::string pat = ReadPat(work, file.n);
        EXPECT_TRUE(Contains(pat, file.own)) << file.n << ".pat: " << pat;
        for (const char* other : file.others)
            EXPECT_FALSE(Contains(pat, other)) << file.n << ".pat holds " << other;
    }
}

TEST_F(PatternStage, EleventhEntryWritesTenDotPat)
{
    // Stand-in tools: this is about numbering, and eleven real runs add nothing to it.
    LayOut("", "");
    UseStandIn("pcf", kPcfWritesPattern, false);
    UseStandIn("sigmake", kSigmakeWritesSignature, false);
    std::vector<std::string> entries;
    for (int i = 0; i < 11; ++i)
        entries.push_back(JoinPath(root, "folder" + std::to_string(i)));

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    std::vector<ToolCall> calls = ReadToolCalls(ToolsFolder(work));
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[10].commandLine,
              "\"" + PcfPath() + "\" \"" + JoinPath(root, "folder10") + "\\*.lib\" tempfile\\10.pat");
    std::string expected = EntryLines(entries);
    for (int n = 0; n < 11; ++n)
        expected += PatAnnounce(n) + PatDone(n);
    EXPECT_EQ(end.log, expected + kSigAnnounce + SigDone(OutputPath()));
    EXPECT_TRUE(FileExists(JoinPath(TempFolder(work), "10.pat")));
}

// The kind of an entry is decided by its last three letters, in any case; the recorded command
// lines show which form each entry took. The real pcf runs behind the stand-in, so an entry that
// the tool cannot read shows its failure line.
TEST_F(PatternStage, EntryKindAndQuotingByShape)
{
    LayOut(PcfExe(), SigmakeExe());
    UseStandIn("pcf", "", true);
    PlaceLibrary("alpha", "stdlib\\alpha.lib");
    PlaceLibrary("alpha", "lib folder\\alpha.lib");
    PlaceLibrary("beta", "plain\\beta.lib");
    const struct {
        const char* what;
        std::string entry;
        bool library;   // passed as a library file, without "\*.lib"
        bool patMade;
    } cases[] = {
        {"folder", JoinPath(root, "plain"), false, true},
        {"upper-case .LIB", PlaceLibrary("beta", "upper\\BETA.LIB"), true, true},
        {"mixed-case .Lib", PlaceLibrary("alpha", "mixed\\Alpha.Lib"), true, true},
        {"library path with a blank", PlaceLibrary("beta", "with blank\\beta copy.lib"), true, true},
        {"folder with a blank", JoinPath(root, "lib folder"), false, true},
        {"folder whose name ends in lib", JoinPath(root, "stdlib"), true, false},
        {"entry shorter than three bytes", "ab", false, false},
    };
    std::vector<std::string> entries;
    for (const auto& c : cases)
        entries.push_back(c.entry);

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);
    ASSERT_TRUE(end.ended);

    std::vector<ToolCall> calls = ReadToolCalls(ToolsFolder(work));
    ASSERT_EQ(calls.size(), std::size(cases));
    std::string expectedLog = EntryLines(entries);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        std::string input = c.library ? c.entry : c.entry + "\\*.lib";
        EXPECT_EQ(calls[n].commandLine, "\"" + PcfPath() + "\" \"" + input + "\" tempfile\\" + std::to_string(n) + ".pat")
            << c.what;
        EXPECT_EQ(FileExists(JoinPath(TempFolder(work), std::to_string(n) + ".pat")), c.patMade) << c.what;
        expectedLog += PatAnnounce(static_cast<int>(n)) + (c.patMade ? PatDone(static_cast<int>(n)) : PatFailed(static_cast<int>(n)));
    }
    EXPECT_EQ(end.log.substr(0, expectedLog.size()), expectedLog);
    EXPECT_EQ(end.log.substr(expectedLog.size()), kSigAnnounce + SigDone(OutputPath()));
}

// With a blank in the working folder's path, an unquoted tool path would be taken up to the
// blank: Windows tries "<parent>\work.exe" first. A decoy sits there and must never run; the
// tools record the command lines they got. Both libraries hold the same function under two
// names, so the signature tool runs twice and both of its command lines show too.
TEST_F(PatternStage, WorkingFolderWithABlankQuotesEveryPath)
{
    work = JoinPath(root, "work dir");
    LayOut(PcfExe(), SigmakeExe());
    UseStandIn("pcf", "", true);
    UseStandIn("sigmake", "", true);
    ASSERT_TRUE(CopyOneFile(StandInExe(), JoinPath(root, "work.exe")));
    const std::vector<std::string> entries = {JoinPath(root, "left libs"),
                                              PlaceLibrary("right", "right libs\\right side.lib")};
    PlaceLibrary("left", "left libs\\left.lib");

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.text, kComplete);
    if (end.box.window)
        AnswerAndWait(run, end.box, IDOK);

    EXPECT_FALSE(FileExists(JoinPath(root, "calls.txt"))) << "the decoy " << JoinPath(root, "work.exe") << " ran";
    std::vector<ToolCall> calls = ReadToolCalls(ToolsFolder(work));
    const std::vector<std::string> expected = {
        "\"" + PcfPath() + "\" \"" + entries[0] + "\\*.lib\" tempfile\\0.pat",
        "\"" + PcfPath() + "\" \"" + entries[1] + "\" tempfile\\1.pat",
        "\"" + SigmakePath() + "\" tempfile\\*.pat \"" + OutputPath() + "\"",
        "\"" + SigmakePath() + "\" tempfile\\*.pat tempfile\\IDA.sig",
    };
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(calls[i].commandLine, expected[i]) << "call " << i;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + PatAnnounce(1) + PatDone(1) + kSigAnnounce +
                           kExcFound + kExcDone + RerunDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), std::vector<std::string>{"IDA.sig"});
}

TEST_F(PatternStage, EmptyListShowsItsNoticeAndRunsNothing)
{
    LayOut("", "");
    UseStandIn("pcf", "", false);
    UseStandIn("sigmake", "", false);
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, {}));
    const std::string helpText = LogText(run.dialog);

    ChainEnd end = GenerateAndWait(run);
    ASSERT_NE(end.box.window, nullptr) << "no message box";
    EXPECT_EQ(end.box.text, kAddEntries);
    EXPECT_EQ(end.box.caption, kNotice);
    EXPECT_EQ(end.box.owner, nullptr);
    EXPECT_EQ(end.box.icon, 0u);
    EXPECT_EQ(end.box.buttons, std::vector<int>{IDOK});

    ChainEnd after = AnswerAndWait(run, end.box, IDOK);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.box.window, nullptr) << "a second box: " << after.box.text;
    EXPECT_EQ(after.log, helpText);
    EXPECT_TRUE(ReadToolCalls(ToolsFolder(work)).empty());
    EXPECT_TRUE(TempfileNames().empty());
}

// A missing pattern tool and a library it cannot read each give that entry's failure line, and
// the next entry is still processed.
TEST_F(PatternStage, PatternToolMissingFailsEveryEntry)
{
    LayOut("", SigmakeExe());
    const std::vector<std::string> entries = {PlaceLibrary("alpha", "libs\\alpha.lib"),
                                              PlaceLibrary("beta", "libs\\beta.lib")};
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatFailed(0) + PatAnnounce(1) + PatFailed(1));
    // With no pattern file the signature stage stops with its error box.
    ASSERT_NE(end.box.window, nullptr);
    EXPECT_EQ(end.box.text, kNoPatFile);
    AnswerAndWait(run, end.box, IDOK);
    EXPECT_TRUE(TempfileNames().empty());
}

TEST_F(PatternStage, CorruptLibraryFailsOnlyItsEntry)
{
    LayOut(PcfExe(), SigmakeExe());
    std::string corrupt = JoinPath(root, "libs\\corrupt.lib");
    ASSERT_TRUE(MakeFolders(JoinPath(root, "libs")));
    ASSERT_TRUE(WriteBytes(corrupt, "!<arch>\nthis member header is cut short"));
    const std::vector<std::string> entries = {corrupt, PlaceLibrary("beta", "libs\\beta.lib")};

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << end.box.text;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatFailed(0) + PatAnnounce(1) + PatDone(1) +
                           kSigAnnounce + SigDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"1.pat", "IDA.sig"}));
}

// A library compiled for link-time code generation holds no machine code: pcf fails on it, so
// its entry is logged as failed and not as a success with an empty pattern file; so is a folder
// entry that holds it beside a sound library. The entry after them still counts.
TEST_F(PatternStage, LinkTimeCodeLibraryFailsItsEntry)
{
    LayOut(PcfExe(), SigmakeExe());
    const std::vector<std::string> entries = {PlaceLibrary("lto", "lto\\bitcode.lib"), JoinPath(root, "mixed"),
                                              PlaceLibrary("beta", "sound\\beta.lib")};
    PlaceLibrary("lto", "mixed\\bitcode.lib");
    PlaceLibrary("alpha", "mixed\\alpha.lib");

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << end.box.text;
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatFailed(0) + PatAnnounce(1) + PatFailed(1) + PatAnnounce(2) +
                           PatDone(2) + kSigAnnounce + SigDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"2.pat", "IDA.sig"}));
}

// Pattern and exclusions files of an earlier run would go into this run's signature; they are
// gone before the first tool starts, while the signature file stays.
TEST_F(PatternStage, StaleWorkFilesAreRemovedBeforeTheFirstTool)
{
    LayOut(PcfExe(), SigmakeExe());
    UseStandIn("pcf", "", true);
    const std::string temp = TempFolder(work);
    // A well-formed pattern file: left in place, its module would reach the signature.
    ASSERT_TRUE(WriteBytes(JoinPath(temp, "7.pat"),
                           "5589E58B450C8B55080FAFC25DC3" + std::string(36, '.') + " 00 0000 000E :0000 _stale_module\r\n---\r\n"));
    ASSERT_TRUE(WriteBytes(JoinPath(temp, "OLD.PAT"), "---\r\n"));
    ASSERT_TRUE(WriteBytes(JoinPath(temp, "IDA.exc"), ";--------- (delete these lines to allow sigmake to read this file)\r\n"));
    ASSERT_TRUE(WriteBytes(JoinPath(temp, "IDA.err"), "old report\r\n"));
    ASSERT_TRUE(WriteBytes(JoinPath(temp, "IDA.sig"), "old signature"));
    const std::vector<std::string> entries = {PlaceLibrary("beta", "libs\\beta.lib")};

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    std::vector<ToolCall> calls = ReadToolCalls(ToolsFolder(work));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tempfile, "IDA.sig");
    EXPECT_EQ(end.log, EntryLines(entries) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + SigDone(OutputPath()));
    EXPECT_EQ(TempfileNames(), (std::vector<std::string>{"0.pat", "IDA.sig"}));
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(SignatureNames(OutputPath(), names, error)) << error;
    EXPECT_EQ(std::count(names.begin(), names.end(), "_stale_module"), 0);
}

// A second Generate while a chain runs: the slow stand-in pattern tool leaves plenty of time for
// two chains to overlap. They must not: the tools run one after another, and the second chain
// finds the list already emptied only after the first chain has ended.
TEST_F(PatternStage, SecondGenerateWaitsForTheFirstChain)
{
    LayOut(PcfExe(), SigmakeExe());
    UseStandIn("pcf", "sleep 700\n", true);
    UseStandIn("sigmake", "", true);
    const std::vector<std::string> entries = {PlaceLibrary("alpha", "libs\\alpha.lib"),
                                              PlaceLibrary("beta", "libs\\beta.lib")};
    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, entries));

    run.idleThreads = ThreadCount(run.processId);
    ASSERT_TRUE(Click(run.dialog, IDC_GENERATE));
    ASSERT_TRUE(Click(run.dialog, IDC_GENERATE));
    ChainEnd end = WaitForChainEnd(run);

    const std::string firstChain =
        EntryLines(entries) + PatAnnounce(0) + PatDone(0) + PatAnnounce(1) + PatDone(1) + kSigAnnounce + SigDone(OutputPath());
    ASSERT_NE(end.box.window, nullptr) << "the second chain showed no box; log: " << end.log;
    EXPECT_EQ(end.box.text, kAddEntries);
    EXPECT_EQ(end.log, firstChain) << "the second chain's box came before the first chain had ended";
    bool overlapped = true;
    std::vector<ToolCall> calls = ReadToolCalls(ToolsFolder(work), &overlapped);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(calls.size(), 3u);
    for (const ToolCall& call : calls)
        EXPECT_TRUE(call.ended) << call.commandLine;

    ChainEnd after = AnswerAndWait(run, end.box, IDOK);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.log, firstChain);
    EXPECT_EQ(ReadToolCalls(ToolsFolder(work)).size(), 3u);
}

// The check box decides how each tool's console starts; the stand-in records what it was given.
TEST_F(PatternStage, ShowConsoleBoxDecidesHowToolsStart)
{
    const struct { bool tick; bool hidden; } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick ? "ticked" : "not ticked");
        LayOut("", "");
        UseStandIn("pcf", kPcfWritesPattern, false);
        UseStandIn("sigmake", kSigmakeWritesSignature, false);
        BrantleRun run;
        ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, {JoinPath(root, "libs")}));
        SetShowConsole(run.dialog, c.tick);
        ChainEnd end = GenerateAndWait(run);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.box.window, nullptr) << end.box.text;
        std::vector<ToolCall> calls = ReadToolCalls(ToolsFolder(work));
        ASSERT_EQ(calls.size(), 2u);
        for (const ToolCall& call : calls)
            EXPECT_EQ(call.hidden, c.hidden) << call.commandLine;
    }
}

}  // namespace
}  // namespace e2e
