// The main dialog: the one MainDialog object, the dialog procedure, the log pane and the
// process-wide state that the user-interface thread shares with the worker threads.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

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
    // Appends text unchanged to g_logText and has the dialog window show the whole log in
    // its pane. Safe from any thread; uses no member, so any MainDialog serves.
    void AppendLog(HWND window, const char* text);
    int OnCommand(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnDropFiles(HWND dialog, HDROP drop);
    // The pattern stage; it lives with the worker chain in pipeline/.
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

// The dialog's own messages.
enum : UINT {
    // Sent by AppendLog and ClearLog: the dialog shows the current g_logText in its pane.
    WM_APP_SHOW_LOG = WM_APP,
};

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Empties g_logText and the log pane of the dialog window (the Clear command).
void ClearLog(HWND window);
// A copy of g_logText taken under its lock.
TextString CopyLogText();

// The instance whose resources (dialog and icon) are used.
extern HINSTANCE g_hInstance;
// The one long-lived MainDialog; never destroyed before the process ends (see WinMain).
extern MainDialog* g_mainDialog;
// Set by Generate before it starts a worker chain, read by the stages: 1 hides the tools'
// consoles, 0 shows them. Atomic because a second Generate may write while a chain reads.
extern std::atomic<unsigned char> g_hideConsole;
// The dialog the workers log to and read the output path from.
extern std::atomic<HWND> g_dialogWindow;
// The accumulated log. Touch it only through AppendLog, ClearLog and CopyLogText, which
// take its lock.
extern TextString g_logText;
