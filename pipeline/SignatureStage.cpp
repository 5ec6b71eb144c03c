// The signature stage: one sigmake.exe run over all pattern files.

#include "SignatureStage.h"

#include <direct.h>

#include <string>
#include <vector>

#include "DialogLink.h"
#include "FileRoutines.h"
#include "PatternStage.h"
#include "RunProgram.h"
#include "StageRules.h"
#include "TextString.h"

ULONGLONG SystemTimeNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Joins the two halves into one 64-bit count in 100-nanosecond units, the same form as a
    // file's last write time.
    return (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool WrittenSince(const char* path, ULONGLONG since)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    ULONGLONG written = (ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    const ULONGLONG margin = 2ULL * 10000000ULL;   // two seconds in 100-nanosecond units
    // Example: a file written 1.5 s before since gives since - 15000000 + 20000000, which is not
    // below since, so true; one written 3 s before gives since - 10000000, so false.
    return written + margin >= since;
}

DWORD WINAPI SignatureStage(LPVOID)
{
    char buffer[MAX_PATH] = {};
    _getcwd(buffer, MAX_PATH);
    HWND dialog = g_dialogWindow;

    TextString szBuffSig = TextString(buffer) + "\\tempfile\\*.*";
    std::vector<std::string> obj;
    // ListDirectory shows its own message on failure. Every early return calls EndChain, because
    // otherwise the gate stays taken and the next chain waits forever in WaitForChainTurn.
    if (!ListDirectory(szBuffSig.CStr(), obj)) {
        EndChain();
        return 0;
    }

    bool hasPattern = false;
    for (const std::string& name : obj) {
        // Any entry counts, file or folder, whose last three bytes are "pat" in any case.
        if (HasSuffix(name.c_str(), "pat")) {
            hasPattern = true;
            break;
        }
    }
    if (!hasPattern) {
        MessageBoxA(nullptr, "tempfile目录里没有pat文件，生成失败!", "错误", MB_OK);
        EndChain();
        return 0;
    }

    AppendLog(dialog, "\r\n---正在生成IDA.sig文件，请等待...");

    char outpath[MAX_PATH] = {};
    ReadOutputPath(dialog, outpath, MAX_PATH);
    if (outpath[0] == '\0') {
        MessageBoxA(nullptr, "输出目录不能为空，生成失败!", "错误", MB_OK);
        EndChain();
        return 0;
    }
    TextString output = SignatureOutputFile(outpath);
    TextString szBuffer = SignatureCommandLine(buffer, output.CStr());

    // Taken just before the tool starts and handed on in SignatureRun, so files this run writes
    // can be told from older ones.
    ULONGLONG started = SystemTimeNow();
    PROCESS_INFORMATION pi = {};
    if (!RunProgram(szBuffer.CStr(), g_hideConsole, &pi)) {
        AppendLog(dialog, "\r\n---IDA.sig生成失败!");
        EndChain();
        return 0;
    }
    WaitForTool(pi);

    // The collision stage owns run from here on; it is deleted here only when its thread cannot
    // start, and then this stage ends the chain.
    SignatureRun* run = new SignatureRun{started, output.CStr()};
    HANDLE thread = CreateThread(nullptr, 0, CollisionStage, run, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
    } else {
        delete run;
        EndChain();
    }
    return 0;
}
