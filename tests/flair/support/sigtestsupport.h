// Helpers shared by the signature-tool tests: the real FLIRT files beside the project, a
// temporary folder per test, whole-file reads and writes, and .pat text for synthetic modules.
#pragma once

#include "SharedFiles.h"
#include "TestFiles.h"
#include "flirt/pat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sigtest {

// ../shared/fixtures/<name> from the repository root, or "" when that folder is absent.
inline std::string SharedFixtureDir(const char* name)
{
    const char* source = std::getenv("BRANTLE_SOURCE_DIR");
    if (!source)
        return "";
    std::filesystem::path dir = std::filesystem::path(source) / ".." / "shared" / "fixtures" / name;
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir.lexically_normal().string() : "";
}

// Declares dir as the folder of ../shared/fixtures/<name>; without it the test is skipped, or
// fails under CI=true.
#define SIGTEST_REQUIRE_SHARED(dir, name)                                                       \
    std::string dir = sigtest::SharedFixtureDir(name);                                          \
    if (dir.empty()) {                                                                          \
        SHARED_FILES_MISSING("BRANTLE_SOURCE_DIR/../shared/fixtures/" name);                    \
    }                                                                                           \
    static_assert(true, "")

// The real files of the kit (fixtures/flirt).
#define SIGTEST_REQUIRE_FIXTURES(dir) SIGTEST_REQUIRE_SHARED(dir, "flirt")

// The larger real training set, walked alike: the kit's cases of many libraries (flirt-corpus)
// and version 9 cases with kept modules (flirt-corpus-more).
inline const std::vector<const char*>& CorpusFolders()
{
    static const std::vector<const char*> folders = {"flirt-corpus", "flirt-corpus-more"};
    return folders;
}

// Declares dirs as the folders of CorpusFolders(); without any of them the test is skipped, or
// fails under CI=true.
#define SIGTEST_REQUIRE_CORPUS(dirs)                                                             \
    std::vector<std::string> dirs;                                                               \
    for (const char* corpusFolder : sigtest::CorpusFolders()) {                                  \
        dirs.push_back(sigtest::SharedFixtureDir(corpusFolder));                                 \
        if (dirs.back().empty()) {                                                               \
            SHARED_FILES_MISSING(std::string("BRANTLE_SOURCE_DIR/../shared/fixtures/") + corpusFolder); \
        }                                                                                        \
    }                                                                                            \
    static_assert(true, "")

// Every file below dir whose extension is extension (".pat"), sorted.
inline std::vector<std::string> FilesBelow(const std::string& dir, const std::string& extension)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

using testfiles::ReadFile;
using testfiles::WriteFile;

// A fresh temporary folder of these tests, removed at the end.
class TempDir : public testfiles::TempDir {
public:
    TempDir() : testfiles::TempDir("sigmake-test") {}
};

// Modules from .pat lines (the closing "---" is added); fails the test on a parse error.
inline std::vector<flair::PatModule> Modules(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    text += "---\r\n";
    std::vector<flair::PatModule> modules;
    std::string error;
    EXPECT_TRUE(flair::ParsePatText(text, "test.pat", modules, error)) << error;
    return modules;
}

inline std::string PatText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text + "---\r\n";
}

}  // namespace sigtest
