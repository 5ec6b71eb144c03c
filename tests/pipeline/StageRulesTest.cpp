/*
 * Table tests for the pure string rules that the pipeline stages use to build tool command lines
 * and file names. They cover the case-insensitive three-byte suffix test, Windows argument
 * quoting, the pattern and signature command lines, the signature output path rule, and cutting an
 * exclusions file after its marker. Each test runs every row through one function and streams the
 * row's input into the failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "StageRules.h"

// One row: the name tested, the suffix in lower case, and whether HasSuffix must accept it.
struct SuffixCase {
    const char* name;
    const char* suffix;
    bool expected;
};

// Only the last three bytes are lowered and compared, so D:\libs fails on its ending ibs, while
// the upper-case and mixed-case .lib names pass.
TEST(StageRules, SuffixTestLowersOnlyTheLastThreeBytes)
{
    const SuffixCase cases[] = {
        {"D:\\libs\\a.lib", "lib", true},
        {"D:\\LIBS\\A.LIB", "lib", true},
        {"D:\\libs\\A.Lib", "lib", true},
        {"D:\\src\\stdlib", "lib", true},      // a folder whose name ends in lib counts as a library
        {"D:\\libs", "lib", false},
        {"lib", "lib", true},
        {"ib", "lib", false},                  // shorter than three bytes never matches
        {"", "lib", false},
        {"A.PAT", "pat", true},
        {"0pat", "pat", true},
        {"IDA.exc", "exc", true},
        {"IDA.EXC", "exc", true},
        {"IDA.sig", "sig", true},
        {"IDA.sig ", "sig", false},
        {"\xc4\xbf\xc2\xbc", "lib", false},     // double-byte text: bytes of 0x80 and above stay as they are
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasSuffix(c.name, c.suffix), c.expected) << c.name << " / " << c.suffix;
}

// Backslashes that precede a quote are doubled and the quote itself is escaped: in a\"b the single
// backslash becomes three, two standing for it and one escaping the quote.
TEST(StageRules, QuotingFollowsTheWindowsArgumentRules)
{
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Program Files\\w\\pcf.exe", "\"C:\\Program Files\\w\\pcf.exe\""},
        {"D:\\libs\\*.lib", "\"D:\\libs\\*.lib\""},
        {"D:\\libs\\", "\"D:\\libs\\\\\""},        // a trailing backslash must not escape the closing quote
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(QuoteArgument(c.first).CStr(), c.second) << c.first;
}

TEST(StageRules, PatternCommandLines)
{
    const struct {
        const char* cwd;
        const char* entry;
        int n;
        const char* expected;
    } cases[] = {
        {"D:\\w", "D:\\libs", 0, "\"D:\\w\\flair68\\bin\\win\\pcf.exe\" \"D:\\libs\\*.lib\" tempfile\\0.pat"},
        {"D:\\w", "D:\\my libs\\a.LIB", 10, "\"D:\\w\\flair68\\bin\\win\\pcf.exe\" \"D:\\my libs\\a.LIB\" tempfile\\10.pat"},
        {"C:\\Program Files\\Brantle", "E:\\x y", 2,
         "\"C:\\Program Files\\Brantle\\flair68\\bin\\win\\pcf.exe\" \"E:\\x y\\*.lib\" tempfile\\2.pat"},
        {"C:\\", "D:\\stdlib", 1, "\"C:\\\\flair68\\bin\\win\\pcf.exe\" \"D:\\stdlib\" tempfile\\1.pat"},
        {"D:\\w", "ab", 3, "\"D:\\w\\flair68\\bin\\win\\pcf.exe\" \"ab\\*.lib\" tempfile\\3.pat"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(PatternCommandLine(c.cwd, c.entry, c.n).CStr(), c.expected) << c.entry;
}

TEST(StageRules, SignatureOutputFileRule)
{
    const std::string long259 = "D:\\" + std::string(250, 'o') + "\\a.sig";   // 259 characters ending in sig
    ASSERT_EQ(long259.size(), 259u);
    const std::pair<std::string, std::string> cases[] = {
        {"D:\\out", "D:\\out\\IDA.sig"},
        {"D:\\out\\", "D:\\out\\\\IDA.sig"},
        {"D:\\out\\X.SIG", "D:\\out\\X.SIG"},
        {"D:\\out\\sig", "D:\\out\\sig"},
        {"D:", "D:\\IDA.sig"},
        {"C:\\w\\tempfile\\IDA.sig", "C:\\w\\tempfile\\IDA.sig"},
        {long259, long259},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(SignatureOutputFile(c.first.c_str()).CStr(), c.second.c_str()) << c.first;
}

TEST(StageRules, SignatureCommandLineQuotesToolAndOutput)
{
    EXPECT_STREQ(SignatureCommandLine("C:\\Program Files\\B", "C:\\Program Files\\B\\tempfile\\IDA.sig").CStr(),
                 "\"C:\\Program Files\\B\\flair68\\bin\\win\\sigmake.exe\" tempfile\\*.pat "
                 "\"C:\\Program Files\\B\\tempfile\\IDA.sig\"");
}

TEST(StageRules, ExclusionsFileIsCutAfterTheFirstMarker)
{
    const std::string marker = "do nothing if you want to exclude all modules";
    ASSERT_EQ(marker.size(), 45u);
    const std::string header = ";--------- (delete these lines to allow sigmake to read this file)\r\n"
                               "; add '+' at the start of a line to select a module\r\n"
                               "; add '-' if you are not sure about the selection\r\n; ";
    const struct {
        const char* name;
        std::string contents;
        bool found;
        std::string remainder;
    } cases[] = {
        {"real header", header + marker + "\r\n\r\nputc\t06 0D36\r\n", true, "\r\n\r\nputc\t06 0D36\r\n"},
        {"marker at start", marker + "rest", true, "rest"},
        {"marker twice", "x" + marker + "mid" + marker + "end", true, "mid" + marker + "end"},
        {"marker at end", "abc" + marker, true, ""},
        {"missing", header + "do nothing if you want to exclude all module", false, ""},
        {"shorter than the marker", "do nothing", false, ""},
        {"empty", "", false, ""},
        // A failed partial match resumes after the failing byte, so a marker that starts
        // inside a partial match is missed.
        {"overlapping start", "ddo nothing if you want to exclude all modules", false, ""},
    };
    for (const auto& c : cases) {
        // -1 makes a length that the function never set stand out.
        int remainderLength = -1;
        // The result points into the given buffer just past the first marker, with the count of
        // bytes left to its end, or is null when the marker never occurs.
        const char* remainder = RemainderAfterMarker(c.contents.data(), static_cast<int>(c.contents.size()), &remainderLength);
        ASSERT_EQ(remainder != nullptr, c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(std::string(remainder, remainderLength), c.remainder) << c.name;
            // The remainder is not a copy: it must end exactly where the input buffer ends.
            EXPECT_EQ(remainder + remainderLength, c.contents.data() + c.contents.size()) << c.name;
        }
    }
}
