// The real oracle: a Microsoft x86 libcmt.lib and the pattern file the kit's own tool made of
// that library version. Line for line: pattern, CRC length, CRC, length, names, references and
// tail must be equal, in the same order.
#include "pcftestsupport.h"

#include <set>

namespace {

std::vector<std::string> RealLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "---")
            break;
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string FirstName(const flair::PatModule& module)
{
    return module.names.empty() ? std::string() : module.names[0].name;
}

TEST(LibcmtOracleTest, RealPatternLinesAreReproduced)
{
    const std::string dir = pcftest::RealFixturesDir() + "/libcmt-x86";
    std::string realText;
    if (!pcftest::FileReadable(dir + "/libcmt.lib") || !pcftest::ReadBytes(dir + "/libcmt_15_msvc_x86.pat", realText)) {
        SHARED_FILES_MISSING(dir);
    }

    const std::vector<std::string> real = RealLines(realText);
    const std::vector<flair::PatModule> modules = pcftest::ModulesOf(dir + "/libcmt.lib");
    ASSERT_EQ(real.size(), 396u);

    // Objects of this library that the real file does not have, for a reason its tool does not
    // show (the same helpers in their unsigned forms are there).
    const std::set<std::string> absentFromRealFile = {"__allshr", "__allshl", "__allrem", "__allmul", "__alldiv"};
    // Our line differs from the real one only by a reference the real file leaves out (the
    // field at 0xEB refers to _i1075; why the tool drops it is not known).
    const std::string knownDifference = "__ftoui3";

    size_t matched = 0, known = 0;
    size_t r = 0;
    for (const flair::PatModule& module : modules) {
        const std::string ours = flair::FormatPatLine(module);
        const std::string first = FirstName(module);
        if (absentFromRealFile.count(first) != 0)
            continue;
        ASSERT_LT(r, real.size()) << "extra module " << ours.substr(0, 200);
        if (first == knownDifference) {
            std::string withoutReference = ours;
            size_t at = withoutReference.find("^00EB _i1075 ");
            ASSERT_NE(at, std::string::npos) << ours.substr(0, 300);
            withoutReference.erase(at, 13);
            EXPECT_EQ(withoutReference, real[r]);
            ++known;
        } else {
            EXPECT_EQ(ours, real[r]) << "line " << r + 1;
            matched += ours == real[r];
        }
        ++r;
    }
    EXPECT_EQ(r, real.size()) << "modules missing at the end";
    EXPECT_EQ(matched, 395u);
    EXPECT_EQ(known, 1u);
}

}  // namespace
