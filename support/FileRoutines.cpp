#include "FileRoutines.h"

#include "TextString.h"

#include <windows.h>

#include <io.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The routines' boxes have no owner: a worker thread shows them, and the dialog stays usable.
void ShowMessage(const char* text, const char* caption)
{
    MessageBoxA(nullptr, text, caption, MB_OK);
}

struct FileCloser {
    FILE* file;
    ~FileCloser() { std::fclose(file); }
};

struct RuntimeSearch {
    intptr_t handle;
    ~RuntimeSearch() { _findclose(handle); }
};

struct Win32Search {
    HANDLE handle;
    ~Win32Search() { FindClose(handle); }
};

bool IsDotEntry(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

bool ListDirectory(const char* pattern, std::vector<std::string>& names)
{
    _finddata64i32_t found;
    intptr_t handle = _findfirst64i32(pattern, &found);
    if (handle == -1) {
        ShowMessage("目录下的文件为空!!!", "错误");
        return false;
    }
    RuntimeSearch search{handle};
    do {
        if ((found.attrib & _A_SUBDIR) && IsDotEntry(found.name))
            continue;
        names.push_back(found.name);
    } while (_findnext64i32(search.handle, &found) == 0);
    return true;
}

char* ReadWholeFile(const char* path, int* size)
{
    FILE* file = nullptr;
    if (fopen_s(&file, path, "rb") != 0 || file == nullptr) {
        ShowMessage("文件打开失败", "");
        return nullptr;
    }
    FileCloser closer{file};

    std::fseek(file, 0, SEEK_END);
    long measured = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // ftell gives -1 for a file too large for its 32-bit long; such files are outside what we read.
    if (measured < 0) {
        ShowMessage("文件打开失败", "");
        return nullptr;
    }

    // One byte for an empty file, so that an empty file still gives a non-null block.
    char* block = static_cast<char*>(std::malloc(measured > 0 ? measured : 1));
    if (block == nullptr) {
        ShowMessage("内存申请失败!", "");
        return nullptr;
    }
    // A read that delivers fewer bytes than measured (the file shrank, or a region is locked)
    // would hand over stale bytes under the measured size: treat it as a failure to open.
    if (measured > 0 && std::fread(block, static_cast<size_t>(measured), 1, file) != 1) {
        std::free(block);
        ShowMessage("文件打开失败", "");
        return nullptr;
    }
    *size = static_cast<int>(measured);
    return block;
}

bool WriteWholeFile(const char* data, int length, const char* path)
{
    FILE* file = nullptr;
    if (fopen_s(&file, path, "wb") != 0 || file == nullptr) {
        ShowMessage("文件打开失败！！！", "提示");
        return false;
    }
    FileCloser closer{file};
    // The data goes out as one element of length bytes, so a length of 0 writes no element and
    // counts as a failure, as does a negative one (never passed to fwrite).
    if (length <= 0 || std::fwrite(data, static_cast<size_t>(length), 1, file) != 1) {
        ShowMessage("保存失败！！！", "提示");
        return false;
    }
    return true;
}

int RemoveDirectoryTree(const char* folder, const char* spare)
{
    TextString pattern = TextString(folder) + "\\*.*";
    WIN32_FIND_DATAA found;
    HANDLE handle = FindFirstFileA(pattern.CStr(), &found);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    {
        Win32Search search{handle};
        do {
            if (IsDotEntry(found.cFileName))
                continue;
            TextString path = TextString(folder) + "\\" + found.cFileName;
            if (spare != nullptr && std::strcmp(path.CStr(), spare) == 0)
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                SetFileAttributesA(path.CStr(), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (RemoveDirectoryTree(path.CStr(), nullptr) == 0)
                    return 0;
            } else if (!DeleteFileA(path.CStr())) {
                return 0;
            }
        } while (FindNextFileA(search.handle, &found));
    }
    // The search is closed before the folder goes: an open search handle would keep it busy.
    return RemoveDirectoryA(folder);
}
