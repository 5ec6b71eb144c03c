// File access shared by the command-line tools: whole-file reads, files written whole or not at
// all, wildcard expansion.
// Paths are byte strings in the system's narrow encoding; on Windows that is the ANSI code page,
// as Brantle passes them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace flair {

// A file written under a temporary name beside its target (path + ".tmp") and renamed into
// place by Commit, so that nothing half-written is ever left under the target's name. Dropped
// without a Commit, it removes the temporary file. Errors: "<path>: <reason>".
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool Create(const std::string& path, std::string& error);
    bool Write(const std::string& data, std::string& error);
    bool Commit(std::string& error);

private:
    std::string path_, temporary_;
    std::FILE* file_ = nullptr;
};

// Writes data to path through an AtomicFile (nothing half-written is left).
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error);

// Reads the whole file. On error returns false and sets error to "<path>: <reason>".
bool ReadWholeFile(const std::string& path, std::string& data, std::string& error);

bool FileExists(const std::string& path);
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

}  // namespace flair
