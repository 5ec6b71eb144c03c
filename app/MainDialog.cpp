/*
 * Runs the one modal dialog through MainDialogProc, which hands each message to the single
 * g_mainDialog object, so g_mainDialog must be set before RunModal. Initialisation sets the icon,
 * the help text and the default output path. Two application messages let other code have the
 * user-interface thread show the copied log text or read the output path into a caller's buffer.
 * The entry-list accessors each take entryLock exclusively for just the one change, test or copy
 * they make.
 */
#include "MainDialog.h"

#include <direct.h>

#include "ExclusiveLock.h"
#include "resource.h"

HINSTANCE g_hInstance = nullptr;
MainDialog* g_mainDialog = nullptr;

void MainDialog::RunModal()
{
    DialogBoxParamA(g_hInstance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, MainDialogProc, 0);
}

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        g_mainDialog->OnInitDialog(dialog);
        // FALSE from WM_INITDIALOG tells the system not to set the default keyboard focus.
        return FALSE;
    case WM_COMMAND:
        g_mainDialog->OnCommand(dialog, message, wParam, lParam);
        // OnCommand's result is ignored; TRUE marks every command as handled.
        return TRUE;
    case WM_DROPFILES:
        g_mainDialog->OnDropFiles(dialog, reinterpret_cast<HDROP>(wParam));
        return FALSE;
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return FALSE;
    case WM_APP_SHOW_LOG:
        // The TextString from CopyLogText is a temporary that lives to the end of this statement,
        // so the pointer from CStr stays valid for the call.
        SetDlgItemTextA(dialog, IDC_LOG, CopyLogText().CStr());
        return TRUE;
    case WM_APP_READ_OUTPUT_PATH:
        // The sender passes the buffer's size in wParam and the buffer in lParam; a longer path is
        // cut to wParam minus one characters and a NUL.
        GetDlgItemTextA(dialog, IDC_OUTPUT_PATH, reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
        return TRUE;
    }
    return FALSE;
}

void MainDialog::OnInitDialog(HWND dialog)
{
    HICON icon = LoadIconA(g_hInstance, MAKEINTRESOURCEA(IDI_MAIN));
    SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

    // The help text fills the pane until the first log line replaces it; it never enters
    // g_logText.
    TextString help("1、多个库文件(*.lib)在同一个目录下，要批量操作只需要选择或者拖拽这个目录,然后选择添加目录。");
    help += "\r\n2、支持多目录操作，选择好目录，然后选择添加目录。";
    help += " \r\n3、拖拽支持单个lib文件操作，然后选择添加目录。";
    help += "\r\n4、默认生成的文件为IDA.sig。";
    help += "\r\n5、目录添加错了，可以选择清除目录，重新选择。";
    help += "\r\n6、选好后，点击确认生成。";
    help += "\r\n7、生成pat文件和sig文件会有控制台窗口，想要观看详细信息，可以勾上开启控制台。";
    help += "\r\n---------------------------------------------------";
    SetDlgItemTextA(dialog, IDC_LOG, help.CStr());

    // The default output path; the signature stage reads it back from the control. A working
    // directory too long for the buffer leaves it empty, and the path starts at "\tempfile".
    char szBuffer[MAX_PATH] = {};
    // _getcwd fails and writes nothing when the directory needs more than MAX_PATH bytes, so the
    // zero-filled buffer stays empty.
    _getcwd(szBuffer, sizeof szBuffer);
    TextString outpath = TextString(szBuffer) + TextString("\\tempfile\\IDA.sig");
    SetDlgItemTextA(dialog, IDC_OUTPUT_PATH, outpath.CStr());
}

void MainDialog::AppendLog(HWND window, const char* text)
{
    ::AppendLog(window, text);
}

void MainDialog::AddEntry(const std::string& entry)
{
    // The lock lasts for this scope, so push_back never runs while another thread copies or clears
    // the list.
    ExclusiveLock hold(entryLock);
    EntryList.push_back(entry);
}

void MainDialog::ClearEntries()
{
    ExclusiveLock hold(entryLock);
    EntryList.clear();
}

bool MainDialog::IsEntryListEmpty() const
{
    ExclusiveLock hold(entryLock);
    return EntryList.empty();
}

std::vector<std::string> MainDialog::CopyEntries() const
{
    ExclusiveLock hold(entryLock);
    // The copy is made under the lock and returned, so the caller can walk it after the lock is
    // gone.
    return EntryList;
}
