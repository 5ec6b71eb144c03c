// Drives the real Brantle.exe from outside, as a person at the screen would: it lays out a
// working folder like dist/, starts the program there, types into its controls, clicks its
// buttons, reads its log pane and finds its message boxes. Used by the end-to-end tests and by
// brantle-drive.exe; nothing here knows what a test expects.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "MessageBoxWatcher.h"

namespace e2e {

// ---- Files and folders (Windows paths, ANSI) ----

// A path of the build tree (a Unix path when built on Linux) as a Windows path: under Wine the
// Unix root is drive Z:. A path that already has a drive letter is returned as it is.
std::string WindowsPath(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
bool MakeFolders(const std::string& path);
// Removes a folder with everything in it; a missing folder is fine.
void RemoveTree(const std::string& path);
bool CopyOneFile(const std::string& from, const std::string& to);
bool WriteBytes(const std::string& path, const std::string& bytes);
// False when the file cannot be read.
bool ReadBytes(const std::string& path, std::string& bytes);
// The names in a folder (not "." and ".."), sorted byte-wise.
std::vector<std::string> ListFolder(const std::string& path);
// The process's current folder: the tests run in their build folder.
std::string CurrentFolder();

// ---- The working folder ----

// Lays out folder like dist/: Brantle.exe, flair68\bin\win\ and an empty tempfile\. pcf and
// sigmake name the files to copy in as flair68\bin\win\pcf.exe and sigmake.exe; an empty name
// leaves that tool out. Whatever was in folder before is removed first.
bool LayOutWorkFolder(const std::string& folder, const std::string& brantleExe, const std::string& pcf,
                      const std::string& sigmake, std::string& error);
std::string ToolsFolder(const std::string& workFolder);   // <work>\flair68\bin\win
std::string TempFolder(const std::string& workFolder);    // <work>\tempfile

// ---- The running program ----

// One started Brantle.exe. The destructor ends it: the exit button first, and if the program
// does not end in time (a box still open, a hung chain) it is terminated.
struct BrantleRun {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HWND dialog = nullptr;
    std::string workFolder;
    int idleThreads = 0;       // the program's threads while no chain runs (set by GenerateAndWait)

    BrantleRun() = default;
    BrantleRun(const BrantleRun&) = delete;
    BrantleRun& operator=(const BrantleRun&) = delete;
    ~BrantleRun();
};

// Starts workFolder\Brantle.exe with workFolder as its current folder and waits (bounded) for
// its dialog: class #32770, caption "Brantle", owned by that process.
bool StartBrantle(const std::string& workFolder, BrantleRun& run, std::string& error);
// Presses the exit button and waits for the process to end; terminates it after timeoutMs.
// True when it ended by itself.
bool CloseBrantle(BrantleRun& run, DWORD timeoutMs = 5000);

// ---- Controls ----

std::string ControlText(HWND dialog, int id);
void SetControlText(HWND dialog, int id, const std::string& text);
// BM_CLICK, sent: returns once the dialog has handled the click. False when that took longer
// than timeoutMs, which happens when the click opened a modal box.
bool Click(HWND dialog, int id, DWORD timeoutMs = 10000);
// The click as a posted WM_COMMAND: for a click that opens a modal box, so the caller is not
// held until the box is answered.
void PostClick(HWND dialog, int id);
void SetShowConsole(HWND dialog, bool show);
// Types entry into the source path edit and presses the add button.
bool AddEntry(HWND dialog, const std::string& entry);
std::string LogText(HWND dialog);

// ---- Waiting for the worker chain ----

// Threads of a process just now. A chain's worker threads all end when it ends, so after
// Generate the count comes back to what it was before.
int ThreadCount(DWORD processId);

struct ChainEnd {
    bool ended = false;        // the chain's threads are gone, or a box is showing
    MessageBoxInfo box;        // the box that showed, left open; box.window is null when none
    std::string log;           // the log pane at that moment
};

// Waits until the process is back to run.idleThreads threads (the chain has ended) or one of
// its message boxes shows. The box is read but left open for the caller to answer.
ChainEnd WaitForChainEnd(const BrantleRun& run, DWORD timeoutMs = 60000);

// Counts the idle threads, presses Generate and waits as above.
ChainEnd GenerateAndWait(BrantleRun& run, DWORD timeoutMs = 60000);

// Answers an open box with buttonId and waits for the rest of the chain the same way.
ChainEnd AnswerAndWait(const BrantleRun& run, const MessageBoxInfo& box, int buttonId, DWORD timeoutMs = 60000);

// ---- Stand-in tools ----

// What the stand-in tool (standin.exe copied in as pcf.exe or sigmake.exe) records in
// calls.txt beside itself, one entry per run.
struct ToolCall {
    std::string program;       // its file name, e.g. "pcf.exe"
    int number = 0;            // 1 for its first run in that folder, 2 for the second...
    bool hidden = false;       // started with STARTF_USESHOWWINDOW and SW_HIDE
    std::string tempfile;      // the names in <its current folder>\tempfile when it started, '|'-joined
    std::string commandLine;   // exactly as it received it
    bool ended = false;        // its end was recorded too
};

// Reads calls.txt of folder. overlapped is set when one run began before the one before it
// had ended.
std::vector<ToolCall> ReadToolCalls(const std::string& folder, bool* overlapped = nullptr);

}  // namespace e2e
