// The pattern stage: pcf.exe once per entry, one at a time.

#include "PatternStage.h"

#include <direct.h>

#include <string>
#include <vector>

#include "DialogLink.h"
#include "RunProgram.h"
#include "SignatureStage.h"
#include "StageRules.h"
#include "TextString.h"

namespace {

// Free while no chain runs. A semaphore, not a mutex: the chain is released by whichever
// stage thread ends it, not by the thread that took it.
HANDLE ChainGate()
{
    static HANDLE gate = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    return gate;
}

bool IsFile(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Pattern, exclusions and report files that an earlier run left would otherwise go into this
// run's signature (old pattern files) or break the exclusions-file cut (a second header
// appended to an old exclusions file). The signature file stays.
void RemoveStaleWorkFiles(const char* workingDirectory)
{
    TextString folder = TextString(workingDirectory) + "\\tempfile\\";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*.*").CStr(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const char* name = found.cFileName;
        size_t length = strlen(name);
        bool stale = length > 4 && name[length - 4] == '.' &&
                     (HasSuffix(name, "pat") || HasSuffix(name, "exc") || HasSuffix(name, "err"));
        if (stale)
            DeleteFileA((folder + name).CStr());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

}  // namespace

void EndChain()
{
    ReleaseSemaphore(ChainGate(), 1, nullptr);
}

void WaitForChainTurn()
{
    WaitForSingleObject(ChainGate(), INFINITE);
}

void RunPatternStage(HWND dialogWindow, const std::vector<std::string>& entries)
{
    if (entries.empty()) {
        MessageBoxA(nullptr, "请添加文件或者目录", "提示", MB_OK);
        EndChain();
        return;
    }

    char buffer[MAX_PATH] = {};
    _getcwd(buffer, MAX_PATH);
    RemoveStaleWorkFiles(buffer);

    int n = 0;
    for (const std::string& entry : entries) {
        AppendLog(dialogWindow, (TextString("\r\n---正在生成") + n + ".pat文件,请等待...").CStr());

        TextString commandLine = PatternCommandLine(buffer, entry.c_str(), n);
        PROCESS_INFORMATION pi = {};
        bool started = RunProgram(commandLine.CStr(), g_hideConsole, &pi);
        WaitForTool(pi);

        // Only a tool that ran and left its pattern file counts as a success.
        TextString patFile = TextString(buffer) + "\\tempfile\\" + n + ".pat";
        if (started && IsFile(patFile.CStr()))
            AppendLog(dialogWindow, (TextString("\r\n---") + n + ".pat生成成功!").CStr());
        else
            AppendLog(dialogWindow, (TextString("\r\n---") + n + ".pat生成失败!").CStr());
        ++n;
    }

    g_dialogWindow = dialogWindow;
    HANDLE thread = CreateThread(nullptr, 0, SignatureStage, nullptr, 0, nullptr);
    if (thread)
        CloseHandle(thread);
    else
        EndChain();
}
