// brantle-drive.exe over the sample libraries: the headless run that scripts/run.sh makes. The
// two samples share a function body under two names, so the run goes through collision
// resolution and ends with the completion box.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace e2e {
namespace {

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs program in folder with its output in outputFile; the exit code, or -1 when it could not
// start or did not end within timeoutMs.
int RunAndCapture(const std::string& commandLine, const std::string& folder, const std::string& outputFile,
               DWORD timeoutMs)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return -1;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info = {};
    std::string line = commandLine;
    BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup, &info);
    CloseHandle(out);
    if (!started)
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(info.hProcess, &code);
    else
        TerminateProcess(info.hProcess, 1);   // our own child, by its handle
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

using Drive = E2eTest;

TEST_F(Drive, SampleLibrariesBuildThroughTheCollisionPath)
{
    ASSERT_TRUE(FileExists(SampleLibrary("strkit"))) << "the sample libraries were not built";
    LayOut(PcfExe(), SigmakeExe());
    const std::string samples = JoinPath(root, "samples");
    ASSERT_TRUE(MakeFolders(samples));
    for (const char* name : {"strkit", "memkit"})
        ASSERT_TRUE(CopyOneFile(SampleLibrary(name), JoinPath(samples, std::string(name) + ".lib")));
    const std::string picture = JoinPath(root, "dialog.bmp");
    const std::string printed = JoinPath(root, "drive-output.txt");

    int code = RunAndCapture("\"" + DriveExe() + "\" --timeout 120 --screenshot \"" + picture + "\" \"" + samples + "\"",
                          work, printed, 180000);

    std::string output;
    ASSERT_TRUE(ReadBytes(printed, output));
    EXPECT_EQ(code, 0) << output;
    // The log as UTF-8 with Unix line ends, then the answered box.
    EXPECT_NE(output.find("---0.pat\xe7\x94\x9f\xe6\x88\x90\xe6\x88\x90\xe5\x8a\x9f!\n"), std::string::npos) << output;
    EXPECT_NE(output.find("message box [\xe6\x8f\x90\xe7\xa4\xba] sig\xe6\x96\x87\xe4\xbb\xb6\xe7\x94\x9f\xe6\x88\x90"
                          "\xe5\xae\x8c\xe6\x88\x90!"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find('\r'), std::string::npos);

    EXPECT_EQ(TempfileNames(), std::vector<std::string>{"IDA.sig"});
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(SignatureNames(OutputPath(), names, error)) << error;
    EXPECT_TRUE(Has(names, "?(collision)"));
    EXPECT_TRUE(Has(names, "_strkit_length"));
    EXPECT_TRUE(Has(names, "_memkit_fill"));
    EXPECT_FALSE(Has(names, "_strkit_checksum"));
    EXPECT_FALSE(Has(names, "_memkit_checksum"));

    std::string bmp;
    ASSERT_TRUE(ReadBytes(picture, bmp));
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
}

}  // namespace
}  // namespace e2e
