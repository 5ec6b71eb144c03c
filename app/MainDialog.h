// The main dialog: the one MainDialog object with the entry list, the dialog procedure and the
// worker chain's entry thread. What the chain may use of the dialog is in DialogLink.h.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "DialogLink.h"
#include "TextString.h"

class MainDialog {
public:
    MainDialog() = default;
    virtual ~MainDialog() = default;
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    // Runs dialog IDD_MAIN modally on the calling thread until EndDialog.
    void RunModal();
    void OnInitDialog(HWND dialog);
    // The log operation of pipeline/DialogLink.h (::AppendLog), as a member for the dialog's
    // own code. Safe from any thread; uses no member, so any MainDialog serves.
    void AppendLog(HWND window, const char* text);
    int OnCommand(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnDropFiles(HWND dialog, HDROP drop);
    // The pattern stage, run by PipelineThread: hands a copy of EntryList to the pipeline's
    // pattern stage, which logs to dialogWindow.
    void BuildPatterns(HWND dialogWindow);

    // EntryList is shared with the workers: each of these holds the lock only while it
    // copies or changes the list, so a caller never waits long and never deadlocks.
    void AddEntry(const std::string& entry);
    void ClearEntries();
    bool IsEntryListEmpty() const;
    std::vector<std::string> CopyEntries() const;

private:
    std::vector<std::string> EntryList;
    mutable SRWLOCK entryLock = SRWLOCK_INIT;
};

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The instance whose resources (dialog and icon) are used.
extern HINSTANCE g_hInstance;
// The one long-lived MainDialog; never destroyed before the process ends (see WinMain).
extern MainDialog* g_mainDialog;
// g_hideConsole, g_dialogWindow, g_logText and the window messages the chain sends are in
// DialogLink.h, below the dialog.

// The worker chain's first thread, started by Generate with a null argument after it has set
// g_hideConsole and g_dialogWindow: BuildPatterns, then EntryList is cleared. Returns 0.
DWORD WINAPI PipelineThread(LPVOID parameter);
