// The collision stage: when sigmake.exe has left an exclusions file, every colliding module is
// excluded (the file's header is cut up to its marker) and the signature is built again.

#include <direct.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DialogLink.h"
#include "FileRoutines.h"
#include "PatternStage.h"
#include "RunProgram.h"
#include "SignatureStage.h"
#include "StageRules.h"
#include "TextString.h"

namespace {

// The output path edit, as the log quotes it.
std::string OutputPathText(HWND dialog)
{
    char outpath[MAX_PATH] = {};
    ReadOutputPath(dialog, outpath, MAX_PATH);
    return outpath;
}

struct FreeBlock {
    void operator()(char* block) const { free(block); }
};

}  // namespace

DWORD WINAPI CollisionStage(LPVOID parameter)
{
    std::unique_ptr<SignatureRun> run(static_cast<SignatureRun*>(parameter));
    char buffer[MAX_PATH] = {};
    _getcwd(buffer, MAX_PATH);
    HWND dialog = g_dialogWindow;

    TextString szBuffSig = TextString(buffer) + "\\tempfile\\*.*";
    std::vector<std::string> obj;
    if (!ListDirectory(szBuffSig.CStr(), obj)) {
        EndChain();
        return 0;
    }

    char filename[MAX_PATH] = {};
    for (const std::string& name : obj) {
        if (HasSuffix(name.c_str(), "exc")) {
            lstrcpynA(filename, name.c_str(), MAX_PATH);
            break;
        }
    }

    if (filename[0] == '\0') {
        // No collisions: done, provided the tool really wrote the signature file this time.
        if (WrittenSince(run->outputFile.c_str(), run->started))
            AppendLog(dialog, (TextString("\r\n---IAD.sig文件生成成功！\r\n生成路径:") + OutputPathText(dialog).c_str()).CStr());
        else
            AppendLog(dialog, "\r\n---IDA.sig生成失败!");
        EndChain();
        return 0;
    }

    AppendLog(dialog, "\r\n---产生了err和exc文件，正在处理，请稍后...");

    TextString excPath = TextString(buffer) + "\\tempfile\\" + filename;
    int nLength = 0;
    std::unique_ptr<char, FreeBlock> contents(ReadWholeFile(excPath.CStr(), &nLength));
    if (!contents) {
        EndChain();
        return 0;
    }
    int remainderLength = 0;
    const char* remainder = RemainderAfterMarker(contents.get(), nLength, &remainderLength);
    if (!remainder) {
        EndChain();
        return 0;
    }
    if (!WriteWholeFile(remainder, remainderLength, excPath.CStr())) {
        AppendLog(dialog, "\r\n---IDA.sig生成失败!");
        EndChain();
        return 0;
    }
    contents.reset();

    AppendLog(dialog, "\r\n---ecx文件处理完毕，重新生成IDA.sig!");

    TextString szBuffer1 = QuoteArgument((TextString(buffer) + "\\flair68\\bin\\win\\sigmake.exe").CStr()) +
                           " tempfile\\*.pat tempfile\\IDA.sig";
    TextString signature = TextString(buffer) + "\\tempfile\\IDA.sig";
    ULONGLONG started = SystemTimeNow();
    PROCESS_INFORMATION pi = {};
    bool ran = RunProgram(szBuffer1.CStr(), g_hideConsole, &pi);
    WaitForTool(pi);

    // A rerun that did not start or wrote no signature leaves the work folder as it is, so the
    // user can see why.
    if (!ran || !WrittenSince(signature.CStr(), started)) {
        AppendLog(dialog, "\r\n---IDA.sig生成失败!");
        EndChain();
        return 0;
    }

    AppendLog(dialog, (TextString("\r\n---IAD.sig文件生成成功！\r\n---生成路径:") + OutputPathText(dialog).c_str() +
                            "\r\n-------------------------------------------------\r\n")
                               .CStr());
    RemoveDirectoryTree((TextString(buffer) + "\\tempfile").CStr(), signature.CStr());
    // The work folder is clean now; a waiting chain may start while the box is still open.
    EndChain();
    MessageBoxA(dialog, "sig文件生成完成!", "提示", MB_OK | MB_ICONINFORMATION);
    return 0;
}
