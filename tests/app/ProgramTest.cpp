// The built Brantle.exe as a user starts it: from a working folder, ended by the close box or
// the Exit button.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "ProgramPath.h"
#include "resource.h"

namespace {

// The process to look for and the dialog found in it, null until the search succeeds.
struct ProcessWindowSearch {
    DWORD processId;
    HWND found;
};

// EnumWindows callback: takes the first top-level dialog of the started process that has the log
// pane, and returns FALSE to stop the enumeration there.
BOOL CALLBACK FindProgramDialog(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<ProcessWindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (owner == search->processId && lstrcmpA(name, "#32770") == 0 && GetDlgItem(window, IDC_LOG)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::string WindowText(HWND window)
{
    // Zeroed, so the text stays NUL-terminated; anything longer than 1023 characters is cut.
    char text[1024] = {};
    // Sent rather than GetWindowTextA, which does not ask windows of other processes.
    SendMessageA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    return text;
}

TEST(Program, OpensItsDialogInTheWorkingFolderAndEndsWithStatus0)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    char longTemp[MAX_PATH] = {};
    GetLongPathNameA(temp, longTemp, MAX_PATH);
    // The process id keeps the folder apart from other runs, and the expected output path below is
    // built from this same string.
    const std::string folder = std::string(longTemp) + "brantle-run-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);

    const struct {
        const char* name;
        int exitButton;  // 0: the close box
    } cases[] = {{"close box", 0}, {"Exit button", IDC_EXIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Quoted so that a program path with blanks stays one argument.
        std::string commandLine = "\"" + ProgramPath() + "\"";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                                   &startup, &pi))
            << "cannot start " << ProgramPath();
        WaitForInputIdle(pi.hProcess, 15000);
        ProcessWindowSearch search{pi.dwProcessId, nullptr};
        // 750 rounds of 20 ms give the dialog about 15 seconds to appear.
        for (int i = 0; i < 750 && !search.found; ++i) {
            EnumWindows(FindProgramDialog, reinterpret_cast<LPARAM>(&search));
            if (!search.found)
                Sleep(20);
        }
        EXPECT_NE(search.found, nullptr) << "no dialog";
        if (search.found) {
            EXPECT_EQ(WindowText(search.found), "Brantle");
            // For example, the folder C:\T\brantle-run-42 gives
            // C:\T\brantle-run-42\tempfile\IDA.sig.
            EXPECT_EQ(WindowText(GetDlgItem(search.found, IDC_OUTPUT_PATH)), folder + "\\tempfile\\IDA.sig");
            // Posted, not sent, so the test does not wait inside the program while it shuts down.
            if (c.exitButton)
                PostMessageA(GetDlgItem(search.found, c.exitButton), BM_CLICK, 0, 0);
            else
                PostMessageA(search.found, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        if (WaitForSingleObject(pi.hProcess, 15000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the program did not end";
            // Exit status 1 is forced here, so the status check below fails as well.
            TerminateProcess(pi.hProcess, 1);
        }
        // Starts at 1, so a failed GetExitCodeProcess cannot pass as status 0.
        DWORD status = 1;
        GetExitCodeProcess(pi.hProcess, &status);
        EXPECT_EQ(status, 0u);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    RemoveDirectoryA(folder.c_str());
}

} // namespace
