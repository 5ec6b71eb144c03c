/*
 * Provides the tools' file access on POSIX and Windows. KindOf classifies a path before it is
 * opened and OpenedKind classifies the opened handle; OpenInput, CanReplace and the existence
 * checks build on these. ReadInput reads an opened input to its end, and AtomicFile writes to path
 * + ".tmp" and renames that file over the target on Commit. ListFiles feeds both wildcard
 * expansion and the recursive search, whose results are sorted with NameBefore so their order does
 * not follow the file system's.
 */
#include "io/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

namespace flair {

bool IsPathSeparator(char c)
{
#ifdef _WIN32
    // A drive colon counts as a separator, so "C:x.sig" splits into folder "C:" and name "x.sig".
    return c == '\\' || c == '/' || c == ':';
#else
    return c == '/';
#endif
}

namespace {

#ifdef _WIN32
// Decides whether NameBefore and ExpandWildcards fold letter case.
const bool kIgnoreCase = true;
#else
const bool kIgnoreCase = false;
#endif

// What a path names, where that decides whether a tool may read or replace it.
enum class PathKind { Missing, Ordinary, Pipe, Folder, Device, Other };

std::string NotOrdinary(const std::string& path, PathKind kind)
{
    // Missing and Other both get the "neither a file nor a folder" wording.
    const char* what = kind == PathKind::Folder ? "a folder" : kind == PathKind::Device ? "a device"
                       : kind == PathKind::Pipe ? "a pipe" : "neither a file nor a folder";
    return path + ": not an ordinary file (" + what + ")";
}

#ifdef _WIN32
// Only a folder can be told from its path without opening it; what an opened file is (a device
// such as NUL or CON, a pipe) comes from OpenedKind.
PathKind KindOf(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Missing;
    // Anything that exists and is not a folder reads as Ordinary here; OpenInput's second check
    // after opening tells devices and pipes apart.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::Ordinary;
}

PathKind OpenedKind(std::FILE* file, int64_t& size)
{
    struct _stati64 info;
    if (_fstati64(_fileno(file), &info) != 0)
        return PathKind::Other;
    // The size is taken from the same fstat as the kind, so it describes exactly the file that was
    // opened.
    size = info.st_size;
    switch (info.st_mode & _S_IFMT) {
    case _S_IFREG: return PathKind::Ordinary;
    case _S_IFIFO: return PathKind::Pipe;
    case _S_IFDIR: return PathKind::Folder;
    case _S_IFCHR: return PathKind::Device;
    default: return PathKind::Other;
    }
}
#else
PathKind KindOfMode(mode_t mode)
{
    if (S_ISREG(mode))
        return PathKind::Ordinary;
    if (S_ISFIFO(mode))
        return PathKind::Pipe;
    if (S_ISDIR(mode))
        return PathKind::Folder;
    // Block devices are refused the same way as character devices.
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return PathKind::Device;
    return PathKind::Other;
}

// Links followed: "<(...)" names a link to a pipe.
PathKind KindOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? KindOfMode(info.st_mode) : PathKind::Missing;
}

PathKind OpenedKind(std::FILE* file, int64_t& size)
{
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        return PathKind::Other;
    size = info.st_size;
    return KindOfMode(info.st_mode);
}
#endif

char FoldCase(char c, bool ignoreCase)
{
    // Folds ASCII letters only; bytes outside A to Z come back unchanged.
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of the plain files in folder ("" means the current folder); with folders, also the
// names of the folders in it (not "." and "..", nor links to folders, which could lead round in a
// circle).
bool ListFiles(const std::string& folder, std::vector<std::string>& names, std::string& error,
               std::vector<std::string>* folders = nullptr)
{
#ifdef _WIN32
    // Windows lists through a search pattern, for example "lib\*" for folder "lib", or ".\*" for
    // the current folder.
    std::string pattern = (folder.empty() ? std::string(".") : folder);
    if (!IsPathSeparator(pattern.back()))
        pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A folder with nothing to list counts as success with no names.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES)
            return true;
        error = (folder.empty() ? std::string(".") : folder) + ": cannot list the folder (Windows error " +
                std::to_string(code) + ")";
        return false;
    }
    do {
        const std::string name = data.cFileName;
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(name);
        else if (folders && name != "." && name != ".." && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            folders->push_back(name);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return true;
#else
    std::string path = folder.empty() ? std::string(".") : folder;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        error = path + ": cannot list the folder (" + std::strerror(errno) + ")";
        return false;
    }
    // readdir returns entries in no fixed order, so every caller sorts what it gets.
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::string full = path + "/" + name;
        struct stat info;
        // stat follows links, so a link to a plain file is listed as a file. A folder is
        // recognised through lstat, which does not follow links, so a link to a folder is never
        // descended into. An entry that stat cannot read and that is no real folder is skipped.
        if (stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
        else if (folders && name != "." && name != ".." && lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            folders->push_back(name);
    }
    closedir(dir);
    return true;
#endif
}

bool NameBefore(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Compares bytes as unsigned, so names with bytes of 0x80 or more sort after ASCII ones.
        // On Windows "B.sig" sorts before "a.sig" only when the case is not folded.
        return static_cast<unsigned char>(FoldCase(x, kIgnoreCase)) < static_cast<unsigned char>(FoldCase(y, kIgnoreCase));
    });
}

bool EndsWith(const std::string& name, const std::string& suffix)
{
    // Always case-insensitive on every platform, so "LIB.SIG" ends with ".sig".
    if (name.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (FoldCase(name[name.size() - suffix.size() + i], true) != FoldCase(suffix[i], true))
            return false;
    return true;
}

}  // namespace

FileHandle OpenInput(const std::string& path, int64_t& size, std::string& error)
{
    // Set to -1 first, so every failure path and a pipe both leave -1.
    size = -1;
    // Refused before it is opened: opening a device can have effects of its own, and reading
    // one such as /dev/zero would never end.
    PathKind kind = KindOf(path);
    // Missing is let through this check, so that fopen's own reason is what gets reported.
    if (kind != PathKind::Missing && kind != PathKind::Ordinary && kind != PathKind::Pipe) {
        error = NotOrdinary(path, kind);
        return nullptr;
    }
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = path + ": cannot open (" + std::strerror(errno) + ")";
        return nullptr;
    }
    // What was opened decides: the path may name something else by now, and only an opened
    // file tells a device on Windows.
    int64_t opened = -1;
    kind = OpenedKind(file.get(), opened);
    if (kind != PathKind::Ordinary && kind != PathKind::Pipe) {
        error = NotOrdinary(path, kind);
        return nullptr;
    }
    // A pipe keeps size -1, which tells ReadInput to read in pieces.
    if (kind == PathKind::Ordinary)
        size = opened;
    return file;
}

bool ReadInput(std::FILE* file, int64_t size, const std::string& path, std::string& data, std::string& error)
{
    data.clear();
    const std::string tooLarge = path + ": too large to hold in memory";
    try {
        // Where the size is known, one read straight into the text: growing it piece by piece
        // would copy a large library again and again. Whatever the size did not tell (a file
        // that grew meanwhile, a pipe) is read in pieces after it.
        if (size > 0) {
            // Checked before resize, so a size beyond what a string can hold gives a clear message
            // rather than an exception.
            if (static_cast<uint64_t>(size) > data.max_size()) {
                error = path + ": " + std::to_string(size) + " bytes, more than this program can hold in memory";
                return false;
            }
            data.resize(static_cast<size_t>(size));
            // fread may return fewer bytes if the file shrank, and the text is cut to what
            // arrived. The loop below then picks up anything past the known size.
            data.resize(std::fread(&data[0], 1, data.size(), file));
        }
        char buffer[65536];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            data.append(buffer, got);
    } catch (const std::length_error&) {
        // Swapping with an empty string frees the memory that was already allocated, not just the
        // contents.
        std::string().swap(data);
        error = tooLarge;
        return false;
    } catch (const std::bad_alloc&) {
        std::string().swap(data);
        error = tooLarge;
        return false;
    }
    // fread returns 0 both at the end and on an error, so ferror is what tells the two apart after
    // the loop.
    if (std::ferror(file)) {
        error = path + ": read error (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& data, std::string& error)
{
    data.clear();
    int64_t size = -1;
    FileHandle file = OpenInput(path, size, error);
    // The handle closes when file goes out of scope, whichever way this returns.
    return file && ReadInput(file.get(), size, path, data, error);
}

bool FileExists(const std::string& path)
{
    // On POSIX this follows links, so a link to an ordinary file counts.
    return KindOf(path) == PathKind::Ordinary;
}

bool CanReplace(const std::string& path, std::string& error)
{
    PathKind kind = KindOf(path);
    if (kind == PathKind::Missing || kind == PathKind::Ordinary)
        return true;
    error = NotOrdinary(path, kind);
    return false;
}

bool PathExists(const std::string& path)
{
    return KindOf(path) != PathKind::Missing;
}

AtomicFile::~AtomicFile()
{
    // A file still open is closed, and if Commit never renamed the temporary file, it is deleted
    // so nothing is left beside the target.
    if (file_ != nullptr)
        std::fclose(file_);
    if (pending_)
        std::remove(temporary_.c_str());
}

bool AtomicFile::Create(const std::string& path, std::string& error)
{
    // Same folder as the target, so the rename never crosses volumes. Its name does not end in
    // the target's extension, so nothing that looks for *.pat, *.sig or *exc picks it up.
    path_ = path;
    // An existing file with the ".tmp" name is truncated and reused by the "wb" open.
    temporary_ = path + ".tmp";
    if (!CanReplace(path, error))
        return false;
    file_ = std::fopen(temporary_.c_str(), "wb");
    if (file_ == nullptr) {
        error = path + ": cannot create (" + std::strerror(errno) + ")";
        return false;
    }
    // pending_ is set only once the temporary file exists, so the destructor removes only a file
    // that Create made.
    pending_ = true;
    return true;
}

bool AtomicFile::Write(const std::string& data, std::string& error)
{
    // Requires a successful Create, since file_ is passed to fwrite unchecked.
    if (std::fwrite(data.data(), 1, data.size(), file_) == data.size())
        return true;
    error = path_ + ": write error (" + std::strerror(errno) + ")";
    return false;
}

bool AtomicFile::Close(std::string& error)
{
    if (file_ == nullptr)
        return true;
    std::FILE* file = file_;
    // Cleared first, so a second Close returns true and the destructor does not close the handle
    // again.
    file_ = nullptr;
    bool written = std::fflush(file) == 0;
    // fclose runs even when fflush failed, so the handle is always released; either failure makes
    // the write count as failed.
    written = std::fclose(file) == 0 && written;
    if (!written) {
        error = path_ + ": write error (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool AtomicFile::Commit(std::string& error)
{
    // If Close fails, pending_ stays set, so the destructor removes the temporary file.
    if (!Close(error))
        return false;
    // Cleared before the rename because a failed rename deletes the temporary file right here, and
    // a successful one leaves nothing to delete.
    pending_ = false;
#ifdef _WIN32
    // The C runtime's rename refuses an existing target; this one replaces it in one step.
    if (!MoveFileExA(temporary_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = path_ + ": cannot replace (Windows error " + std::to_string(GetLastError()) + ")";
        DeleteFileA(temporary_.c_str());
        return false;
    }
#else
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = path_ + ": cannot replace (" + std::strerror(errno) + ")";
        std::remove(temporary_.c_str());
        return false;
    }
#endif
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error)
{
    AtomicFile file;
    return file.Create(path, error) && file.Write(data, error) && file.Commit(error);
}

bool WriteFilesAtomically(const std::vector<std::pair<std::string, std::string>>& files, std::string& error)
{
    // Held through pointers because AtomicFile cannot be copied. Returning early destroys every
    // entry, and each entry deletes its own temporary file.
    std::vector<std::unique_ptr<AtomicFile>> written;
    for (const auto& [path, data] : files) {
        written.push_back(std::make_unique<AtomicFile>());
        if (!written.back()->Create(path, error) || !written.back()->Write(data, error) || !written.back()->Close(error))
            return false;
    }
    // Renames begin only once every file has been created, written and closed.
    for (const std::unique_ptr<AtomicFile>& file : written)
        if (!file->Commit(error))
            return false;
    return true;
}

bool HasWildcards(const std::string& path)
{
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (IsPathSeparator(path[i]))
            start = i + 1;
    return path.find_first_of("*?", start) != std::string::npos;
}

bool MatchWildcard(const std::string& pattern, const std::string& name, bool ignoreCase)
{
    // Greedy match with one backtrack point: the last '*' seen.
    size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || FoldCase(pattern[p], ignoreCase) == FoldCase(name[n], ignoreCase))) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            // On a mismatch, the last star takes one more character and matching resumes just
            // after it. For example, "a*c" against "abc" first fails 'c' against 'b', then lets
            // the star take 'b' and matches 'c'.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match nothing, so "*" matches an empty name, while a non-empty pattern
    // without stars does not.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool ExpandWildcards(const std::string& path, std::vector<std::string>& files, std::string& error)
{
    files.clear();
    if (!HasWildcards(path)) {
        files.push_back(path);
        return true;
    }
    size_t split = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (IsPathSeparator(path[i]))
            split = i + 1;
    std::string folder = path.substr(0, split);
    std::string pattern = path.substr(split);
    std::vector<std::string> names;
    // Called without a folders list, so only plain files can match.
    if (!ListFiles(folder, names, error))
        return false;
    std::vector<std::string> matches;
    for (const std::string& name : names)
        if (MatchWildcard(pattern, name, kIgnoreCase))
            matches.push_back(name);
    if (matches.empty()) {
        error = path + ": no file matches";
        return false;
    }
    std::sort(matches.begin(), matches.end(), NameBefore);
    for (const std::string& name : matches)
        files.push_back(folder + name);
    return true;
}

bool IsFolder(const std::string& path)
{
    return KindOf(path) == PathKind::Folder;
}

bool FindFilesUnder(const std::string& folder, const std::string& suffix, std::vector<std::string>& files,
                    std::string& error)
{
    std::vector<std::string> names, folders;
    if (!ListFiles(folder, names, error, &folders))
        return false;
    std::sort(names.begin(), names.end(), NameBefore);
    std::sort(folders.begin(), folders.end(), NameBefore);
    // A "/" is added only where the folder is not empty and does not already end in a separator.
    const std::string prefix = folder.empty() || IsPathSeparator(folder.back()) ? folder : folder + "/";
    for (const std::string& name : names)
        if (EndsWith(name, suffix))
            files.push_back(prefix + name);
    // Files come before subfolders, and each subfolder is searched to its full depth before the
    // next one. On a failure, files found earlier stay appended.
    for (const std::string& name : folders)
        if (!FindFilesUnder(prefix + name, suffix, files, error))
            return false;
    return true;
}

}  // namespace flair
