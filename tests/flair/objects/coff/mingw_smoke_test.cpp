// Smoke test on large real archives: the mingw-w64 runtime and C++ libraries installed on the
// build machine, GNU format, both architectures. They must read without error or note, give a
// module for most code sections, and give lines the pattern-file reader accepts.
#include "pcftestsupport.h"

namespace coff_mingw_smoke_test {

namespace {

struct SmokeCase {
    const char* path;
    size_t minimumModules;   // well under what these libraries hold, well over a broken reader's
};

const SmokeCase kArchives[] = {
    {"/usr/x86_64-w64-mingw32/lib/libmingwex.a", 300},
    {"/usr/i686-w64-mingw32/lib/libmingwex.a", 300},
    {"/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++.a", 3000},
    {"/usr/lib/gcc/i686-w64-mingw32/12-posix/libstdc++.a", 3000},
    {"/usr/x86_64-w64-mingw32/lib/libkernel32.a", 1000},
};

TEST(MingwSmokeTest, RealArchivesReadCleanly)
{
    size_t tried = 0;
    for (const SmokeCase& c : kArchives) {
        if (!pcftest::FileReadable(c.path))
            continue;
        SCOPED_TRACE(c.path);
        ++tried;
        std::vector<std::string> notes;
        std::vector<flair::PatModule> modules = pcftest::ModulesOf(c.path, &notes);
        EXPECT_TRUE(notes.empty()) << notes.front();
        EXPECT_GE(modules.size(), c.minimumModules);
        for (const flair::PatModule& module : modules) {
            ASSERT_GE(module.length, 5u);
            ASSERT_EQ(module.tail.size(), module.tailVariable.size());
            ASSERT_EQ(module.length > 32 ? module.length - 32 - module.crcLength : 0, module.tail.size());
        }
        std::vector<flair::PatModule> reread;
        std::string error;
        ASSERT_TRUE(flair::ParsePatText(flair::FormatPatFile(modules), c.path, reread, error)) << error;
        EXPECT_EQ(reread.size(), modules.size());
    }
    if (tried == 0)
        GTEST_SKIP() << "no mingw-w64 archives installed";
}

}  // namespace

}  // namespace coff_mingw_smoke_test
