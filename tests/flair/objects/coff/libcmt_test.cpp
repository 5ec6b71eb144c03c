// The real oracles: Microsoft C runtime libraries (x86, x64, ARM Thumb-2) and the pattern files
// the kit's own tool made of them. Line for line: pattern, CRC length, CRC, length, names,
// references and tail must be equal, in the same order, with no line more or less.
#include "pcftestsupport.h"

namespace coff_libcmt_test {

namespace {

struct OracleCase {
    const char* name;
    const char* library;   // under ../shared/fixtures
    const char* pattern;
};

class LibcmtOracleTest : public testing::TestWithParam<OracleCase> {};

TEST_P(LibcmtOracleTest, EveryLineIsTheKits)
{
    const std::string library = pcftest::RealFixturesDir() + "/" + GetParam().library;
    const std::string pattern = pcftest::RealFixturesDir() + "/" + GetParam().pattern;
    std::string realText;
    if (!pcftest::FileReadable(library) || !pcftest::ReadBytes(pattern, realText)) {
        SHARED_FILES_MISSING(library + " or " + pattern);
    }

    const std::vector<std::string> real = sharedfiles::PatternLines(realText);
    std::vector<std::string> notes;
    const std::vector<flair::PatModule> modules = pcftest::ModulesOf(library, &notes);
    ASSERT_FALSE(real.empty());

    size_t different = 0;
    for (size_t i = 0; i < std::min(real.size(), modules.size()); ++i) {
        const std::string ours = flair::FormatPatLine(modules[i]);
        if (ours != real[i] && ++different <= 5)
            ADD_FAILURE() << "line " << i + 1 << "\n  kit:  " << real[i].substr(0, 400) << "\n  ours: " << ours.substr(0, 400);
    }
    EXPECT_EQ(different, 0u);
    EXPECT_EQ(modules.size(), real.size());
    // Only damage outside code sections was in these libraries: nothing to note.
    EXPECT_TRUE(notes.empty()) << notes.front();
}

INSTANTIATE_TEST_SUITE_P(
    Real, LibcmtOracleTest,
    testing::Values(OracleCase{"x86", "flirt/libcmt-x86/libcmt.lib", "flirt/libcmt-x86/libcmt_15_msvc_x86.pat"},
                    OracleCase{"x64", "flirt-corpus/cmt/windows/libcmt_15_msvc_x64.lib",
                               "flirt-corpus/cmt/windows/libcmt_15_msvc_x64.pat"},
                    OracleCase{"arm", "flirt-corpus/cmt/windows/libcmt_15_msvc_arm.lib",
                               "flirt-corpus/cmt/windows/libcmt_15_msvc_arm.pat"}),
    [](const testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace coff_libcmt_test
