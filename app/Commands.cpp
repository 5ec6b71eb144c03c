// The dialog's commands and dropped files. Everything here runs on the user-interface thread.

#include <windows.h>
#include <shellapi.h>

#include "BrowseForFolder.h"
#include "MainDialog.h"
#include "resource.h"

int MainDialog::OnCommand(HWND dialog, UINT, WPARAM wParam, LPARAM)
{
    // Only the control id counts: any notification from a control is that control's command.
    switch (LOWORD(wParam)) {
    case IDC_BROWSE_SOURCE:
    case IDC_BROWSE_OUTPUT: {
        // A cancelled pick leaves the buffer zero-filled, so it empties the control.
        char szBuffer[MAX_PATH] = {};
        BrowseForFolder(szBuffer);
        int target = LOWORD(wParam) == IDC_BROWSE_SOURCE ? IDC_SOURCE_PATH : IDC_OUTPUT_PATH;
        SetDlgItemTextA(dialog, target, szBuffer);
        break;
    }
    case IDC_GENERATE: {
        LRESULT state = SendMessageA(GetDlgItem(dialog, IDC_SHOW_CONSOLE), BM_GETCHECK, 0, 0);
        g_hideConsole = state == BST_CHECKED ? 0 : 1;
        g_dialogWindow = dialog;
        // The chain runs on by itself; nothing waits for it or keeps its handle.
        HANDLE thread = CreateThread(nullptr, 0, PipelineThread, nullptr, 0, nullptr);
        if (thread)
            CloseHandle(thread);
        break;
    }
    case IDC_EXIT:
        EndDialog(dialog, 0);
        break;
    case IDC_ADD_ENTRY: {
        // 260 bytes with room for the NUL: a longer path is cut to its first 259 characters.
        char szBuffer[MAX_PATH] = {};
        GetDlgItemTextA(dialog, IDC_SOURCE_PATH, szBuffer, MAX_PATH);
        if (szBuffer[0] == '\0') {
            MessageBoxA(dialog, "请选择目录", "提示", MB_OK);
            break;
        }
        // The text is taken as it stands: not checked for existence, kind or repeats.
        AppendLog(dialog, (TextString(szBuffer) + TextString("\r\n")).CStr());
        AddEntry(szBuffer);
        SetDlgItemTextA(dialog, IDC_SOURCE_PATH, "");
        break;
    }
    case IDC_CLEAR_ENTRIES:
        if (IsEntryListEmpty())
            break;
        if (MessageBoxA(dialog, "确定要清理所选目录吗?", "提示", MB_OKCANCEL) == IDOK) {
            ClearEntries();
            ClearLog(dialog);
        }
        break;
    }
    return 0;
}

void MainDialog::OnDropFiles(HWND dialog, HDROP drop)
{
    // Only the last item of the drop stays: each read overwrites the one before.
    char szBuffer[MAX_PATH] = {};
    UINT count = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i)
        DragQueryFileA(drop, i, szBuffer, MAX_PATH);
    DragFinish(drop);
    SetDlgItemTextA(dialog, IDC_SOURCE_PATH, szBuffer);
}
