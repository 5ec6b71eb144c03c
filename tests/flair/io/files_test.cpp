// What the tools may read and replace: ordinary files and pipes are read, folders and devices
// are refused with one line before a byte is read; an output is never put in the place of
// anything but an ordinary file, and a set of outputs is written whole or not at all.
#include "io/files.h"
#include "io/mappedfile.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace files_test {

namespace {

using testfiles::TempDir;

struct ReadCase {
    const char* name;
    std::string path;
    std::string data;       // what a read gives
    std::string error;      // or the error it ends with; empty: it reads
};

// Each reader of an input (whole, mapped, opened) on the same path gives the same answer.
void CheckReaders(const ReadCase& c)
{
    SCOPED_TRACE(c.name);
    std::string data, error;
    EXPECT_EQ(flair::ReadWholeFile(c.path, data, error), c.error.empty()) << error;
    EXPECT_EQ(c.error.empty() ? data : error, c.error.empty() ? c.data : c.error);

    flair::MappedFile mapped;
    error.clear();
    EXPECT_EQ(mapped.Open(c.path, error, true), c.error.empty()) << error;
    const std::string got = c.error.empty() ? std::string(reinterpret_cast<const char*>(mapped.Data()), mapped.Size()) : error;
    EXPECT_EQ(got, c.error.empty() ? c.data : c.error);
}

TEST(InputFiles, OrdinaryFilesAreReadAndTheRestIsRefusedWithOneLine)
{
    TempDir dir;
    testfiles::WriteFile(dir / "lib.a", "!<arch>\n");
    testfiles::WriteFile(dir / "empty.a", "");
    std::filesystem::create_directory(dir / "folder.a");
    std::vector<ReadCase> cases = {
        {"an ordinary file", dir / "lib.a", "!<arch>\n", ""},
        {"an empty file", dir / "empty.a", "", ""},
        {"a folder", dir / "folder.a", "", dir / "folder.a" + ": not an ordinary file (a folder)"},
    };
#ifndef _WIN32
    cases.push_back({"a device that never ends", "/dev/zero", "", "/dev/zero: not an ordinary file (a device)"});
    cases.push_back({"a device that is empty", "/dev/null", "", "/dev/null: not an ordinary file (a device)"});
#endif
    for (const ReadCase& c : cases)
        CheckReaders(c);

    // A path that cannot be opened gives the system's reason.
    std::string data, error;
    EXPECT_FALSE(flair::ReadWholeFile(dir / "lib.a/member.o", data, error));
    EXPECT_EQ(error.rfind(dir / "lib.a/member.o" + ": cannot open (", 0), 0u) << error;
}

#ifndef _WIN32
TEST(InputFiles, APipeIsReadAsAStream)
{
    // Larger than one piece of a read, and every byte different from its neighbours.
    std::string bytes;
    for (int i = 0; i < 200000; ++i)
        bytes += static_cast<char>(i * 7 + i / 256);
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "whole");
        testfiles::PipeInput pipe(bytes);
        ASSERT_TRUE(pipe.Valid());
        std::string data, error;
        if (mapped) {
            flair::MappedFile file;
            ASSERT_TRUE(file.Open(pipe.Path(), error)) << error;
            data.assign(reinterpret_cast<const char*>(file.Data()), file.Size());
        } else {
            ASSERT_TRUE(flair::ReadWholeFile(pipe.Path(), data, error)) << error;
        }
        EXPECT_EQ(data, bytes);
    }
}

// A file larger than 4 GiB (sparse: it takes no room). A 64-bit build maps all of it; a 32-bit
// build cannot hold it and says so, where cutting its size to 32 bits would read 16 bytes.
TEST(InputFiles, AFileBeyondFourGiBIsMappedWholeOrRefusedBySize)
{
    TempDir dir;
    const std::string path = dir / "huge.a";
    testfiles::WriteFile(path, "!<arch>\n");
    const uint64_t size = (uint64_t(1) << 32) + 16;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << "the file system cannot make a sparse file";
    flair::MappedFile file;
    std::string error;
    if (sizeof(size_t) > 4) {
        ASSERT_TRUE(file.Open(path, error)) << error;
        ASSERT_EQ(uint64_t(file.Size()), size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Data()), 8), "!<arch>\n");
        EXPECT_EQ(file.Data()[file.Size() - 1], 0);
    } else {
        EXPECT_FALSE(file.Open(path, error));
        EXPECT_EQ(error, path + ": 4294967312 bytes, more than this program can hold in memory");
    }
}
#endif

TEST(OutputFiles, OnlyAnOrdinaryFileIsReplaced)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.pat");
    testfiles::WriteFile(dir / "old.pat", "old");
    struct Case {
        const char* name;
        std::string path;
        std::string error;   // empty: written
    };
    std::vector<Case> cases = {
        {"a new file", dir / "new.pat", ""},
        {"an ordinary file", dir / "old.pat", ""},
        {"a folder", dir / "folder.pat", dir / "folder.pat" + ": not an ordinary file (a folder)"},
        {"a folder that is not there", dir / "gone/new.pat", dir / "gone/new.pat" + ": cannot create ("},
    };
#ifndef _WIN32
    ASSERT_EQ(mkfifo((dir / "fifo.pat").c_str(), 0600), 0);
    cases.push_back({"a pipe", dir / "fifo.pat", dir / "fifo.pat" + ": not an ordinary file (a pipe)"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const bool written = flair::WriteFileAtomically(c.path, "---\r\n", error);
        EXPECT_EQ(written, c.error.empty()) << error;
        if (written) {
            EXPECT_EQ(testfiles::ReadFile(c.path), "---\r\n");
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_FALSE(std::filesystem::exists(c.path + ".tmp"));
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.pat"));
}

TEST(OutputFiles, FilesThatBelongTogetherAreWrittenAllOrNone)
{
    TempDir dir;
    testfiles::WriteFile(dir / "IDA.exc", "old choices");
    std::filesystem::create_directory(dir / "IDA.err");
    std::string error;
    // The second is refused: the first keeps its old text and no temporary file is left.
    EXPECT_FALSE(flair::WriteFilesAtomically({{dir / "IDA.exc", "new choices"}, {dir / "IDA.err", "report"}}, error));
    EXPECT_EQ(error, dir / "IDA.err" + ": not an ordinary file (a folder)");
    EXPECT_EQ(testfiles::ReadFile(dir / "IDA.exc"), "old choices");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"IDA.err", "IDA.exc"}));

    std::filesystem::remove(dir / "IDA.err");
    EXPECT_TRUE(flair::WriteFilesAtomically({{dir / "IDA.exc", "new choices"}, {dir / "IDA.err", "report"}}, error)) << error;
    EXPECT_EQ(testfiles::ReadFile(dir / "IDA.exc"), "new choices");
    EXPECT_EQ(testfiles::ReadFile(dir / "IDA.err"), "report");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"IDA.err", "IDA.exc"}));
}

}  // namespace

}  // namespace files_test
