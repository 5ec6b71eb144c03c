/*
 * Two helpers shared by the Windows test programs. One lists a folder with the
 * FindFirstFileA/FindNextFileA search. The other finds a process's dialog: EnumWindows walks every
 * top-level window with a callback, and the callback keeps its state in a DialogSearch passed
 * through the LPARAM.
 */
#include "TestKit.h"

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

namespace {

struct DialogSearch {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<DialogSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId || !IsWindowVisible(window))
        return TRUE;
    // Names longer than 31 characters are cut short by the buffers, so they cannot equal the short
    // names compared below.
    char className[32] = {};
    char caption[32] = {};
    GetClassNameA(window, className, sizeof className);
    // Sent rather than GetWindowTextA, which does not ask windows of other processes.
    SendMessageA(window, WM_GETTEXT, sizeof caption, reinterpret_cast<LPARAM>(caption));
    if (lstrcmpA(className, "#32770") == 0 && lstrcmpA(caption, "Brantle") == 0) {
        search->found = window;
        // Returning FALSE stops EnumWindows, so when several windows match, the first one
        // enumerated wins.
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HWND FindBrantleDialog(DWORD processId)
{
    DialogSearch search{processId, nullptr};
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}
