/*
 * Holds the helpers that the end-to-end tests share. It has the program's texts as raw code page
 * 936 byte literals and builders for the texts that embed an entry number or an output path. It
 * resolves build-product paths from the E2E_* macros and reads a signature file's names back as a
 * flat list. E2eTest::SetUp gives each test an emptied runs\<suite.name> root. LayOut then fills
 * work, which StartWithEntries, UseStandIn and the path getters resolve under, so it comes first.
 */
#include "E2eSupport.h"

#include "flirt/sig.h"

namespace e2e {

// Hex escapes run on over hex digits, so a text that goes on with a-f or 0-9 after a byte
// escape is split into two literals there.
const char kAddEntries[] = "\xc7\xeb\xcc\xed\xbc\xd3\xce\xc4\xbc\xfe\xbb\xf2\xd5\xdf\xc4\xbf\xc2\xbc";
const char kNotice[] = "\xcc\xe1\xca\xbe";
const char kError[] = "\xb4\xed\xce\xf3";
const char kSigAnnounce[] =
    "\r\n---\xd5\xfd\xd4\xda\xc9\xfa\xb3\xc9IDA.sig\xce\xc4\xbc\xfe\xa3\xac\xc7\xeb\xb5\xc8\xb4\xfd...";
const char kExcFound[] =
    "\r\n---\xb2\xfa\xc9\xfa\xc1\xcb" "err\xba\xcd" "exc\xce\xc4\xbc\xfe\xa3\xac\xd5\xfd\xd4\xda\xb4\xa6\xc0\xed"
    "\xa3\xac\xc7\xeb\xc9\xd4\xba\xf3...";
const char kExcDone[] =
    "\r\n---ecx\xce\xc4\xbc\xfe\xb4\xa6\xc0\xed\xcd\xea\xb1\xcf\xa3\xac\xd6\xd8\xd0\xc2\xc9\xfa\xb3\xc9IDA.sig!";
const char kSigFailed[] = "\r\n---IDA.sig\xc9\xfa\xb3\xc9\xca\xa7\xb0\xdc!";
const char kNoPatFile[] =
    "tempfile\xc4\xbf\xc2\xbc\xc0\xef\xc3\xbb\xd3\xd0pat\xce\xc4\xbc\xfe\xa3\xac\xc9\xfa\xb3\xc9\xca\xa7\xb0\xdc!";
const char kComplete[] = "sig\xce\xc4\xbc\xfe\xc9\xfa\xb3\xc9\xcd\xea\xb3\xc9!";
// Plain ASCII, unlike the texts above; tests find it in an exclusions file and compare what
// follows it.
const char kExcMarker[] = "do nothing if you want to exclude all modules";

std::string PatAnnounce(int n)
{
    return "\r\n---\xd5\xfd\xd4\xda\xc9\xfa\xb3\xc9" + std::to_string(n) + ".pat\xce\xc4\xbc\xfe,\xc7\xeb\xb5\xc8\xb4\xfd...";
}

std::string PatDone(int n)
{
    return "\r\n---" + std::to_string(n) + ".pat\xc9\xfa\xb3\xc9\xb3\xc9\xb9\xa6!";
}

std::string PatFailed(int n)
{
    return "\r\n---" + std::to_string(n) + ".pat\xc9\xfa\xb3\xc9\xca\xa7\xb0\xdc!";
}

std::string SigDone(const std::string& output)
{
    // The same as RerunDone except that the path line has no "\r\n---" prefix and no closing
    // dashes line follows.
    return "\r\n---IAD.sig\xce\xc4\xbc\xfe\xc9\xfa\xb3\xc9\xb3\xc9\xb9\xa6\xa3\xa1\r\n\xc9\xfa\xb3\xc9\xc2\xb7\xbe\xb6:" + output;
}

std::string RerunDone(const std::string& output)
{
    // The closing line is 49 '-' characters between two CRLFs, so the text ends in "\r\n" followed
    // by the dashes and a final "\r\n".
    return "\r\n---IAD.sig\xce\xc4\xbc\xfe\xc9\xfa\xb3\xc9\xb3\xc9\xb9\xa6\xa3\xa1\r\n---\xc9\xfa\xb3\xc9\xc2\xb7\xbe\xb6:" +
           output + "\r\n" + std::string(49, '-') + "\r\n";
}

std::string BrantleExe() { return WindowsPath(E2E_BRANTLE_EXE); }
std::string PcfExe() { return WindowsPath(E2E_PCF_EXE); }
std::string SigmakeExe() { return WindowsPath(E2E_SIGMAKE_EXE); }
std::string StandInExe() { return WindowsPath(E2E_STANDIN_EXE); }
std::string DriveExe() { return WindowsPath(E2E_DRIVE_EXE); }

std::string FixtureLibrary(const std::string& name)
{
    // ".lib" is added here, so "alpha" becomes <fixture dir>\alpha.lib.
    return JoinPath(WindowsPath(E2E_FIXTURE_DIR), name + ".lib");
}

std::string SampleLibrary(const std::string& name)
{
    return JoinPath(WindowsPath(E2E_SAMPLES_DIR), name + ".lib");
}

std::string EntryLines(const std::vector<std::string>& entries)
{
    std::string lines;
    for (const std::string& entry : entries)
        lines += entry + "\r\n";
    return lines;
}

bool SignatureNames(const std::string& path, std::vector<std::string>& names, std::string& error)
{
    std::string data;
    if (!ReadBytes(path, data)) {
        error = "cannot read " + path;
        return false;
    }
    flair::SigFile sig;
    // ParseSig fills error itself on failure.
    if (!flair::ParseSig(data, path, sig, error))
        return false;
    // Cleared only after a successful parse, so a failed read leaves the caller's vector as it
    // was.
    names.clear();
    for (const flair::SigLeaf& leaf : sig.leaves) {
        for (const flair::SigModule& module : leaf.modules) {
            for (const flair::SigName& name : module.names)
                names.push_back(name.flags & flair::kNameCollision ? name.name + "(collision)" : name.name);
        }
    }
    return true;
}

void E2eTest::SetUp()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized test names hold '/', which would nest folders, so path separators become '-'.
    for (char& c : name) {
        if (c == '/' || c == '\\')
            c = '-';
    }
    root = JoinPath(JoinPath(CurrentFolder(), "runs"), name);
    work = JoinPath(root, "dist");
    // Removes a previous run's files for the same test first; work itself is not created here but
    // by LayOut.
    RemoveTree(root);
    ASSERT_TRUE(MakeFolders(root)) << root;
}

void E2eTest::LayOut(const std::string& pcf, const std::string& sigmake)
{
    std::string error;
    ASSERT_TRUE(LayOutWorkFolder(work, BrantleExe(), pcf, sigmake, error)) << error;
}

std::string E2eTest::PlaceLibrary(const std::string& fixture, const std::string& relative)
{
    std::string path = JoinPath(root, relative);
    std::string folder = path.substr(0, path.find_last_of('\\'));
    // EXPECT rather than ASSERT, so the path is still returned; the failure is recorded and the
    // test goes on.
    EXPECT_TRUE(MakeFolders(folder)) << folder;
    EXPECT_TRUE(CopyOneFile(FixtureLibrary(fixture), path)) << FixtureLibrary(fixture) << " to " << path;
    return path;
}

void E2eTest::StartWithEntries(BrantleRun& run, const std::vector<std::string>& entries)
{
    std::string error;
    ASSERT_TRUE(StartBrantle(work, run, error)) << error;
    for (const std::string& entry : entries)
        ASSERT_TRUE(AddEntry(run.dialog, entry)) << "adding " << entry;
    // Only checked when entries were added; with none, the log holds the dialog's opening text,
    // which tests capture themselves.
    if (!entries.empty()) {
        ASSERT_EQ(LogText(run.dialog), EntryLines(entries));
    }
}

std::vector<std::string> E2eTest::TempfileNames() const
{
    return ListFolder(TempFolder(work));
}

std::string E2eTest::OutputPath() const
{
    return JoinPath(TempFolder(work), "IDA.sig");
}

std::string E2eTest::PcfPath() const
{
    return JoinPath(ToolsFolder(work), "pcf.exe");
}

std::string E2eTest::SigmakePath() const
{
    return JoinPath(ToolsFolder(work), "sigmake.exe");
}

void E2eTest::UseStandIn(const std::string& tool, const std::string& config, bool forward)
{
    std::string tools = ToolsFolder(work);
    // Any tool name other than "pcf" takes sigmake as its real tool.
    std::string real = tool == "pcf" ? PcfExe() : SigmakeExe();
    // This overwrites whatever LayOut placed as <tool>.exe, so LayOut must have run first.
    ASSERT_TRUE(CopyOneFile(StandInExe(), JoinPath(tools, tool + ".exe")));
    ASSERT_TRUE(WriteBytes(JoinPath(tools, tool + ".cfg"), config));
    if (forward) {
        ASSERT_TRUE(CopyOneFile(real, JoinPath(tools, tool + "-real.exe")));
    }
}

}  // namespace e2e
