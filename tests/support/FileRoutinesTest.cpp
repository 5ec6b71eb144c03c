// The work-folder routines on real temporary folders, with their real message boxes read and
// answered from another thread. Texts are compared with explicit code page 936 bytes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "FileRoutines.h"
#include "MessageBoxWatcher.h"
#include "TestKit.h"

namespace {

// Expected box texts and captions, kept as raw bytes and compared byte for byte with what the
// watcher reads from the box.
const char kNoFiles[] = "\xc4\xbf\xc2\xbc\xcf\xc2\xb5\xc4\xce\xc4\xbc\xfe\xce\xaa\xbf\xd5!!!";    // 目录下的文件为空!!!
const char kError[] = "\xb4\xed\xce\xf3";                                                         // 错误
const char kOpenFailed[] = "\xce\xc4\xbc\xfe\xb4\xf2\xbf\xaa\xca\xa7\xb0\xdc";                    // 文件打开失败
const char kOpenFailedLoud[] = "\xce\xc4\xbc\xfe\xb4\xf2\xbf\xaa\xca\xa7\xb0\xdc\xa3\xa1\xa3\xa1\xa3\xa1";  // 文件打开失败！！！
const char kSaveFailed[] = "\xb1\xa3\xb4\xe6\xca\xa7\xb0\xdc\xa3\xa1\xa3\xa1\xa3\xa1";            // 保存失败！！！
const char kNotice[] = "\xcc\xe1\xca\xbe";                                                        // 提示
const char kChineseName[] = "\xb2\xe2\xca\xd4.exc";                                               // 测试.exc

// How long a call that must show nothing is watched for a box.
const DWORD kQuietMs = 1000;

// Joins with one backslash and no check, so a folder that already ends in a backslash would get
// two.
std::string Join(const std::string& folder, const std::string& name)
{
    return folder + "\\" + name;
}

// Any attributes at all count, so a folder exists here as much as a file.
bool Exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// CREATE_ALWAYS empties an existing file first. An empty content skips WriteFile, and written
// stays 0, which then equals the size. The ASSERTs end only this helper, not the calling test.
void PutFile(const std::string& path, const std::string& content)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    BOOL ok = content.empty() || WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == content.size()) << path;
}

// Shares read and write so that it can read files the test still holds open. "<missing>" keeps an
// unopenable file apart from an empty one. Reading stops when ReadFile reports 0 bytes at the end.
std::string Content(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string content;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        content.append(chunk, got);
    CloseHandle(file);
    return content;
}

void MakeFolder(const std::string& path)
{
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
}

// Replaces all of the entry's attributes with read-only alone.
void MakeReadOnly(const std::string& path)
{
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}


// For comparing names whose order does not matter.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Holds a file open for reading the way an editor or a scanner might: without delete sharing.
struct HeldOpen {
    // Opened without FILE_SHARE_DELETE, so deleting the file fails while this handle lives. The
    // handle may be INVALID_HANDLE_VALUE, and callers check it.
    HANDLE handle;
    explicit HeldOpen(const std::string& path)
        : handle(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// The window is checked with ASSERT first, so that the remaining fields are not compared when no
// box came. The box must have no owner, only an OK button and no icon.
void ExpectRoutineBox(const MessageBoxInfo& box, const char* text, const char* caption)
{
    ASSERT_NE(box.window, nullptr) << "no message box appeared";
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.caption, caption);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    EXPECT_EQ(box.icon, 0u);
}

// Blocks until the watcher ends; a non-null window means the call showed a box that it must not
// show.
void ExpectNoBox(std::future<MessageBoxInfo>& watch)
{
    MessageBoxInfo box = watch.get();
    EXPECT_EQ(box.window, nullptr) << "unexpected message box: " << box.caption << " / " << box.text;
}

// Each test gets a fresh folder under the Windows temporary folder (inside the Wine prefix).
class FileRoutines : public testing::Test {
protected:
    // The process id and the static counter give every test, and every process run at the same
    // time, its own folder.
    void SetUp() override
    {
        char temp[MAX_PATH] = {0};
        // GetTempPathA gives 0 on failure; its result ends in a backslash, so the folder prefix is
        // appended directly.
        ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
        static int counter = 0;
        root = std::string(temp) + "brantle-support-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++counter);
        MakeFolder(root);
    }

    void TearDown() override
    {
        // Read-only entries would stop remove_all; the wide names cover the Chinese ones.
        std::error_code error;
        std::filesystem::path top(root);
        if (!std::filesystem::exists(top, error))
            return;
        // Stops at the first iteration error rather than throwing; the error_code overloads keep
        // cleanup from throwing at all.
        for (auto it = std::filesystem::recursive_directory_iterator(top, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(top, error);
    }

    // Has no trailing backslash, which Join relies on.
    std::string root;
};

// ListDirectory ---------------------------------------------------------------------------------

TEST_F(FileRoutines, ListingAppendsFilesAndFoldersBehindNamesAlreadyThere)
{
    PutFile(Join(root, "0.pat"), "x");
    PutFile(Join(root, kChineseName), "");
    MakeFolder(Join(root, "sub"));
    PutFile(Join(Join(root, "sub"), "inner.pat"), "y");   // below the folder: not listed

    // Starts with two names, one of them the same as a file in the folder: the routine appends 3
    // more without removing duplicates, giving 5. The . and .. entries are not among those added.
    std::vector<std::string> names = {"earlier", "0.pat"};
    // The watch starts before the call, so any box that the call shows is caught.
    auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
    bool listed = ListDirectory(Join(root, "*.*").c_str(), names);
    ExpectNoBox(watch);

    EXPECT_TRUE(listed);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "earlier");
    EXPECT_EQ(names[1], "0.pat");
    std::vector<std::string> added(names.begin() + 2, names.end());
    EXPECT_EQ(Sorted(added), Sorted({"0.pat", "sub", kChineseName}));
    // In the order of the system's own search, which the stages rely on.
    EXPECT_EQ(added, FolderEntries(root));
}

// 1.PAT matches *.pat because the system's wildcard ignores letter case; the .sig file stays out.
TEST_F(FileRoutines, ListingFollowsTheWildcard)
{
    PutFile(Join(root, "0.pat"), "x");
    PutFile(Join(root, "1.PAT"), "x");
    PutFile(Join(root, "IDA.sig"), "x");
    std::vector<std::string> names;
    auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
    EXPECT_TRUE(ListDirectory(Join(root, "*.pat").c_str(), names));
    ExpectNoBox(watch);
    EXPECT_EQ(Sorted(names), Sorted({"0.pat", "1.PAT"}));
}

// Unlike a pattern that matches nothing, *.* in an empty folder counts as a listing that started:
// true, no box, list untouched.
TEST_F(FileRoutines, ListingAFolderWithNothingInItAddsNothing)
{
    std::vector<std::string> names = {"kept"};
    auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
    EXPECT_TRUE(ListDirectory(Join(root, "*.*").c_str(), names));
    ExpectNoBox(watch);
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(FileRoutines, ListingThatCannotStartSaysSoAndLeavesTheList)
{
    PutFile(Join(root, "0.pat"), "x");
    const struct {
        const char* name;
        std::string pattern;
    } cases[] = {
        {"missing folder", Join(Join(root, "missing"), "*.*")},
        {"nothing matches", Join(root, "*.sig")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names = {"kept"};
        // No time limit: the routine's box is modal and holds the call until the watcher answers
        // OK.
        auto watch = AnswerNextMessageBox(IDOK);
        bool listed = ListDirectory(c.pattern.c_str(), names);
        ExpectRoutineBox(watch.get(), kNoFiles, kError);
        EXPECT_FALSE(listed);
        EXPECT_EQ(names, std::vector<std::string>{"kept"});
    }
}

// ReadWholeFile ---------------------------------------------------------------------------------

TEST_F(FileRoutines, ReadingGivesTheBytesAsStored)
{
    // Carriage returns, a NUL, a Ctrl-Z and GBK bytes: nothing may be translated or cut.
    const char raw[] = "line\r\n\0\x1a" "\xcc\xe1\xca\xbe\r\nend";
    // sizeof raw - 1 drops only the literal's closing NUL and keeps the embedded one.
    const std::string stored(raw, sizeof raw - 1);
    std::string big(100000, '\0');
    // Since 7 is odd, i * 7 + 3 runs through all 256 byte values every 256 positions, and 100000
    // bytes span many 4096-byte chunks of Content.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + 3);
    for (const std::string& content : {stored, big}) {
        std::string path = Join(root, "IDA.exc");
        PutFile(path, content);
        int size = -1;
        auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
        char* block = ReadWholeFile(path.c_str(), &size);
        ExpectNoBox(watch);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(size, static_cast<int>(content.size()));
        EXPECT_EQ(std::string(block, size), content);
        // The block is released with std::free, so it belongs to the caller.
        std::free(block);
    }
}

TEST_F(FileRoutines, ReadingAnEmptyFileGivesABlockOfSizeZero)
{
    std::string path = Join(root, "empty.exc");
    PutFile(path, "");
    // Starts at 77 so that the test sees the size overwritten with 0.
    int size = 77;
    auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
    char* block = ReadWholeFile(path.c_str(), &size);
    ExpectNoBox(watch);
    // Even an empty file yields a non-null block.
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(size, 0);
    std::free(block);
}

TEST_F(FileRoutines, ReadingThatCannotOpenSaysSoAndLeavesTheSize)
{
    PutFile(Join(root, "exclusive.exc"), "abc");
    // Sharing 0 makes every other open of this file fail while the handle lives.
    HANDLE exclusive = CreateFileA(Join(root, "exclusive.exc").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    MakeFolder(Join(root, "folder.exc"));

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing file", Join(root, "missing.exc")},
        {"missing folder", Join(Join(root, "missing"), "IDA.exc")},
        {"a folder", Join(root, "folder.exc")},
        {"held open without read sharing", Join(root, "exclusive.exc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sentinel: on failure the size must stay as it was.
        int size = 12345;
        auto watch = AnswerNextMessageBox(IDOK);
        char* block = ReadWholeFile(c.path.c_str(), &size);
        ExpectRoutineBox(watch.get(), kOpenFailed, "");
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(size, 12345);
        // free of the expected null block does nothing.
        std::free(block);
    }
    CloseHandle(exclusive);
}

TEST_F(FileRoutines, ReadingFewerBytesThanMeasuredIsAFailure)
{
    // A Linux sysfs file, seen through Wine's Z: drive, measures 4096 bytes but reads as a few:
    // a real short read. Elsewhere there is no such file and nothing to test.
    const std::string path = "Z:\\sys\\devices\\system\\cpu\\online";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "no file that reads shorter than it measures: " << path;
    DWORD measured = GetFileSize(file, nullptr);
    CloseHandle(file);
    size_t readable = Content(path).size();
    // INVALID_FILE_SIZE or a full read leaves nothing to test here.
    if (measured == INVALID_FILE_SIZE || readable >= measured)
        GTEST_SKIP() << path << " reads as many bytes as it measures";

    int size = 12345;
    auto watch = AnswerNextMessageBox(IDOK);
    char* block = ReadWholeFile(path.c_str(), &size);
    ExpectRoutineBox(watch.get(), kOpenFailed, "");
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 12345);
    std::free(block);
}

// WriteWholeFile --------------------------------------------------------------------------------

TEST_F(FileRoutines, WritingCreatesOrReplacesTheWholeContent)
{
    const char kBinary[] = "abc\r\n\0\x1a" "\xcc\xe1";
    const struct {
        const char* name;
        const char* before;   // null: no file yet
        std::string data;
    } cases[] = {
        {"new file", nullptr, std::string(kBinary, sizeof kBinary - 1)},
        {"longer content replaced by shorter", "0123456789 old tail", "new"},
        {"shorter content replaced by longer", "x", std::string(70000, 'L')},
    };
    // Each case writes its own numbered file, so earlier cases do not disturb later ones.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Join(root, std::to_string(n++) + ".exc");
        if (c.before)
            PutFile(path, c.before);
        auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
        bool written = WriteWholeFile(c.data.data(), static_cast<int>(c.data.size()), path.c_str());
        ExpectNoBox(watch);
        EXPECT_TRUE(written);
        // Comparing the whole content shows that the old, longer tail was cut off.
        EXPECT_EQ(Content(path), c.data);
    }
}

TEST_F(FileRoutines, WritingNothingEmptiesTheFileAndReportsAFailedSave)
{
    std::string path = Join(root, "IDA.exc");
    PutFile(path, "old content");
    auto watch = AnswerNextMessageBox(IDOK);
    // With a length of 0 the data is not read: the file is emptied and still kept, yet the call
    // reports a failed save with its own text and caption.
    bool written = WriteWholeFile("ignored", 0, path.c_str());
    ExpectRoutineBox(watch.get(), kSaveFailed, kNotice);
    EXPECT_FALSE(written);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(Content(path), "");
}

TEST_F(FileRoutines, WritingWhereNoFileCanBeOpenedSaysSo)
{
    std::string held = Join(root, "held.exc");
    PutFile(held, "keep me");
    // Shares reading only, so an open for writing fails and the old content must stay.
    HANDLE reader = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    MakeFolder(Join(root, "folder.exc"));
    const struct {
        const char* name;
        std::string path;
        const char* contentAfter;   // null: nothing to compare
    } cases[] = {
        {"held open without write sharing", held, "keep me"},
        {"missing folder", Join(Join(root, "missing"), "IDA.exc"), nullptr},
        {"a folder", Join(root, "folder.exc"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = AnswerNextMessageBox(IDOK);
        bool written = WriteWholeFile("data", 4, c.path.c_str());
        // All three failures show the same text, the longer variant, under the notice caption.
        ExpectRoutineBox(watch.get(), kOpenFailedLoud, kNotice);
        EXPECT_FALSE(written);
        if (c.contentAfter) {
            EXPECT_EQ(Content(c.path), c.contentAfter);
        }
    }
    CloseHandle(reader);
    // The routine does not create the missing folder on its way.
    EXPECT_FALSE(Exists(Join(root, "missing")));
}

TEST_F(FileRoutines, WritingOverAReadOnlyFileSaysSo)
{
    std::string path = Join(root, "readonly.exc");
    PutFile(path, "keep me");
    MakeReadOnly(path);
    // Wine run by root lets a write through to a read-only file; Windows never does.
    HANDLE probe = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "this system lets a read-only file be opened for writing";
    }
    auto watch = AnswerNextMessageBox(IDOK);
    bool written = WriteWholeFile("data", 4, path.c_str());
    ExpectRoutineBox(watch.get(), kOpenFailedLoud, kNotice);
    EXPECT_FALSE(written);
    EXPECT_EQ(Content(path), "keep me");
}

// RemoveDirectoryTree ---------------------------------------------------------------------------

class RemoveTree : public FileRoutines {
protected:
    // The work folder after a collision run: pattern files, a read-only one, the signature, and a
    // nested folder whose deepest file is read-only too.
    void MakeWorkFolder()
    {
        work = Join(root, "tempfile");
        MakeFolder(work);
        PutFile(Join(work, "0.pat"), "pattern");
        PutFile(Join(work, "1.pat"), "pattern");
        MakeReadOnly(Join(work, "1.pat"));
        PutFile(Join(work, "IDA.exc"), "exclusions");
        PutFile(Join(work, "IDA.sig"), "signature");
        PutFile(Join(work, kChineseName), "x");
        MakeFolder(Join(work, "sub"));
        PutFile(Join(Join(work, "sub"), "a.pat"), "a");
        MakeFolder(Join(Join(work, "sub"), "deeper"));
        PutFile(Join(Join(Join(work, "sub"), "deeper"), "ro.pat"), "ro");
        MakeReadOnly(Join(Join(Join(work, "sub"), "deeper"), "ro.pat"));
    }

    // Every removal must finish without showing any box.
    int Remove(const char* folder, const char* spare)
    {
        auto watch = AnswerNextMessageBox(IDOK, kQuietMs);
        int result = RemoveDirectoryTree(folder, spare);
        ExpectNoBox(watch);
        return result;
    }

    std::string work;
};

TEST_F(RemoveTree, RemovesEverythingReadOnlyAndNestedIncluded)
{
    MakeWorkFolder();
    // A nonzero result means the folder and everything under it went, read-only entries included.
    EXPECT_NE(Remove(work.c_str(), nullptr), 0);
    EXPECT_FALSE(Exists(work));
    // Only the named folder goes; its parent stays.
    EXPECT_TRUE(Exists(root));
}

TEST_F(RemoveTree, SparedEntryStaysAndKeepsTheFolder)
{
    MakeWorkFolder();
    std::string spare = Join(work, "IDA.sig");
    // Keeping the spared entry also keeps the folder, and the result is 0.
    EXPECT_EQ(Remove(work.c_str(), spare.c_str()), 0);
    EXPECT_EQ(FolderEntries(work), std::vector<std::string>{"IDA.sig"});
    EXPECT_EQ(Content(spare), "signature");
}

TEST_F(RemoveTree, SparedPathMustMatchByteForByte)
{
    // Only folder + "\" + name in the same letter case spares an entry.
    const struct {
        const char* name;
        std::string spare;
    } cases[] = {
        {"other letter case", "\\IDA.SIG"},
        {"doubled backslash", "\\\\IDA.sig"},
        {"forward slash", "/IDA.sig"},
        {"a name in a subfolder", "\\sub\\a.pat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorkFolder();
        // Each suffix is appended to the folder as written, so the spare differs from folder + "\"
        // + name in one byte or in depth. Each row removes everything and gives a nonzero result.
        std::string spare = work + c.spare;
        EXPECT_NE(Remove(work.c_str(), spare.c_str()), 0);
        EXPECT_FALSE(Exists(work));
    }
}

TEST_F(RemoveTree, MissingFolderGivesZero)
{
    // A missing folder gives the same 0 as a spared entry, so 0 alone does not tell the two apart.
    EXPECT_EQ(Remove(Join(root, "missing").c_str(), nullptr), 0);
    EXPECT_TRUE(Exists(root));
}

TEST_F(RemoveTree, StopsAtAnEntryThatCannotBeDeleted)
{
    // A file held open without delete sharing, either in the folder itself or inside one of its
    // subfolders. Entries the search delivers before the blocking one are gone; it and every
    // entry after it stay.
    const struct {
        const char* name;
        bool inSubfolders;
    } cases[] = {{"file in the folder", false}, {"file in a subfolder", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = Join(root, c.inSubfolders ? "nested" : "flat");
        MakeFolder(folder);
        for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
            if (c.inSubfolders) {
                MakeFolder(Join(folder, name));
                PutFile(Join(Join(folder, name), "inner.pat"), name);
            } else {
                PutFile(Join(folder, name), name);
            }
        }
        // Block in the middle of the search order, so that there are entries on both sides.
        std::vector<std::string> order = FolderEntries(folder);
        ASSERT_EQ(order.size(), 6u);
        // 6 / 2 = 3: entries 0 to 2 of the search order are gone, and entries 3 to 5, the blocked
        // one first, stay.
        size_t blockAt = order.size() / 2;
        std::string blocked = Join(folder, order[blockAt]);
        if (c.inSubfolders)
            blocked = Join(blocked, "inner.pat");
        HeldOpen held(blocked);
        ASSERT_NE(held.handle, INVALID_HANDLE_VALUE);

        EXPECT_EQ(Remove(folder.c_str(), nullptr), 0);

        // Removal stops at the blocked entry instead of skipping it: every entry after it in the
        // search order survives.
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>(order.begin() + blockAt, order.end()));
        EXPECT_TRUE(Exists(blocked));
        if (c.inSubfolders) {
            // The last subfolder comes after the block, so its file is still there.
            EXPECT_TRUE(Exists(Join(Join(folder, order.back()), "inner.pat")));
        }
    }
}

}  // namespace
