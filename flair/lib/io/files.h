// File access shared by the command-line tools: whole-file reads, files written whole or not at
// all, wildcard expansion.
// Paths are byte strings in the system's narrow encoding; on Windows that is the ANSI code page,
// as Brantle passes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace flair {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens an input for reading: an ordinary file, or a pipe (a FIFO, a shell's "<(...)"), which is
// read as a stream. Anything else is refused before a byte is read: a folder or a device gives
// "<path>: not an ordinary file (a folder)", a file that cannot be opened "<path>: cannot open
// (<the system's reason>)". size is the file's size, or -1 for a pipe, whose end is known only
// when it comes.
FileHandle OpenInput(const std::string& path, int64_t& size, std::string& error);

// Reads an input that OpenInput opened, to its end. A size this program cannot hold (a pipe
// without end, a file beyond a 32-bit build's memory) is an error, not a crash.
bool ReadInput(std::FILE* file, int64_t size, const std::string& path, std::string& data, std::string& error);

// A file written under a temporary name beside its target (path + ".tmp") and renamed into
// place by Commit, so that nothing half-written is ever left under the target's name. Dropped
// without a Commit, it removes the temporary file. A target that exists and is no ordinary file
// (a folder, a device, a pipe) is refused by Create: the rename would put a file in its place.
// Errors: "<path>: <reason>".
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool Create(const std::string& path, std::string& error);
    bool Write(const std::string& data, std::string& error);
    // Ends the writing: every byte is out of the program's hands or an error says why. Commit
    // does it where it has not been done.
    bool Close(std::string& error);
    bool Commit(std::string& error);

private:
    std::string path_, temporary_;
    std::FILE* file_ = nullptr;
    bool pending_ = false;   // the temporary file exists and has not taken the target's name
};

// Writes data to path through an AtomicFile (nothing half-written is left).
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error);

// Writes files that belong together (path, data): every one is created and written before the
// first takes its name, so that a refused or failed one leaves none of them behind.
bool WriteFilesAtomically(const std::vector<std::pair<std::string, std::string>>& files, std::string& error);

// Reads the whole input (OpenInput's rules). On error returns false and sets error to
// "<path>: <reason>".
bool ReadWholeFile(const std::string& path, std::string& data, std::string& error);

// Whether a new file may take path's name: nothing is there, or an ordinary file is. Otherwise
// false, with error "<path>: not an ordinary file (a folder)" and the like.
bool CanReplace(const std::string& path, std::string& error);

// An ordinary file (not a folder, a device or a pipe) is at path.
bool FileExists(const std::string& path);
// Anything is at path, of whatever kind.
bool PathExists(const std::string& path);
// Ends a folder part of a path: / everywhere; also \ and a drive's : on Windows.
bool IsPathSeparator(char c);

bool HasWildcards(const std::string& path);

// Glob match of one name against a pattern of '*' and '?'; case-insensitive (ASCII letters) when
// ignoreCase is set, which is how Windows matches file names.
bool MatchWildcard(const std::string& pattern, const std::string& name, bool ignoreCase);

// Expands '*' and '?' in the last part of path to the matching files (not folders), sorted by
// name, each with the folder part of path in front. Case-insensitive on Windows, where the
// argument arrives unexpanded. A path without wildcards comes back as it is. Returns false with
// error set when the folder cannot be listed or no file matches.
bool ExpandWildcards(const std::string& path, std::vector<std::string>& files, std::string& error);

// A folder is at path.
bool IsFolder(const std::string& path);

// The files under folder, in it and in its folders at any depth, whose names end in suffix
// (letters in either case), appended to files: a folder's own files first, then each of its
// folders, each list sorted by name, so that the order does not depend on the file system's.
// Links to folders are not followed. False with error set when a folder cannot be listed.
bool FindFilesUnder(const std::string& folder, const std::string& suffix, std::vector<std::string>& files,
                    std::string& error);

}  // namespace flair
