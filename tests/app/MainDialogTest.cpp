// The main dialog driven in-process: the real template from this program's resources runs
// modally on a thread of its own, and the tests work it with the messages a user's actions
// produce (clicks, keys, drops), answering its message boxes and the folder picker.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "MainDialog.h"
#include "MessageBoxWatcher.h"
#include "Version.h"
#include "resource.h"

namespace {

// The help text, in code page 936 bytes: eight pieces, the second line ending in a blank,
// an ASCII comma before "然后" in the first line, 51 hyphens at the end and no final line break.
const char kHelpText[] =
    "1\xa1\xa2\xb6\xe0\xb8\xf6\xbf\xe2\xce\xc4\xbc\xfe(*.lib)\xd4\xda\xcd\xac\xd2\xbb\xb8\xf6\xc4\xbf"
    "\xc2\xbc\xcf\xc2\xa3\xac\xd2\xaa\xc5\xfa\xc1\xbf\xb2\xd9\xd7\xf7\xd6\xbb\xd0\xe8\xd2\xaa\xd1\xa1"
    "\xd4\xf1\xbb\xf2\xd5\xdf\xcd\xcf\xd7\xa7\xd5\xe2\xb8\xf6\xc4\xbf\xc2\xbc,\xc8\xbb\xba\xf3\xd1\xa1"
    "\xd4\xf1\xcc\xed\xbc\xd3\xc4\xbf\xc2\xbc\xa1\xa3"
    "\r\n2\xa1\xa2\xd6\xa7\xb3\xd6\xb6\xe0\xc4\xbf\xc2\xbc\xb2\xd9\xd7\xf7\xa3\xac\xd1\xa1\xd4\xf1\xba"
    "\xc3\xc4\xbf\xc2\xbc\xa3\xac\xc8\xbb\xba\xf3\xd1\xa1\xd4\xf1\xcc\xed\xbc\xd3\xc4\xbf\xc2\xbc\xa1\xa3"
    " \r\n3\xa1\xa2\xcd\xcf\xd7\xa7\xd6\xa7\xb3\xd6\xb5\xa5\xb8\xf6lib\xce\xc4\xbc\xfe\xb2\xd9\xd7\xf7"
    "\xa3\xac\xc8\xbb\xba\xf3\xd1\xa1\xd4\xf1\xcc\xed\xbc\xd3\xc4\xbf\xc2\xbc\xa1\xa3"
    "\r\n4\xa1\xa2\xc4\xac\xc8\xcf\xc9\xfa\xb3\xc9\xb5\xc4\xce\xc4\xbc\xfe\xce\xaaIDA.sig\xa1\xa3"
    "\r\n5\xa1\xa2\xc4\xbf\xc2\xbc\xcc\xed\xbc\xd3\xb4\xed\xc1\xcb\xa3\xac\xbf\xc9\xd2\xd4\xd1\xa1\xd4"
    "\xf1\xc7\xe5\xb3\xfd\xc4\xbf\xc2\xbc\xa3\xac\xd6\xd8\xd0\xc2\xd1\xa1\xd4\xf1\xa1\xa3"
    "\r\n6\xa1\xa2\xd1\xa1\xba\xc3\xba\xf3\xa3\xac\xb5\xe3\xbb\xf7\xc8\xb7\xc8\xcf\xc9\xfa\xb3\xc9\xa1\xa3"
    "\r\n7\xa1\xa2\xc9\xfa\xb3\xc9pat\xce\xc4\xbc\xfe\xba\xcdsig\xce\xc4\xbc\xfe\xbb\xe1\xd3\xd0\xbf\xd8"
    "\xd6\xc6\xcc\xa8\xb4\xb0\xbf\xda\xa3\xac\xcf\xeb\xd2\xaa\xb9\xdb\xbf\xb4\xcf\xea\xcf\xb8\xd0\xc5\xcf"
    "\xa2\xa3\xac\xbf\xc9\xd2\xd4\xb9\xb4\xc9\xcf\xbf\xaa\xc6\xf4\xbf\xd8\xd6\xc6\xcc\xa8\xa1\xa3"
    "\r\n---------------------------------------------------";

const char kNotice[] = "\xcc\xe1\xca\xbe";                                   // 提示
const char kChooseFolder[] = "\xc7\xeb\xd1\xa1\xd4\xf1\xc4\xbf\xc2\xbc";     // 请选择目录
const char kConfirmClear[] =                                                 // 确定要清理所选目录吗?
    "\xc8\xb7\xb6\xa8\xd2\xaa\xc7\xe5\xc0\xed\xcb\xf9\xd1\xa1\xc4\xbf\xc2\xbc\xc2\xf0?";
const char kAddSomething[] =                                                 // 请添加文件或者目录
    "\xc7\xeb\xcc\xed\xbc\xd3\xce\xc4\xbc\xfe\xbb\xf2\xd5\xdf\xc4\xbf\xc2\xbc";
const char kNoFolderChosen[] = "\xc3\xbb\xd3\xd0\xd1\xa1\xd4\xf1\xc4\xbf\xc2\xbc";  // 没有选择目录

const DWORD kWaitMs = 15000;

std::string WindowText(HWND window)
{
    int length = GetWindowTextLengthA(window);
    std::string text(length + 1, '\0');
    int got = GetWindowTextA(window, &text[0], length + 1);
    text.resize(got > 0 ? got : 0);
    return text;
}

std::string LogText()
{
    return CopyLogText().CStr();
}

bool IsClass(HWND window, const char* name)
{
    char found[64] = {};
    GetClassNameA(window, found, sizeof found);
    return lstrcmpiA(found, name) == 0;
}

DWORD WINAPI DialogThread(LPVOID)
{
    g_mainDialog->RunModal();
    return 0;
}

struct MainDialogSearch {
    HWND found = nullptr;
};

BOOL CALLBACK FindMainDialog(HWND window, LPARAM param)
{
    if (IsClass(window, "#32770") && GetDlgItem(window, IDC_LOG)) {
        reinterpret_cast<MainDialogSearch*>(param)->found = window;
        return FALSE;
    }
    return TRUE;
}

// The folder picker: a top-level dialog of this process holding a tree of folders.
struct PickerSearch {
    HWND found = nullptr;
};

BOOL CALLBACK FindPicker(HWND window, LPARAM param)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() && IsWindowVisible(window) && IsClass(window, "#32770") &&
        FindWindowExA(window, nullptr, "SysTreeView32", nullptr)) {
        reinterpret_cast<PickerSearch*>(param)->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND WaitForPicker(DWORD timeoutMs)
{
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
        PickerSearch search;
        EnumWindows(FindPicker, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return search.found;
        Sleep(20);
    }
    return nullptr;
}

// The text of the item selected in the picker's folder tree.
std::string SelectedTreeText(HWND picker)
{
    HWND tree = FindWindowExA(picker, nullptr, "SysTreeView32", nullptr);
    auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    if (!item)
        return std::string();
    char text[MAX_PATH] = {};
    TVITEMA info = {};
    info.mask = TVIF_TEXT;
    info.hItem = item;
    info.pszText = text;
    info.cchTextMax = sizeof text;
    SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&info));
    return text;
}

// Polls until condition holds; false after timeoutMs.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeoutMs = kWaitMs)
{
    for (DWORD waited = 0; waited < timeoutMs; waited += 10) {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

class MainDialogTest : public ::testing::Test {
protected:
    void TearDown() override { CloseDialog(); }

    // Opens the dialog the way WinMain does, but on a thread of its own, and returns once
    // it has finished WM_INITDIALOG.
    void OpenDialog()
    {
        ClearLog(nullptr);
        g_hideConsole = 0;
        g_dialogWindow = nullptr;
        g_hInstance = GetModuleHandleA(nullptr);
        // Like WinMain, the object is never destroyed: a worker chain that Generate started
        // may still use it after the dialog has ended.
        g_mainDialog = new MainDialog;
        thread = CreateThread(nullptr, 0, DialogThread, nullptr, 0, &threadId);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(WaitUntil([&] {
            MainDialogSearch search;
            EnumThreadWindows(threadId, FindMainDialog, reinterpret_cast<LPARAM>(&search));
            dialog = search.found;
            return dialog != nullptr;
        })) << "the dialog did not appear";
        // A sent message is handled only once the dialog's thread is back in its message
        // loop, that is after WM_INITDIALOG.
        SendMessageA(dialog, WM_NULL, 0, 0);
    }

    bool DialogEnded(DWORD timeoutMs) { return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0; }

    void CloseDialog()
    {
        if (!thread)
            return;
        if (IsWindow(dialog))
            PostMessageA(dialog, WM_CLOSE, 0, 0);
        // A failed test can leave a message box or the picker open; close them so that the
        // dialog's thread can end.
        for (int round = 0; round < 40 && !DialogEnded(250); ++round) {
            MessageBoxInfo box;
            if (WaitForMessageBox(box, 0))
                AnswerMessageBox(box, box.buttons.empty() ? IDOK : box.buttons.back());
            if (HWND picker = WaitForPicker(0))
                PostMessageA(picker, WM_COMMAND, IDCANCEL, 0);
        }
        if (!DialogEnded(0)) {
            ADD_FAILURE() << "the dialog's thread did not end";
            TerminateThread(thread, 1);
        }
        CloseHandle(thread);
        thread = nullptr;
    }

    HWND Item(int id) const { return GetDlgItem(dialog, id); }
    std::string Text(int id) const { return WindowText(Item(id)); }
    void SetText(int id, const std::string& text) { SetWindowTextA(Item(id), text.c_str()); }

    // A mouse click on the button; returns when the command it starts has returned.
    void Click(int id) { SendMessageA(Item(id), BM_CLICK, 0, 0); }

    // The same click from another thread, for commands that wait for the user (a picker).
    // The click is kept by the fixture, so that a failed test cannot wait for it before
    // TearDown has closed whatever is still open.
    void ClickLater(int id)
    {
        HWND button = Item(id);
        pendingClick = std::async(std::launch::async, [button] { SendMessageA(button, BM_CLICK, 0, 0); });
    }
    bool ClickFinished() { return pendingClick.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready; }

    // Adds entries the way the user does: text into 1002, then the Add button.
    void AddByHand(const std::string& text)
    {
        SetText(IDC_SOURCE_PATH, text);
        Click(IDC_ADD_ENTRY);
    }

    bool IsChecked(int id) const { return SendMessageA(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

    std::future<void> pendingClick;  // destroyed after TearDown
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    HWND dialog = nullptr;
};

// --- start-up -------------------------------------------------------------------------------

TEST_F(MainDialogTest, StartsWithHelpTextUntickedBoxAndEmptySourcePath)
{
    OpenDialog();
    EXPECT_EQ(Text(IDC_LOG), kHelpText);
    EXPECT_EQ(LogText(), "") << "the help text must stay out of the log";
    EXPECT_FALSE(IsChecked(IDC_SHOW_CONSOLE));
    EXPECT_EQ(Text(IDC_SOURCE_PATH), "");
    EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_BROWSE_OUTPUT)));
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_OUTPUT_PATH)));
}

TEST_F(MainDialogTest, ShowsIconAsBigAndSmallIcon)
{
    OpenDialog();
    HICON expected = LoadIconA(g_hInstance, MAKEINTRESOURCEA(IDI_MAIN));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(dialog, WM_GETICON, ICON_BIG, 0)), expected);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(dialog, WM_GETICON, ICON_SMALL, 0)), expected);
}

// The texts that the controls show, read back through the ANSI interface: the template's
// UTF-16 must arrive as these code page 936 bytes.
TEST_F(MainDialogTest, ControlsShowTheirChineseTexts)
{
    OpenDialog();
    const struct {
        int id;
        const char* text;
    } cases[] = {
        {IDC_BROWSE_SOURCE, "\xd1\xa1\xd4\xf1\xc4\xbf\xc2\xbc"},        // 选择目录
        {IDC_BROWSE_OUTPUT, "\xca\xe4\xb3\xf6\xc4\xbf\xc2\xbc"},        // 输出目录
        {IDC_GENERATE, "\xc8\xb7\xc8\xcf\xc9\xfa\xb3\xc9"},             // 确认生成
        {IDC_EXIT, "\xcd\xcb\xb3\xf6"},                                 // 退出
        {IDC_ADD_ENTRY, "\xcc\xed\xbc\xd3\xc4\xbf\xc2\xbc"},            // 添加目录
        {IDC_SHOW_CONSOLE, "\xbf\xaa\xc6\xf4\xbf\xd8\xd6\xc6\xcc\xa8"}, // 开启控制台
        {IDC_CLEAR_ENTRIES, "\xc7\xe5\xb3\xfd\xc4\xbf\xc2\xbc"},        // 清除目录
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.id), c.text) << "control " << c.id;

    HWND label = nullptr;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (IsClass(child, "Static"))
            label = child;
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(WindowText(label), "\xb0\xe6\xb1\xbe " BRANTLE_VERSION_TEXT);  // 版本 <version>
    EXPECT_EQ(WindowText(dialog), "Brantle");
}

// The default output path is the working directory followed by \tempfile\IDA.sig, taken as
// it stands: a drive root already ends in a backslash, which gives two in a row.
TEST_F(MainDialogTest, OutputPathFollowsTheWorkingDirectory)
{
    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string folder = std::string(temp) + "brantle-cwd-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    SetCurrentDirectoryA(folder.c_str());
    char reported[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, reported);

    const struct {
        const char* name;
        std::string directory;
        std::string expected;
    } cases[] = {
        {"a folder", reported, std::string(reported) + "\\tempfile\\IDA.sig"},
        {"a drive root", "C:\\", "C:\\\\tempfile\\IDA.sig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(SetCurrentDirectoryA(c.directory.c_str()));
        OpenDialog();
        EXPECT_EQ(Text(IDC_OUTPUT_PATH), c.expected);
        CloseDialog();
    }
    SetCurrentDirectoryA(previous);
    RemoveDirectoryA(folder.c_str());
}

// --- the log --------------------------------------------------------------------------------

// AppendLog adds nothing of its own and always rewrites the whole pane, the empty text
// included; the first append replaces the help text.
TEST_F(MainDialogTest, AppendLogShowsTheWholeLog)
{
    const struct {
        const char* name;
        std::vector<const char*> appends;
        const char* expected;
    } cases[] = {
        {"empty text", {""}, ""},
        {"pieces joined as given", {"a", "\r\n---b", "", "c\r\n"}, "a\r\n---bc\r\n"},
        {"Chinese text", {"\r\n---\xcc\xe1\xca\xbe"}, "\r\n---\xcc\xe1\xca\xbe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        MainDialog stage;  // as the worker stages do: any MainDialog serves
        for (const char* text : c.appends)
            stage.AppendLog(dialog, text);
        EXPECT_EQ(LogText(), c.expected);
        EXPECT_EQ(Text(IDC_LOG), c.expected);
        CloseDialog();
    }
}

const int kPaneWorkers = 2, kPaneLines = 40, kFastWorkers = 2, kFastLines = 1000, kAdds = 30;

struct LogWorker {
    HWND window;  // null: a message-only window of the worker's own, so that its appends
                  // follow each other closely and press on the log's lock
    int number;
    int lines;
};

// A stand-in for a pipeline stage: logs numbered lines through a MainDialog of its own.
DWORD WINAPI AppendLines(LPVOID param)
{
    auto* w = static_cast<LogWorker*>(param);
    HWND window = w->window;
    if (!window)
        window = CreateWindowExA(0, "Static", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    MainDialog stage;
    for (int i = 0; i < w->lines; ++i)
        stage.AppendLog(window, ("w" + std::to_string(w->number) + "-" + std::to_string(i) + "\r\n").c_str());
    if (!w->window)
        DestroyWindow(window);
    return 0;
}

struct ListReader {
    std::atomic<bool> stop{false};
    std::atomic<bool> consistent{true};
};

// A stand-in for the pattern stage reading the entry list while the user adds to it: every
// copy must be some first part of what Add produces.
DWORD WINAPI ReadEntries(LPVOID param)
{
    auto* r = static_cast<ListReader*>(param);
    while (!r->stop) {
        std::vector<std::string> entries = g_mainDialog->CopyEntries();
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] != "add-" + std::to_string(i))
                r->consistent = false;
    }
    return 0;
}

// Workers log and read the list while the user adds entries. Nothing may deadlock, no line may
// be lost or reordered within its thread, the list must never be seen half-changed, and the
// pane must show the whole log although the threads' updates race each other.
TEST_F(MainDialogTest, WorkersShareTheLogAndListWithAdd)
{
    OpenDialog();
    std::vector<LogWorker> workers;
    for (int n = 0; n < kPaneWorkers + kFastWorkers; ++n)
        workers.push_back({n < kPaneWorkers ? dialog : nullptr, n, n < kPaneWorkers ? kPaneLines : kFastLines});
    ListReader reader;
    std::vector<HANDLE> threads;
    for (auto& w : workers)
        threads.push_back(CreateThread(nullptr, 0, AppendLines, &w, 0, nullptr));
    HANDLE readerThread = CreateThread(nullptr, 0, ReadEntries, &reader, 0, nullptr);
    for (int i = 0; i < kAdds; ++i)
        AddByHand("add-" + std::to_string(i));
    ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 60000), WAIT_OBJECT_0)
        << "workers did not finish: AppendLog deadlocked";
    reader.stop = true;
    WaitForSingleObject(readerThread, INFINITE);
    CloseHandle(readerThread);
    for (HANDLE t : threads)
        CloseHandle(t);

    std::string log = LogText();
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(log.substr(start, end - start));
    ASSERT_EQ(lines.size(), size_t(kPaneWorkers * kPaneLines + kFastWorkers * kFastLines + kAdds));
    std::vector<int> next(workers.size(), 0);
    int nextAdd = 0;
    for (const auto& line : lines) {
        if (line.rfind("add-", 0) == 0) {
            ASSERT_EQ(line, "add-" + std::to_string(nextAdd++));
        } else {
            size_t n = line.size() > 1 ? size_t(line[1] - '0') : workers.size();
            ASSERT_LT(n, workers.size()) << line;
            ASSERT_EQ(line, "w" + std::to_string(n) + "-" + std::to_string(next[n]++));
        }
    }
    EXPECT_TRUE(reader.consistent);
    EXPECT_EQ(g_mainDialog->CopyEntries().size(), size_t(kAdds));
    MainDialog().AppendLog(dialog, "");
    EXPECT_EQ(Text(IDC_LOG), log);
}

// --- Add ------------------------------------------------------------------------------------

TEST_F(MainDialogTest, AddWithEmptySourcePathAsksForAFolder)
{
    OpenDialog();
    auto box = AnswerNextMessageBox(IDOK);
    Click(IDC_ADD_ENTRY);
    MessageBoxInfo info = box.get();
    ASSERT_NE(info.window, nullptr) << "no message box";
    EXPECT_EQ(info.text, kChooseFolder);
    EXPECT_EQ(info.caption, kNotice);
    EXPECT_EQ(info.owner, dialog);
    EXPECT_EQ(info.buttons, std::vector<int>{IDOK});
    EXPECT_EQ(info.icon, 0u);
    EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
    EXPECT_EQ(LogText(), "");
    EXPECT_EQ(Text(IDC_LOG), kHelpText);
}

// Whatever stands in 1002 becomes an entry, unexamined, cut to 259 characters; the log gains
// it with a line break, the help text goes and 1002 is emptied.
TEST_F(MainDialogTest, AddTakesTheSourcePathAsItStands)
{
    const std::string longPath = "C:\\" + std::string(297, 'x');
    const struct {
        const char* name;
        std::vector<std::string> typed;
        std::vector<std::string> entries;
    } cases[] = {
        {"a folder", {"C:\\libs\\x86"}, {"C:\\libs\\x86"}},
        {"blanks only", {"   "}, {"   "}},
        {"a missing Chinese path", {"D:\\\xb2\xbb\xb4\xe6\xd4\xda\\\xbf\xe2.lib"}, {"D:\\\xb2\xbb\xb4\xe6\xd4\xda\\\xbf\xe2.lib"}},
        {"the same path twice", {"C:\\a", "C:\\a"}, {"C:\\a", "C:\\a"}},
        {"300 characters", {longPath}, {longPath.substr(0, 259)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        for (const auto& text : c.typed) {
            AddByHand(text);
            EXPECT_EQ(Text(IDC_SOURCE_PATH), "");
        }
        std::string log;
        for (const auto& e : c.entries)
            log += e + "\r\n";
        EXPECT_EQ(g_mainDialog->CopyEntries(), c.entries);
        EXPECT_EQ(LogText(), log);
        EXPECT_EQ(Text(IDC_LOG), log);
        CloseDialog();
    }
}

// --- Clear ----------------------------------------------------------------------------------

TEST_F(MainDialogTest, ClearWithEmptyListDoesNothing)
{
    const struct {
        const char* name;
        bool logSomething;  // an earlier generation emptied the list but left its log
    } cases[] = {{"fresh dialog", false}, {"list emptied by a generation", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        if (c.logSomething) {
            AddByHand("C:\\a");
            g_mainDialog->ClearEntries();
        }
        const std::string pane = Text(IDC_LOG), log = LogText();
        auto box = std::async(std::launch::async, [] { return MessageBoxAppears(1500); });
        Click(IDC_CLEAR_ENTRIES);
        EXPECT_FALSE(box.get()) << "Clear asked although the list is empty";
        EXPECT_EQ(Text(IDC_LOG), pane);
        EXPECT_EQ(LogText(), log);
        CloseDialog();
    }
}

TEST_F(MainDialogTest, ClearAsksAndActsOnlyOnOk)
{
    const struct {
        const char* name;
        int answer;
        bool cleared;
    } cases[] = {{"answered Cancel", IDCANCEL, false}, {"answered OK", IDOK, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        AddByHand("C:\\a");
        AddByHand("C:\\b");
        auto box = AnswerNextMessageBox(c.answer);
        Click(IDC_CLEAR_ENTRIES);
        MessageBoxInfo info = box.get();
        ASSERT_NE(info.window, nullptr) << "no question";
        EXPECT_EQ(info.text, kConfirmClear);
        EXPECT_EQ(info.caption, kNotice);
        EXPECT_EQ(info.owner, dialog);
        EXPECT_EQ(info.buttons, (std::vector<int>{IDOK, IDCANCEL}));
        EXPECT_EQ(info.icon, 0u);
        if (c.cleared) {
            EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
            EXPECT_EQ(LogText(), "");
            EXPECT_EQ(Text(IDC_LOG), "") << "the help text must not come back";
        } else {
            EXPECT_EQ(g_mainDialog->CopyEntries(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
            EXPECT_EQ(LogText(), "C:\\a\r\nC:\\b\r\n");
            EXPECT_EQ(Text(IDC_LOG), "C:\\a\r\nC:\\b\r\n");
        }
        CloseDialog();
    }
}

// --- the folder picker ----------------------------------------------------------------------

TEST_F(MainDialogTest, CancelledPickerSaysSoAndEmptiesSourcePath)
{
    OpenDialog();
    SetText(IDC_SOURCE_PATH, "C:\\before");
    ClickLater(IDC_BROWSE_SOURCE);
    HWND picker = WaitForPicker(kWaitMs);
    ASSERT_NE(picker, nullptr) << "the folder picker did not open";
    EXPECT_EQ(GetWindow(picker, GW_OWNER), nullptr) << "the picker has no owner";
    EXPECT_TRUE(IsWindowEnabled(dialog)) << "the dialog stays usable while the picker is open";
    auto box = AnswerNextMessageBox(IDOK);
    PostMessageA(picker, WM_COMMAND, IDCANCEL, 0);
    MessageBoxInfo info = box.get();
    ASSERT_TRUE(ClickFinished());
    ASSERT_NE(info.window, nullptr) << "no message box after the cancel";
    EXPECT_EQ(info.text, kNoFolderChosen);
    EXPECT_EQ(info.caption, "");
    EXPECT_EQ(info.owner, nullptr);
    EXPECT_EQ(info.buttons, std::vector<int>{IDOK});
    EXPECT_EQ(info.icon, 0u);
    EXPECT_EQ(Text(IDC_SOURCE_PATH), "");
    EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
}

TEST_F(MainDialogTest, PickedFolderLandsInSourcePath)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    char longTemp[MAX_PATH] = {};
    GetLongPathNameA(temp, longTemp, MAX_PATH);
    std::string folder = std::string(longTemp) + "brantle-pick-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);

    OpenDialog();
    ClickLater(IDC_BROWSE_SOURCE);
    HWND picker = WaitForPicker(kWaitMs);
    ASSERT_NE(picker, nullptr) << "the folder picker did not open";
    // What a user's clicks in the tree come to: the folder selected, then OK. The picker may
    // still be filling its tree and select its start folder after ours, so the selection is
    // repeated until the tree shows it.
    const std::string name = folder.substr(folder.rfind('\\') + 1);
    EXPECT_TRUE(WaitUntil([&] {
        SendMessageA(picker, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(folder.c_str()));
        return SelectedTreeText(picker) == name;
    })) << "the picker did not select " << folder;
    PostMessageA(picker, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(ClickFinished());
    EXPECT_EQ(Text(IDC_SOURCE_PATH), folder);
    EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
    RemoveDirectoryA(folder.c_str());
}

// --- dropped files --------------------------------------------------------------------------

// A real drop handle: DROPFILES in movable global memory, followed by the ANSI paths, each
// NUL-terminated, and a closing NUL. The receiver frees it with DragFinish.
HDROP MakeDrop(const std::vector<std::string>& paths)
{
    size_t size = sizeof(DROPFILES) + 1;
    for (const auto& p : paths)
        size += p.size() + 1;
    HGLOBAL memory = GlobalAlloc(GHND, size);
    auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = FALSE;
    char* names = reinterpret_cast<char*>(header) + sizeof(DROPFILES);
    for (const auto& p : paths) {
        std::memcpy(names, p.c_str(), p.size() + 1);
        names += p.size() + 1;
    }
    GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

TEST_F(MainDialogTest, DropPutsTheLastPathIntoSourcePathAndAddsNothing)
{
    const struct {
        const char* name;
        std::vector<std::string> paths;
    } cases[] = {
        {"three items", {"C:\\first", "C:\\libs\\second.lib", "D:\\third folder"}},
        {"one Chinese path", {"C:\\\xbf\xe2\\\xb2\xbb\xb4\xe6\xd4\xda.lib"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        SetText(IDC_SOURCE_PATH, "C:\\typed before");
        SendMessageA(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(c.paths)), 0);
        EXPECT_EQ(Text(IDC_SOURCE_PATH), c.paths.back());
        EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
        EXPECT_EQ(LogText(), "");
        EXPECT_EQ(Text(IDC_LOG), kHelpText);
        CloseDialog();
    }
}

// --- keys, closing and Exit -----------------------------------------------------------------

// Escape and Enter arrive as IDCANCEL and IDOK, which are no commands of this dialog.
TEST_F(MainDialogTest, EscapeAndEnterLeaveTheDialogOpen)
{
    const struct {
        const char* name;
        WPARAM key;
    } cases[] = {{"Escape", VK_ESCAPE}, {"Enter", VK_RETURN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        // The key goes to the source path edit, as typed there: Enter on a focused push
        // button would press that button instead.
        HWND edit = Item(IDC_SOURCE_PATH);
        SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit), TRUE);
        PostMessageA(edit, WM_KEYDOWN, c.key, 1);
        PostMessageA(edit, WM_KEYUP, c.key, 0xC0000001);
        // Posted messages are handled in order: once this one has been, so have the keys.
        PostMessageA(Item(IDC_SHOW_CONSOLE), BM_SETCHECK, BST_CHECKED, 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(dialog) || IsChecked(IDC_SHOW_CONSOLE); }));
        EXPECT_FALSE(DialogEnded(200));
        EXPECT_TRUE(IsWindow(dialog));
        EXPECT_TRUE(g_mainDialog->IsEntryListEmpty());
        CloseDialog();
    }
}

TEST_F(MainDialogTest, CloseBoxAndExitEndTheDialog)
{
    const struct {
        const char* name;
        int exitButton;  // 0: the close box of the caption
    } cases[] = {{"close box", 0}, {"Exit button", IDC_EXIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        if (c.exitButton)
            PostMessageA(Item(c.exitButton), BM_CLICK, 0, 0);
        else
            PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_TRUE(DialogEnded(kWaitMs));
        EXPECT_FALSE(IsWindow(dialog));
        CloseDialog();
    }
}

// --- Generate -------------------------------------------------------------------------------

TEST_F(MainDialogTest, GenerateRecordsConsoleChoiceAndDialog)
{
    const struct {
        const char* name;
        bool tick;
        unsigned char hideConsole;
    } cases[] = {{"unticked hides the consoles", false, 1}, {"ticked shows them", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDialog();
        g_hideConsole = 0x5A;  // neither value, so an untouched flag shows
        if (c.tick)
            Click(IDC_SHOW_CONSOLE);
        ASSERT_EQ(IsChecked(IDC_SHOW_CONSOLE), c.tick);
        // With nothing added the worker chain that Generate starts says so, on its own
        // thread: that box shows that the chain was started.
        auto box = AnswerNextMessageBox(IDOK);
        Click(IDC_GENERATE);
        EXPECT_EQ(g_hideConsole.load(), c.hideConsole);
        EXPECT_EQ(g_dialogWindow.load(), dialog);
        EXPECT_EQ(box.get().text, kAddSomething);
        CloseDialog();
    }
}

} // namespace
