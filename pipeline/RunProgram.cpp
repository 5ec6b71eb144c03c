/*
 * Starts a tool in a console of its own and later waits on it. RunProgram hands the process record
 * to the caller, and WaitForTool takes that record, waits on the tool's thread and closes both
 * handles.
 */
#include "RunProgram.h"

#include <string>

bool RunProgram(const char* commandLine, int hidden, PROCESS_INFORMATION* out)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (hidden == 1) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    PROCESS_INFORMATION pi = {};
    // CreateProcessA may write into the command line, so it gets a copy of its own.
    std::string buffer(commandLine);
    BOOL created = CreateProcessA(nullptr, &buffer[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                  nullptr, nullptr, &si, &pi);
    // After a failed start the record is zeroed, so WaitForTool finds no handles and does not
    // wait.
    if (!created)
        pi = PROCESS_INFORMATION{};
    if (out)
        *out = pi;
    else if (created) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return created != FALSE;
}

void WaitForTool(PROCESS_INFORMATION& pi)
{
    if (pi.hThread) {
        WaitForSingleObject(pi.hThread, INFINITE);
        CloseHandle(pi.hThread);
    }
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    // The record is reset so that a second call closes nothing twice.
    pi = PROCESS_INFORMATION{};
}
