// The exclusions file: header, group lines, reading an edited file back.
#include "flirt/exc.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace exc_test {

namespace {

// The 16 hex digits are the eight fixed bytes of Entry's code, and the dots are its 24 variable
// bytes, two dots per byte.
const std::string kPattern = "002800DA40427047................................................";

// Every entry gets the same CRC fields and code, so all of them format to the same tail; only the
// name and mark differ. Bytes 8..31 are variable and hold 0 in the pattern. A mark of 0 means the
// line has none.
flair::ExcEntry Entry(const std::string& name, char mark = 0)
{
    flair::ExcEntry e;
    e.mark = mark;
    e.name = name;
    e.crcLength = 0x06;
    e.crc = 0x0D36;
    const uint8_t code[] = {0x00, 0x28, 0x00, 0xDA, 0x40, 0x42, 0x70, 0x47};
    for (size_t i = 0; i < 32; ++i) {
        e.variable[i] = i >= 8;
        e.pattern[i] = i < 8 ? code[i] : 0;
    }
    return e;
}

TEST(ExcFile, HeaderIsTheFourLinesTheDialogProgramCuts)
{
    const std::string header = flair::ExcHeader();
    EXPECT_EQ(header,
              ";--------- (delete these lines to allow sigmake to read this file)\r\n"
              "; add '+' at the start of a line to select a module\r\n"
              "; add '-' if you are not sure about the selection\r\n"
              "; do nothing if you want to exclude all modules\r\n");
    // Brantle cuts everything up to the end of this 45-byte sentence.
    const std::string marker = "do nothing if you want to exclude all modules";
    // A cut that ends with this marker leaves only the header's final line end behind. The "cut"
    // case in the reading test below relies on that.
    ASSERT_EQ(marker.size(), 45u);
    EXPECT_EQ(header.find(marker) + marker.size(), header.size() - 2);
}

TEST(ExcFile, GroupLinesPadNamesToFiftyCharacters)
{
    const std::string name50(50, 'n');
    const std::string name60(60, 'm');
    // "putc" is padded to 50 with 46 blanks. A 50-character name gets no padding, and a
    // 60-character one is not shortened. The mark goes in front of the padded name, so "+_x" is
    // followed by 48 blanks. The group text opens with a line end, which gives an empty line
    // before the group.
    const std::string text = flair::FormatExcGroup({Entry("putc"), Entry(name50), Entry(name60), Entry("_x", '+')});
    EXPECT_EQ(text, "\r\n"
                    "putc" + std::string(46, ' ') + "\t06 0D36 " + kPattern + "\r\n" +
                    name50 + "\t06 0D36 " + kPattern + "\r\n" +
                    name60 + "\t06 0D36 " + kPattern + "\r\n"
                    "+_x" + std::string(48, ' ') + "\t06 0D36 " + kPattern + "\r\n");
}

TEST(ExcFile, ReadsWhatItWritesAndWhatEditorsMakeOfIt)
{
    const std::vector<flair::ExcEntry> group = {Entry("putc", '+'), Entry("fputc"), Entry(std::string(70, 'q'), '-')};
    struct Case {
        const char* what;
        std::string text;
    };
    std::string written = flair::FormatExcGroup(group);
    // lf drops every CR, so each line ends in a bare LF.
    std::string lf;
    for (char c : written)
        if (c != '\r')
            lf += c;
    // Each tab becomes four blanks, so the reader must also split the name from the CRC length at
    // blanks.
    std::string blanks = written;
    for (size_t tab = blanks.find('\t'); tab != std::string::npos; tab = blanks.find('\t'))
        blanks.replace(tab, 1, "    ");
    // The cut case starts with an empty line, and the comment case keeps a ';' line. In "mark
    // standing apart", a blank separates the mark from the name, names are not padded, and the
    // last line has no line end. All of these must read to the same three entries.
    const std::vector<Case> cases = {
        {"as written", written},
        {"LF line ends", lf},
        {"tabs turned into blanks", blanks},
        {"cut by Brantle: the header's last line end stays", "\r\n" + written},
        {"header lines left as comments", "; add '+' at the start of a line to select a module\r\n" + written},
        {"mark standing apart", "+ putc\t06 0D36 " + kPattern + "\nfputc\t06 0D36 " + kPattern + "\n-" +
                                    std::string(70, 'q') + "\t06 0D36 " + kPattern},
    };
    for (const Case& c : cases) {
        std::vector<flair::ExcEntry> read;
        std::string error;
        // The file name passed in appears only in error messages.
        ASSERT_TRUE(flair::ParseExcText(c.text, "IDA.exc", read, error)) << c.what << ": " << error;
        ASSERT_EQ(read.size(), group.size()) << c.what;
        for (size_t i = 0; i < group.size(); ++i) {
            EXPECT_EQ(read[i].mark, group[i].mark) << c.what << " line " << i;
            EXPECT_EQ(read[i].name, group[i].name) << c.what << " line " << i;
            EXPECT_EQ(read[i].crcLength, group[i].crcLength) << c.what;
            EXPECT_EQ(read[i].crc, group[i].crc) << c.what;
            EXPECT_EQ(read[i].pattern, group[i].pattern) << c.what;
            EXPECT_EQ(read[i].variable, group[i].variable) << c.what;
        }
    }
}

TEST(ExcFile, BadLinesAreReportedWithFileAndLine)
{
    const std::string good = "putc\t06 0D36 " + kPattern + "\r\n";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"name only", "\r\nputc\r\n", "IDA.exc:2: expected a name, CRC length, CRC and 64-character pattern"},
        {"bad CRC length", "putc\t6 0D36 " + kPattern + "\r\n", "IDA.exc:1: bad CRC length '6'"},
        {"bad CRC", good + "putc\t06 0DX6 " + kPattern + "\r\n", "IDA.exc:2: bad CRC '0DX6'"},
        {"short pattern", "putc\t06 0D36 0028\r\n", "IDA.exc:1: the pattern must be 64 characters, found 4"},
        {"bad pattern byte", "putc\t06 0D36 ZZ" + kPattern.substr(2) + "\r\n", "IDA.exc:1: bad pattern byte 0 'ZZ'"},
        {"extra field", "putc\t06 0D36 " + kPattern + " more\r\n",
         "IDA.exc:1: expected a name, CRC length, CRC and 64-character pattern"},
    };
    for (const Case& c : cases) {
        std::vector<flair::ExcEntry> read;
        std::string error;
        EXPECT_FALSE(flair::ParseExcText(c.text, "IDA.exc", read, error)) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
        // In the bad-CRC case a good line was read first, yet nothing is kept once a later line
        // fails.
        EXPECT_TRUE(read.empty()) << c.what;
    }
}

TEST(ExcFile, EmptyLinesSeparateGroups)
{
    // Group numbers count the groups of the file, however many empty lines lie between them.
    const std::string text = "\r\n\r\n" + flair::FormatExcLine(Entry("putc")) + "\r\n+" + flair::FormatExcLine(Entry("fputc")) +
                             "\r\n\r\n\r\n" + flair::FormatExcLine(Entry("gets")) + "\n\n" + flair::FormatExcLine(Entry("puts"));
    std::vector<flair::ExcEntry> read;
    std::string error;
    ASSERT_TRUE(flair::ParseExcText(text, "IDA.exc", read, error)) << error;
    ASSERT_EQ(read.size(), 4u);
    // putc and +fputc lie on adjacent lines, so they share group 0. FormatExcLine adds no line
    // end, so the test writes every one of them.
    EXPECT_EQ(read[0].group, 0u);
    EXPECT_EQ(read[1].group, 0u);
    EXPECT_EQ(read[1].mark, '+');
    EXPECT_EQ(read[2].group, 1u);
    EXPECT_EQ(read[3].group, 2u);
}

TEST(ExcFile, FindsTheHeaderOnlyAsAWholeLine)
{
    const std::string header = flair::ExcHeader();
    const std::string group = flair::FormatExcGroup({Entry("putc")});
    // FindExcHeader returns the offset where the four header lines start, or npos when there are
    // none.
    EXPECT_EQ(flair::FindExcHeader(header + group), 0u);
    EXPECT_EQ(flair::FindExcHeader(group + header + group), group.size());
    EXPECT_EQ(flair::FindExcHeader(group), std::string::npos);
    // Cut as Brantle does it: the remaining text holds no header line.
    std::string cut = (header + group).substr(header.find("all modules") + 11);
    EXPECT_EQ(flair::FindExcHeader(cut), std::string::npos);
    // The words inside a longer line are not the header.
    EXPECT_EQ(flair::FindExcHeader("x" + header), std::string::npos);
}

TEST(ExcFile, RealExclusionFilesRead)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    // lua50.exc was edited by its author ('+' on some lines); the others are as cut.
    for (const char* file : {"/lua50/lua50.exc", "/gba-libc/libc.exc", "/libcmt-x86/libcmt_15_msvc_x86.exc"}) {
        std::string text = sigtest::ReadFile(dir + file);
        std::vector<flair::ExcEntry> read;
        std::string error;
        ASSERT_TRUE(flair::ParseExcText(text, file, read, error)) << error;
        // Each formatted entry line has exactly one tab, so counting tabs counts entry lines.
        size_t lines = 0, marked = 0;
        for (size_t at = text.find('\t'); at != std::string::npos; at = text.find('\t', at + 1))
            ++lines;
        // at starts at 0 to check the file's first char. After that it is each LF, and the char
        // after it begins the next line.
        for (size_t at = 0; at != std::string::npos; at = text.find('\n', at + 1))
            marked += text[at == 0 ? 0 : at + 1] == '+';
        EXPECT_EQ(read.size(), lines) << file;
        size_t readMarked = 0;
        for (const flair::ExcEntry& e : read)
            readMarked += e.mark == '+';
        EXPECT_EQ(readMarked, marked) << file;
    }
}

// Each entry line of a real exclusions file (the kit's, cut, some with marks) is what our
// writer gives for the entry read from it.
void ExpectEveryExclusionsLineWritesBack(const std::string& dir)
{
    // An empty directory fails here instead of passing with nothing checked.
    std::vector<std::string> files = sigtest::FilesBelow(dir, ".exc");
    ASSERT_FALSE(files.empty()) << dir;
    for (const std::string& path : files) {
        std::string text = sigtest::ReadFile(path);
        std::vector<flair::ExcEntry> read;
        std::string error;
        ASSERT_TRUE(flair::ParseExcText(text, path, read, error)) << error;
        std::vector<std::string> lines;
        std::istringstream in(text);
        // CRs are dropped, and empty lines and ';' header lines are skipped. What remains are the
        // entry lines in file order, which is the order the reader returns them in.
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty() && line[0] != ';')
                lines.push_back(line);
        }
        ASSERT_EQ(read.size(), lines.size()) << path;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(flair::FormatExcLine(read[i]), lines[i]) << path << " entry " << i;
    }
}

TEST(ExcFile, EveryRealExclusionsFileWritesBackLineForLine)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    ExpectEveryExclusionsLineWritesBack(dir);
}

TEST(ExcFile, EveryCorpusExclusionsFileWritesBackLineForLine)
{
    SIGTEST_REQUIRE_CORPUS(dirs);
    for (const std::string& dir : dirs)
        ExpectEveryExclusionsLineWritesBack(dir);
}

}  // namespace

}  // namespace exc_test
