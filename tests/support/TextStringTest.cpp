// TextString and FindBytes. Natively these run under AddressSanitizer, which also tells us the
// exact size of each buffer, so "exactly length + 1 bytes" is checked there, and any read past
// a buffer (Mid, Right, FindBytes on exact-size copies) fails the run.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TextString.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#define HAVE_ALLOCATED_SIZE 1
#endif

namespace {

std::string Text(const TextString& s)
{
    return std::string(s.CStr());
}

#ifdef HAVE_ALLOCATED_SIZE
constexpr bool kSeesBufferSizes = true;
#else
constexpr bool kSeesBufferSizes = false;
#endif

// Size of the heap block behind a buffer, or -1 where this build cannot tell.
long long BufferSize(const char* buffer)
{
#ifdef HAVE_ALLOCATED_SIZE
    return static_cast<long long>(__sanitizer_get_allocated_size(buffer));
#else
    (void)buffer;
    return -1;
#endif
}

}  // namespace

TEST(TextString, EmptyTextIsARealEmptyBuffer)
{
    TextString empty;
    EXPECT_EQ(empty.GetLength(), 0);
    ASSERT_NE(empty.CStr(), nullptr);
    EXPECT_EQ(empty.CStr()[0], '\0');
}

TEST(TextString, LengthCountsBytesOfDoubleByteText)
{
    // "提示" in code page 936 is four bytes.
    TextString s("\xcc\xe1\xca\xbe.sig");
    EXPECT_EQ(s.GetLength(), 8);
    EXPECT_EQ(Text(s), "\xcc\xe1\xca\xbe.sig");
}

TEST(TextString, CopiesAreDeep)
{
    TextString original("tempfile");
    TextString copy(original);
    EXPECT_NE(copy.CStr(), original.CStr());
    copy.MakeLower();
    copy += TextString("X");
    EXPECT_EQ(Text(original), "tempfile");

    const char source[] = "ABC";
    TextString fromText(source);
    EXPECT_NE(fromText.CStr(), source);
}

TEST(TextString, NewBuffersHoldExactlyTheTextAndItsNul)
{
    if (!kSeesBufferSizes)
        GTEST_SKIP() << "buffer sizes are only visible in the AddressSanitizer build";
    TextString empty;
    TextString text("IDA.sig");
    TextString copy(text);
    TextString sum = text + TextString("\\x");
    TextString numbered = TextString("tempfile\\") + INT_MIN;
    TextString appended("ab");
    appended += TextString("cde");
    TextString mid = text.Mid(1, 100);
    TextString right = text.Right(3);

    const struct {
        const char* name;
        const TextString& s;
    } cases[] = {{"empty", empty},   {"from text", text}, {"copy", copy},  {"concatenation", sum},
                 {"with int", numbered}, {"append", appended}, {"Mid", mid}, {"Right", right}};
    for (const auto& c : cases)
        EXPECT_EQ(BufferSize(c.s.CStr()), c.s.GetLength() + 1) << c.name;
}

struct AssignCase {
    const char* name;
    const char* before;
    const char* assigned;
    bool keepsBuffer;
};

void PrintTo(const AssignCase& c, std::ostream* os)
{
    *os << c.name;
}

class TextStringAssign : public testing::TestWithParam<AssignCase> {};

TEST_P(TextStringAssign, ReusesTheBufferUnlessTheTextGrows)
{
    const AssignCase& c = GetParam();
    for (bool fromTextString : {false, true}) {
        SCOPED_TRACE(fromTextString ? "from TextString" : "from const char*");
        TextString target(c.before);
        const char* bufferBefore = target.CStr();
        long long sizeBefore = BufferSize(bufferBefore);
        if (fromTextString)
            target = TextString(c.assigned);
        else
            target = c.assigned;
        EXPECT_EQ(Text(target), c.assigned);
        if (c.keepsBuffer) {
            EXPECT_EQ(target.CStr(), bufferBefore);
            EXPECT_EQ(BufferSize(target.CStr()), sizeBefore);
        } else if (kSeesBufferSizes) {
            // The sanitizer's quarantine keeps a released block from coming straight back.
            EXPECT_NE(target.CStr(), bufferBefore);
            EXPECT_EQ(BufferSize(target.CStr()), static_cast<long long>(std::strlen(c.assigned)) + 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextStringAssign,
    testing::Values(AssignCase{"Shorter", "tempfile", "pat", true}, AssignCase{"SameLength", "abc", "xyz", true},
                    AssignCase{"Empty", "abc", "", true}, AssignCase{"EmptyToEmpty", "", "", true},
                    AssignCase{"Longer", "ab", "abcd", false}, AssignCase{"EmptyToText", "", "a", false}),
    [](const testing::TestParamInfo<AssignCase>& info) { return std::string(info.param.name); });

TEST(TextString, AssignmentComparesLengthsNotBufferSizes)
{
    // After 6 bytes and then 2, the 7-byte buffer could hold 4 bytes, but the current text is
    // shorter than 4, so a new 5-byte buffer comes.
    TextString s("abcdef");
    const char* first = s.CStr();
    long long firstSize = BufferSize(first);
    s = "ab";
    ASSERT_EQ(s.CStr(), first);
    EXPECT_EQ(BufferSize(s.CStr()), firstSize);
    s = "wxyz";
    EXPECT_EQ(Text(s), "wxyz");
    if (kSeesBufferSizes) {
        EXPECT_NE(s.CStr(), first);
        EXPECT_EQ(BufferSize(s.CStr()), 5);
    }
}

TEST(TextString, AssignmentReturnsAnIndependentCopyOfTheTarget)
{
    TextString target("old text");
    TextString returned = (target = "new");
    EXPECT_EQ(Text(returned), "new");
    EXPECT_NE(returned.CStr(), target.CStr());
    TextString again = (target = returned);
    EXPECT_EQ(Text(again), "new");
    EXPECT_NE(again.CStr(), target.CStr());
}

TEST(TextString, SelfAssignmentAndAssigningItsOwnTail)
{
    TextString s("IDA.sig");
    const char* buffer = s.CStr();
    const TextString& alias = s;
    s = alias;
    EXPECT_EQ(Text(s), "IDA.sig");
    EXPECT_EQ(s.CStr(), buffer);
    s = s.CStr() + 4;   // overlapping source inside the target's own buffer
    EXPECT_EQ(Text(s), "sig");
}

TEST(TextString, AppendCases)
{
    const struct {
        const char* name;
        const char* target;
        const char* appended;
        const char* expected;
    } cases[] = {
        {"text to text", "\r\n---", "0.pat", "\r\n---0.pat"},
        {"empty to text", "log", "", "log"},
        {"text to empty", "", "log", "log"},
        {"double-byte text", "\xcc\xe1", "\xca\xbe", "\xcc\xe1\xca\xbe"},
    };
    for (const auto& c : cases) {
        TextString target(c.target);
        TextString appended(c.appended);
        TextString& result = (target += appended);
        EXPECT_EQ(&result, &target) << c.name;
        EXPECT_EQ(Text(target), c.expected) << c.name;
        EXPECT_EQ(Text(appended), c.appended) << c.name;
    }
}

TEST(TextString, AppendingToItselfDoublesTheText)
{
    TextString s("ab\xcc\xe1");
    s += s;
    EXPECT_EQ(Text(s), "ab\xcc\xe1" "ab\xcc\xe1");
}

TEST(TextString, ConcatenationLeavesBothOperands)
{
    TextString left("C:\\work");
    TextString right("\\tempfile\\*.*");
    TextString sum = left + right;
    EXPECT_EQ(Text(sum), "C:\\work\\tempfile\\*.*");
    EXPECT_EQ(Text(left), "C:\\work");
    EXPECT_EQ(Text(right), "\\tempfile\\*.*");
    EXPECT_EQ(Text(left + TextString()), "C:\\work");
    EXPECT_EQ(Text(TextString() + right), "\\tempfile\\*.*");
    // Chains as the stages write them: text + number + text.
    EXPECT_EQ(Text(TextString("tempfile\\") + 12 + ".pat"), "tempfile\\12.pat");
}

TEST(TextString, ConcatenationWithAnInteger)
{
    const struct {
        int number;
        const char* expected;
    } cases[] = {
        {0, "n0"},
        {7, "n7"},
        {-7, "n-7"},
        {10, "n10"},
        {1000000, "n1000000"},
        {INT_MAX, "n2147483647"},
        {INT_MIN, "n-2147483648"},
    };
    for (const auto& c : cases) {
        TextString left("n");
        EXPECT_EQ(Text(left + c.number), c.expected) << c.number;
        EXPECT_EQ(Text(left), "n");
    }
}

struct MidCase {
    const char* text;
    int start;
    int count;
    const char* expected;
};

TEST(TextString, Mid)
{
    const MidCase cases[] = {
        {"IDA.sig", 0, 3, "IDA"},
        {"IDA.sig", 4, 3, "sig"},
        {"IDA.sig", 2, 0, ""},
        {"IDA.sig", 4, 100, "sig"},          // count beyond the end: the rest
        {"IDA.sig", 0, INT_MAX, "IDA.sig"},
        {"IDA.sig", 7, 1, ""},               // start at the length
        {"IDA.sig", 8, 1, ""},               // start beyond the length
        {"IDA.sig", INT_MAX, INT_MAX, ""},
        {"", 0, 5, ""},
        {"\xcc\xe1\xca\xbe", 1, 2, "\xe1\xca"},  // bytes, not characters
        // Outside the callers' contract: the part of [start, start + count) inside the text.
        {"IDA.sig", -2, 4, "ID"},
        {"IDA.sig", -5, 3, ""},
        {"IDA.sig", -1, INT_MAX, "IDA.sig"},
        {"IDA.sig", INT_MIN, INT_MAX, ""},
        {"IDA.sig", 1, -1, ""},
        {"IDA.sig", 0, INT_MIN, ""},
    };
    for (const auto& c : cases) {
        // An exact-size copy, so the sanitizer sees any read past its end.
        std::vector<char> exact(c.text, c.text + std::strlen(c.text) + 1);
        TextString s(exact.data());
        EXPECT_EQ(Text(s.Mid(c.start, c.count)), c.expected)
            << "Mid(" << c.start << ", " << c.count << ") of \"" << c.text << "\"";
        EXPECT_EQ(Text(s), c.text);
    }
}

TEST(TextString, Right)
{
    const struct {
        const char* text;
        int n;
        const char* expected;
    } cases[] = {
        {"IDA.sig", 3, "sig"},
        {"IDA.sig", 0, ""},
        {"IDA.sig", 7, "IDA.sig"},
        {"a\xcc\xe1\xca\xbe", 3, "\xe1\xca\xbe"},  // may begin inside a double-byte character
        // Outside the callers' contract.
        {"IDA.sig", 8, "IDA.sig"},
        {"ab", 3, "ab"},
        {"", 3, ""},
        {"IDA.sig", INT_MAX, "IDA.sig"},
        {"IDA.sig", -1, ""},
        {"IDA.sig", INT_MIN, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> exact(c.text, c.text + std::strlen(c.text) + 1);
        TextString s(exact.data());
        EXPECT_EQ(Text(s.Right(c.n)), c.expected) << "Right(" << c.n << ") of \"" << c.text << "\"";
    }
}

TEST(TextString, SuffixTestMatchesOnlyRealSuffixes)
{
    // The stages' idiom: replace the name by its own Right(3), lower it, compare the bytes.
    const struct {
        const char* name;
        const char* suffix;  // the one suffix it must match, or null for none
    } cases[] = {
        {"0.pat", "pat"},     {"IDA.SIG", "sig"}, {"C:\\libs\\KERNEL32.Lib", "lib"},
        {"IDA.exc", "exc"},   {"IDA.err", nullptr}, {"lib", "lib"},
        // Shorter than three bytes: must never match, whatever Right does with them.
        {"", nullptr},        {"b", nullptr},     {"ib", nullptr}, {"AT", nullptr},
        {"g", nullptr},       {"xc", nullptr},
    };
    const char* suffixes[] = {"lib", "pat", "exc", "sig"};
    for (const auto& c : cases) {
        TextString name(c.name);
        name = name.Right(3);
        name.MakeLower();
        for (const char* suffix : suffixes) {
            bool expected = c.suffix != nullptr && std::strcmp(c.suffix, suffix) == 0;
            EXPECT_EQ(std::strcmp(name.CStr(), suffix) == 0, expected) << c.name << " against " << suffix;
        }
    }
}

TEST(TextString, MakeLowerTouchesOnlyAsciiCapitals)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"IDA.sig", "ida.sig"},
        {"@AZ[`az{", "@az[`az{"},                        // the bytes around A..Z and a..z
        {"\xcc\xe1\xca\xbe", "\xcc\xe1\xca\xbe"},        // bytes of 0x80 and above stay
        {"\x81\x41\x81\x5a\xc0\xdf", "\x81\x61\x81\x7a\xc0\xdf"},  // trail bytes in A..Z are lowered too
        {"", ""},
    };
    for (const auto& c : cases) {
        TextString s(c.text);
        const char* buffer = s.CStr();
        TextString& result = s.MakeLower();
        EXPECT_EQ(&result, &s);
        EXPECT_EQ(s.CStr(), buffer);
        EXPECT_EQ(Text(s), c.expected) << c.text;
    }
}

// FindBytes -------------------------------------------------------------------------------------

struct FindCase {
    const char* name;
    std::string data;
    std::string pattern;
    int expected;  // offset of the match, or -1 for none
};

void PrintTo(const FindCase& c, std::ostream* os)
{
    *os << c.name;
}

class FindBytesTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindBytesTest, Finds)
{
    const FindCase& c = GetParam();
    // Exact-size heap copies without a NUL: a read beyond either length is a sanitizer error.
    std::vector<char> data(c.data.begin(), c.data.end());
    std::vector<char> pattern(c.pattern.begin(), c.pattern.end());
    const char* dataStart = data.empty() ? nullptr : data.data();
    const char* found = TextString::FindBytes(dataStart, pattern.data(), static_cast<int>(data.size()),
                                              static_cast<int>(pattern.size()));
    if (c.expected < 0)
        EXPECT_EQ(found, nullptr);
    else
        EXPECT_EQ(found, data.data() + c.expected);
}

const std::string kMarker = "do nothing if you want to exclude all modules";
// The head of an exclusions file as sigmake writes it, up to the marker.
const std::string kExclusionsHead =
    ";--------- (delete these lines to allow sigmake to read this file)\r\n"
    "; add '+' at the start of a line to select a module\r\n"
    "; add '-' if you are not sure about the selection\r\n"
    "; ";

INSTANTIATE_TEST_SUITE_P(
    Cases, FindBytesTest,
    testing::Values(
        FindCase{"Plain", "xxabcxx", "abc", 2},
        FindCase{"AtStart", "abcxx", "abc", 0},
        FindCase{"AtEnd", "xxabc", "abc", 2},
        FindCase{"WholeData", "abc", "abc", 0},
        FindCase{"WildcardMatchesALetter", "abc", "a*c", 0},
        FindCase{"WildcardMatchesAStar", "a*c", "a*c", 0},
        FindCase{"StarInDataIsAnOrdinaryByte", "a*c", "abc", -1},
        FindCase{"OnlyWildcards", "xyz", "**", 0},
        FindCase{"FirstOfTwo", "abc-abc", "abc", 0},
        FindCase{"PatternLongerThanData", "ab", "abc", -1},
        FindCase{"NoData", "", "abc", -1},
        FindCase{"CutOffByTheEnd", "xxab", "abc", -1},
        FindCase{"NoMatch", "xyz", "a", -1},
        // A failed partial match resumes after the failing byte, never at it.
        FindCase{"RestartAfterFailedPartialIsMissed", "aab", "ab", -1},
        FindCase{"RestartAfterFailedPartialLater", "aabxab", "ab", 4},
        FindCase{"RepeatedPattern", "abab", "ab", 0},
        FindCase{"NulBytesAreData", std::string("x\0b\0c", 5), std::string("b\0c", 3), 2},
        FindCase{"HighBytes", "\xcc\xe1\xca\xbe", "\xca\xbe", 2},
        FindCase{"MarkerInExclusionsText", kExclusionsHead + kMarker + "\r\n\r\nfoo\t(bar)\r\n", kMarker,
                 static_cast<int>(kExclusionsHead.size())},
        FindCase{"MarkerRightAfterAFalseStartIsMissed", "d" + kMarker, kMarker, -1}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(FindBytes, OutsideTheContractFindsNothing)
{
    const char data[] = {'a', 'b'};
    const char pattern[] = {'a'};
    EXPECT_EQ(TextString::FindBytes(data, pattern, 2, 0), nullptr);   // no pattern bytes
    EXPECT_EQ(TextString::FindBytes(data, pattern, 0, 1), nullptr);
    EXPECT_EQ(TextString::FindBytes(data, pattern, -1, 1), nullptr);
}
