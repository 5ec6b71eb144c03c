#include "Driver.h"

#include "TestKit.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "resource.h"

namespace e2e {

namespace {

// Long enough for a slow first start of Wine's windowing on a busy machine.
const DWORD kDialogWaitMs = 30000;
// Polling interval shared by the dialog wait, the chain wait and the wait for a box to close.
const DWORD kPollMs = 20;

// Only the second character is checked, so "C:" and "Z:\x" count as having a drive, while
// "\\server\share" does not.
bool HasDrive(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':';
}

bool ProcessEnded(HANDLE process)
{
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// Every tab starts a new field, so empty fields are kept: "a\t\tb" gives three fields and "" gives
// one empty field. ReadToolCalls depends on these exact counts.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}


}  // namespace

// ---- Files and folders ----

std::string WindowsPath(const std::string& path)
{
    // A path starting with '/' is taken as Unix and gets "Z:" in front, so "/tmp/w" becomes
    // "Z:\tmp\w". Empty, relative and drive paths only have their slashes turned.
    std::string result = HasDrive(path) || path.empty() || path[0] != '/' ? path : "Z:" + path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    // Avoids a doubled separator: "Z:\" joined with "a" gives "Z:\a", not "Z:\\a".
    if (folder.empty() || folder.back() == '\\')
        return folder + name;
    return folder + "\\" + name;
}

bool FileExists(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeFolders(const std::string& path)
{
    // Create each level in turn, skipping the drive ("Z:\").
    size_t from = HasDrive(path) ? 3 : 0;
    // Each level's failure is ignored, because a level that already exists fails too; only the
    // FolderExists check below decides the result. For "Z:\a\b" the loop creates "Z:\a", and the
    // call after it creates "Z:\a\b".
    for (size_t slash = path.find('\\', from); slash != std::string::npos; slash = path.find('\\', slash + 1))
        CreateDirectoryA(path.substr(0, slash).c_str(), nullptr);
    CreateDirectoryA(path.c_str(), nullptr);
    return FolderExists(path);
}

void RemoveTree(const std::string& path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(JoinPath(path, "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string child = JoinPath(path, name);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                // Clears the read-only attribute first, since DeleteFileA refuses a read-only
                // file. Failures are otherwise ignored.
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    // Runs after the children are gone, because RemoveDirectoryA removes only an empty folder.
    RemoveDirectoryA(path.c_str());
}

bool CopyOneFile(const std::string& from, const std::string& to)
{
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    // CREATE_ALWAYS truncates an existing file, and share mode 0 makes other opens of it fail
    // until it is closed.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    CloseHandle(file);
    return ok;
}

bool ReadBytes(const std::string& path, std::string& bytes)
{
    // Sharing every mode lets this read a file that another process still has open for writing.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bytes.clear();
    char chunk[65536];
    DWORD got = 0;
    bool ok = true;
    // Ends on a read error or on a zero-byte read at end of file. The result is false only for an
    // error, and bytes then keeps what was read before it.
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0)
        bytes.append(chunk, got);
    CloseHandle(file);
    return ok;
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names = FolderEntries(path);
    // FolderEntries keeps the search order, which the file system decides; sorting makes the list
    // comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string CurrentFolder()
{
    char buffer[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, buffer);
    return buffer;
}

// ---- The working folder ----

std::string ToolsFolder(const std::string& workFolder)
{
    return JoinPath(workFolder, "flair68\\bin\\win");
}

std::string TempFolder(const std::string& workFolder)
{
    return JoinPath(workFolder, "tempfile");
}

bool LayOutWorkFolder(const std::string& folder, const std::string& brantleExe, const std::string& pcf,
                      const std::string& sigmake, std::string& error)
{
    // Starts from an empty folder, so files left by an earlier run cannot change what the program
    // sees.
    RemoveTree(folder);
    if (!MakeFolders(ToolsFolder(folder)) || !MakeFolders(TempFolder(folder))) {
        error = "cannot make the folders of " + folder;
        return false;
    }
    // from refers to the caller's strings, which outlive this array; an empty from skips that
    // copy.
    const struct { const std::string& from; std::string to; } copies[] = {
        {brantleExe, JoinPath(folder, "Brantle.exe")},
        {pcf, JoinPath(ToolsFolder(folder), "pcf.exe")},
        {sigmake, JoinPath(ToolsFolder(folder), "sigmake.exe")},
    };
    for (const auto& copy : copies) {
        if (!copy.from.empty() && !CopyOneFile(copy.from, copy.to)) {
            error = "cannot copy " + copy.from + " to " + copy.to;
            return false;
        }
    }
    return true;
}

// ---- The running program ----

BrantleRun::~BrantleRun()
{
    CloseBrantle(*this);
}

bool StartBrantle(const std::string& workFolder, BrantleRun& run, std::string& error)
{
    std::string exe = JoinPath(workFolder, "Brantle.exe");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // Wine now and then fails a start with an internal error while its server is busy starting or
    // stopping; a second try a moment later goes through.
    for (int attempt = 1;; ++attempt) {
        // Rebuilt on every try, since CreateProcessA takes a writable command-line buffer.
        std::string commandLine = "\"" + exe + "\"";
        if (CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, workFolder.c_str(),
                           &startup, &info))
            break;
        DWORD code = GetLastError();
        // Only ERROR_INTERNAL_ERROR is retried, for at most three tries 500 ms apart; any other
        // error fails at once.
        if (attempt == 3 || code != ERROR_INTERNAL_ERROR) {
            error = "cannot start " + exe + " (error " + std::to_string(code) + ")";
            return false;
        }
        Sleep(500);
    }
    // The thread handle is not needed. The process handle stays in run until CloseBrantle closes
    // it.
    CloseHandle(info.hThread);
    run.process = info.hProcess;
    run.processId = info.dwProcessId;
    run.workFolder = workFolder;

    const DWORD start = GetTickCount();
    // The unsigned subtraction keeps the elapsed time right even when GetTickCount wraps around.
    while (GetTickCount() - start < kDialogWaitMs) {
        run.dialog = FindBrantleDialog(run.processId);
        if (run.dialog)
            return true;
        // A program that dies at start fails at once instead of using up the whole 30 s wait.
        if (ProcessEnded(run.process)) {
            error = exe + " ended before its dialog showed";
            return false;
        }
        Sleep(kPollMs);
    }
    error = "the dialog of " + exe + " did not show within " + std::to_string(kDialogWaitMs) + " ms";
    return false;
}

bool CloseBrantle(BrantleRun& run, DWORD timeoutMs)
{
    // Nothing is running or it was closed already, so the destructor may call this again after an
    // explicit close.
    if (!run.process)
        return true;
    bool byItself = true;
    if (!ProcessEnded(run.process)) {
        // Posted rather than sent, so this thread is not held if the exit click opens a modal box.
        if (run.dialog)
            PostClick(run.dialog, IDC_EXIT);
        if (WaitForSingleObject(run.process, timeoutMs) != WAIT_OBJECT_0) {
            // Only the process we started, by its handle.
            TerminateProcess(run.process, 1);
            // The wait after terminating is bounded, and the handle is closed either way.
            WaitForSingleObject(run.process, 5000);
            byItself = false;
        }
    }
    CloseHandle(run.process);
    run.process = nullptr;
    run.dialog = nullptr;
    return byItself;
}

// ---- Controls ----

std::string ControlText(HWND dialog, int id)
{
    HWND control = GetDlgItem(dialog, id);
    DWORD_PTR length = 0;
    // Each message waits at most 10 s; a dialog that does not answer gives an empty string.
    if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 10000, &length))
        return std::string();
    // Room for every character as two bytes, whichever way the length was counted; the copy
    // tells the real length.
    std::string text(2 * length + 1, '\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_NORMAL,
                             10000, &got))
        return std::string();
    // Takes the shorter of the reported count and the first NUL, so no zero padding is left in the
    // text.
    text.resize(std::min<size_t>(got, std::strlen(text.c_str())));
    return text;
}

void SetControlText(HWND dialog, int id, const std::string& text)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL,
                        10000, &result);
}

bool Click(HWND dialog, int id, DWORD timeoutMs)
{
    DWORD_PTR result = 0;
    // A timeout returns false even though the dialog may still handle the click later.
    return SendMessageTimeoutA(GetDlgItem(dialog, id), BM_CLICK, 0, 0, SMTO_NORMAL, timeoutMs, &result) != 0;
}

void PostClick(HWND dialog, int id)
{
    // lParam carries the button's window, as the notification of a real click does.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void SetShowConsole(HWND dialog, bool show)
{
    DWORD_PTR result = 0;
    // BM_SETCHECK only changes the check state; the dialog gets no BN_CLICKED notification.
    SendMessageTimeoutA(GetDlgItem(dialog, IDC_SHOW_CONSOLE), BM_SETCHECK, show ? BST_CHECKED : BST_UNCHECKED, 0,
                        SMTO_NORMAL, 10000, &result);
}

bool AddEntry(HWND dialog, const std::string& entry)
{
    SetControlText(dialog, IDC_SOURCE_PATH, entry);
    // The text is set before the click, so the add handler reads the new path.
    return Click(dialog, IDC_ADD_ENTRY);
}

std::string LogText(HWND dialog)
{
    return ControlText(dialog, IDC_LOG);
}

// ---- Waiting for the worker chain ----

int ThreadCount(DWORD processId)
{
    // Snapshots every thread in the system and counts the ones owned by processId; returns -1 when
    // no snapshot can be taken.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == processId)
            ++count;
    }
    CloseHandle(snapshot);
    return count;
}

ChainEnd WaitForChainEnd(const BrantleRun& run, DWORD timeoutMs)
{
    ChainEnd end;
    const DWORD start = GetTickCount();
    for (;;) {
        // A showing box is checked before the thread count, so a box that opens while workers
        // still run ends the wait with box filled in.
        if (WaitForMessageBox(end.box, 0, run.processId)) {
            end.ended = true;
            break;
        }
        // At or below the count taken before Generate means the chain's worker threads are gone.
        if (ThreadCount(run.processId) <= run.idleThreads) {
            end.ended = true;
            break;
        }
        // A process that ended or a timeout leaves ended false; the log is still read below.
        if (ProcessEnded(run.process) || GetTickCount() - start >= timeoutMs)
            break;
        Sleep(kPollMs);
    }
    end.log = LogText(run.dialog);
    return end;
}

ChainEnd GenerateAndWait(BrantleRun& run, DWORD timeoutMs)
{
    // Counted before the click, so the chain's own threads are not taken as idle.
    run.idleThreads = ThreadCount(run.processId);
    // The result is ignored: if Generate opens a box at once, the sent click times out, and the
    // wait below finds the box.
    Click(run.dialog, IDC_GENERATE);
    return WaitForChainEnd(run, timeoutMs);
}

ChainEnd AnswerAndWait(const BrantleRun& run, const MessageBoxInfo& box, int buttonId, DWORD timeoutMs)
{
    AnswerMessageBox(box, buttonId);
    // The box goes away on the program's own thread; do not find it once more.
    const DWORD start = GetTickCount();
    // Bounded at 5 s; if the box is still there after that, the wait goes on anyway.
    while (IsWindow(box.window) && GetTickCount() - start < 5000)
        Sleep(kPollMs);
    return WaitForChainEnd(run, timeoutMs);
}

// ---- Stand-in tools ----

std::vector<ToolCall> ReadToolCalls(const std::string& folder, bool* overlapped)
{
    std::vector<ToolCall> calls;
    if (overlapped)
        *overlapped = false;
    std::string text;
    // A missing calls.txt gives no calls and leaves overlapped false.
    if (!ReadBytes(JoinPath(folder, "calls.txt"), text))
        return calls;
    int running = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Strips the CR of CRLF line ends so the last field compares exactly.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f = SplitTabs(line);
        if (f.size() == 6 && f[0] == "begin") {
            // running counts begins that have no end yet, so a begin while it is above zero means
            // two runs overlapped.
            if (running > 0 && overlapped)
                *overlapped = true;
            ++running;
            ToolCall call;
            call.program = f[1];
            call.number = std::atoi(f[2].c_str());
            call.hidden = f[3] == "hidden";
            call.tempfile = f[4];
            call.commandLine = f[5];
            calls.push_back(call);
        } else if (f.size() == 3 && f[0] == "end") {
            --running;
            // Marks every recorded call with the same program and number; an end that comes before
            // its begin finds nothing to mark.
            for (ToolCall& call : calls) {
                if (call.program == f[1] && call.number == std::atoi(f[2].c_str()))
                    call.ended = true;
            }
        }
    }
    return calls;
}

}  // namespace e2e
