#include "io/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace flair {

bool IsPathSeparator(char c)
{
#ifdef _WIN32
    return c == '\\' || c == '/' || c == ':';
#else
    return c == '/';
#endif
}

namespace {

#ifdef _WIN32
const bool kIgnoreCase = true;
#else
const bool kIgnoreCase = false;
#endif

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

char FoldCase(char c, bool ignoreCase)
{
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of the plain files in folder ("" means the current folder).
bool ListFiles(const std::string& folder, std::vector<std::string>& names, std::string& error)
{
#ifdef _WIN32
    std::string pattern = (folder.empty() ? std::string(".") : folder);
    if (!IsPathSeparator(pattern.back()))
        pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES)
            return true;
        error = (folder.empty() ? std::string(".") : folder) + ": cannot list the folder (Windows error " +
                std::to_string(code) + ")";
        return false;
    }
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(data.cFileName);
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
    while (dirent* entry = readdir(dir)) {
        std::string full = path + "/" + entry->d_name;
        struct stat info;
        if (stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return true;
#endif
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& data, std::string& error)
{
    data.clear();
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = path + ": cannot open (" + std::strerror(errno) + ")";
        return false;
    }
    // Where the size is known, one read straight into the text: growing it piece by piece
    // would copy a large library again and again. Whatever the size did not tell (a file that
    // grew meanwhile, one that cannot seek) is read in pieces after it.
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        size = std::ftell(file.get());
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
            error = path + ": read error";
            return false;
        }
    }
    if (size > 0) {
        data.resize(static_cast<size_t>(size));
        data.resize(std::fread(&data[0], 1, data.size(), file.get()));
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        data.append(buffer, got);
    if (std::ferror(file.get())) {
        error = path + ": read error";
        return false;
    }
    return true;
}

bool FileExists(const std::string& path)
{
#ifdef _WIN32
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

AtomicFile::~AtomicFile()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        std::remove(temporary_.c_str());
    }
}

bool AtomicFile::Create(const std::string& path, std::string& error)
{
    // Same folder as the target, so the rename never crosses volumes. Its name does not end in
    // the target's extension, so nothing that looks for *.pat, *.sig or *exc picks it up.
    path_ = path;
    temporary_ = path + ".tmp";
    file_ = std::fopen(temporary_.c_str(), "wb");
    if (file_ == nullptr) {
        error = temporary_ + ": cannot create (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool AtomicFile::Write(const std::string& data, std::string& error)
{
    if (std::fwrite(data.data(), 1, data.size(), file_) == data.size())
        return true;
    error = temporary_ + ": write error (" + std::strerror(errno) + ")";
    return false;
}

bool AtomicFile::Commit(std::string& error)
{
    std::FILE* file = file_;
    file_ = nullptr;
    bool written = std::fflush(file) == 0;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        error = temporary_ + ": write error (" + std::strerror(errno) + ")";
        std::remove(temporary_.c_str());
        return false;
    }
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
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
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
    std::sort(matches.begin(), matches.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(FoldCase(x, kIgnoreCase)) <
                   static_cast<unsigned char>(FoldCase(y, kIgnoreCase));
        });
    });
    for (const std::string& name : matches)
        files.push_back(folder + name);
    return true;
}

}  // namespace flair
