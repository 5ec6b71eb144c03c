#include "BrowseForFolder.h"

#include <windows.h>
#include <shlobj.h>

#include <cstring>

void BrowseForFolder(char* buffer)
{
    // No owner: the main dialog stays usable while the picker is open.
    BROWSEINFOA info = {};
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE item = SHBrowseForFolderA(&info);
    if (!item) {
        MessageBoxA(nullptr, "没有选择目录", "", MB_OK);
        return;
    }
    char path[MAX_PATH] = {};
    SHGetPathFromIDListA(item, path);
    CoTaskMemFree(item);
    std::memcpy(buffer, path, sizeof path);
}
