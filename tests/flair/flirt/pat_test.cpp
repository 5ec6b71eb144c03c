// The pattern-file reader and writer.
#include "flirt/pat.h"
#include "sigtestsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace pat_test {

namespace {

using sigtest::Modules;

// LF line ends become CRLF, and anything after the closing "---" goes: that is the text our
// writer gives for the same modules.
std::string CanonicalText(const std::string& text)
{
    // A CR goes in before each LF that lacks one, so "a\n---\nx" becomes "a\r\n---\r\nx".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    // The text is cut after the CRLF that ends the last module line, and the closing line is
    // written anew. In the example, "\r\n---" is found at 1, so end is 3 and the result is
    // "a\r\n---\r\n". A text that opens with "---" keeps nothing before it.
    size_t end = out.rfind("---", 0) == 0 ? 0 : out.find("\r\n---") + 2;
    return out.substr(0, end) + "---\r\n";
}

// Lines before the closing "---" that hold a module (not blank, not a '#' comment).
size_t PatternLines(const std::string& text)
{
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "---")
            break;
        // A line made only of blanks is not counted, and neither is a '#' comment.
        count += line.find_first_not_of(' ') != std::string::npos && line[0] != '#';
    }
    return count;
}

void ExpectEveryPatternFileWritesBackUnchanged(const std::string& dir)
{
    std::vector<std::string> files = sigtest::FilesBelow(dir, ".pat");
    ASSERT_FALSE(files.empty()) << dir;
    for (const std::string& path : files) {
        std::string text = sigtest::ReadFile(path);
        std::vector<flair::PatModule> modules;
        std::string error;
        ASSERT_TRUE(flair::ParsePatText(text, path, modules, error)) << error;
        // The count shows every module line was read. The text comparison then shows the writer
        // gives the same bytes as the file, after line ends are made CRLF.
        EXPECT_EQ(modules.size(), PatternLines(text)) << path;
        EXPECT_EQ(flair::FormatPatFile(modules), CanonicalText(text)) << path;
    }
}

TEST(PatFile, EveryRealPatternFileReadsAndWritesBackUnchanged)
{
    SIGTEST_REQUIRE_FIXTURES(dir);
    ExpectEveryPatternFileWritesBackUnchanged(dir);
}

// The corpus holds pattern files of libraries without code: just the closing line.
TEST(PatFile, EveryCorpusPatternFileReadsAndWritesBackUnchanged)
{
    SIGTEST_REQUIRE_CORPUS(dirs);
    for (const std::string& dir : dirs)
        ExpectEveryPatternFileWritesBackUnchanged(dir);
}

TEST(PatFile, FileOfOnlyTheClosingLineHoldsNoModules)
{
    // What the pattern tool writes for a library without code (GUID or import-only libraries).
    sigtest::TempDir dir;
    for (const std::string text : {"---\n", "---\r\n", "---", "# nothing here\n\n---\n"}) {
        // Both lists start with one element. ParsePatText replaces what the list holds, so it ends
        // empty. ReadPatFile appends, so its list keeps the one element it had.
        std::vector<flair::PatModule> parsed(1), read(1);
        std::string error;
        EXPECT_TRUE(flair::ParsePatText(text, "empty.pat", parsed, error)) << error;
        EXPECT_TRUE(parsed.empty()) << "the text's modules replace what the list held";
        sigtest::WriteFile(dir / "empty.pat", text);
        EXPECT_TRUE(flair::ReadPatFile(dir / "empty.pat", read, error)) << error;
        EXPECT_EQ(read.size(), 1u) << "nothing appended";
        // With no modules, the writer gives only the closing line.
        EXPECT_EQ(flair::FormatPatFile(parsed), "---\r\n");
    }
}

TEST(PatFile, ReadsTheFieldsOfARealLine)
{
    // The i386 line of fastfile5.pat: a CRC block cut short by a relocation, two references and
    // a tail with relocated bytes.
    auto modules = Modules({"8B542404535685D2743E8B0283F80175378B44241485C07D0533C05E5BC38B4A 17 1779 004D :0000 "
                            "_FastFileLock ^0037 _pBase$S20471 ^003F _LockCount$S20467 "
                            "........03CEFF05........03C15E5BC333C05E5BC3"});
    ASSERT_EQ(modules.size(), 1u);
    const flair::PatModule& m = modules[0];
    EXPECT_EQ(m.pattern[0], 0x8B);
    EXPECT_EQ(m.pattern[31], 0x4A);
    EXPECT_FALSE(m.variable[0]);
    // The fields after the pattern are hex: CRC length 0x17, CRC 0x1779 and module length 0x4D. A
    // name follows ":offset", and a reference follows "^offset".
    EXPECT_EQ(m.crcLength, 0x17);
    EXPECT_EQ(m.crc, 0x1779);
    EXPECT_EQ(m.length, 0x4Du);
    ASSERT_EQ(m.names.size(), 1u);
    EXPECT_EQ(m.names[0].name, "_FastFileLock");
    EXPECT_FALSE(m.names[0].local);
    ASSERT_EQ(m.refs.size(), 2u);
    EXPECT_EQ(m.refs[0].offset, 0x37);
    EXPECT_EQ(m.refs[1].name, "_LockCount$S20467");
    // The tail is what lies after the 32 pattern bytes and the CRC block: 77 - 32 - 23 = 22 bytes.
    // Its text starts with eight dots, so bytes 0..3 are variable and byte 4, 0x03, is the first
    // fixed one.
    ASSERT_EQ(m.tail.size(), 0x4Du - 32 - 0x17);
    EXPECT_TRUE(m.tailVariable[0]);
    EXPECT_TRUE(m.tailVariable[3]);
    EXPECT_FALSE(m.tailVariable[4]);
    EXPECT_EQ(m.tail[4], 0x03);
}

// Two dots for each variable byte, the form pattern and tail texts use for them.
std::string VariableBytes(size_t count)
{
    return std::string(2 * count, '.');
}

TEST(PatFile, WritesLinesAsTheRealTool)
{
    struct Case {
        const char* what;
        std::string line;
    };
    // One fixed byte, C3, then 31 variable bytes.
    const std::string ret = "C3..............................................................";
    // '@' after a name offset marks a local name, and "^-0008" is a reference before the module
    // start. The 0x7FFF and 0x8000 cases need tails of that length minus 32 bytes, all variable,
    // because their CRC length is 0.
    const std::vector<Case> cases = {
        {"no tail: ends in a blank",
         "8B44240485C074138B0883F901750CC70000000000B801000000C333C0C3.... 00 0000 001E :0000 _FastFileClose "},
        {"length and offset 0x7FFF keep 4 digits", ret + " 00 0000 7FFF :0000 a :7FFF b " + VariableBytes(0x7FFF - 32)},
        {"length and offsets from 0x8000 take 8 digits",
         ret + " 00 0000 00008000 :0000 a :00008000@ b ^00008001 c " + VariableBytes(0x8000 - 32)},
        {"local names and a negative reference",
         "03FFFF0000000000........0400000003FFFF0000000000........08000000 00 0000 0020 :0000@ $LN7 :0000@ $LN10 "
         "^-0008 _GUID_XAxis "},
    };
    // The existing text and each line written before must stay untouched. AppendPatLine adds no
    // line end, so the test adds one.
    std::string text = "earlier text\r\n";
    std::string expectedText = text;
    for (const Case& c : cases) {
        auto modules = Modules({c.line});
        ASSERT_EQ(modules.size(), 1u) << c.what;
        EXPECT_EQ(flair::FormatPatLine(modules[0]), c.line) << c.what;
        // pcf appends line after line to one text: what is there stays as it was.
        flair::AppendPatLine(text, modules[0]);
        text += "\r\n";
        expectedText += c.line + "\r\n";
    }
    EXPECT_EQ(text, expectedText);
}

TEST(PatFile, EveryByteValueSurvivesWritingAndReadingBack)
{
    flair::PatModule m;
    for (size_t i = 0; i < 32; ++i) {
        m.pattern[i] = static_cast<uint8_t>(0xE0 + i);
        // Bytes 3, 10, 17, 24 and 31 are variable and hold 0. The others run from 0xE0 to 0xFF.
        m.variable[i] = i % 7 == 3;
        if (m.variable[i])
            m.pattern[i] = 0;
    }
    m.crcLength = 0;
    for (int b = 0; b < 256; ++b) {
        m.tail.push_back(static_cast<uint8_t>(b));
        m.tailVariable.push_back(false);
    }
    // The tail holds all 256 byte values, then one variable byte, so m.length is 32 + 257 = 289.
    m.tail.push_back(0);
    m.tailVariable.push_back(true);
    m.length = static_cast<uint32_t>(32 + m.tail.size());
    m.names.push_back({0, false, "_all_bytes"});
    m.refs.push_back({0x21, "_other"});

    const std::string line = flair::FormatPatLine(m);
    auto modules = Modules({line});
    ASSERT_EQ(modules.size(), 1u);
    const flair::PatModule& back = modules[0];
    EXPECT_EQ(back.pattern, m.pattern);
    EXPECT_EQ(back.variable, m.variable);
    EXPECT_EQ(back.length, m.length);
    EXPECT_EQ(back.tail, m.tail);
    EXPECT_EQ(back.tailVariable, m.tailVariable);
    EXPECT_NE(line.find("0F10"), std::string::npos) << "upper-case hex pairs with their leading zero expected";
    // The tail ends FE FF, then the variable byte. Pattern byte 31 is variable, so "FEFF.." can
    // only come from the tail.
    EXPECT_NE(line.find("FEFF.."), std::string::npos);
}

TEST(PatFile, ModuleWithoutNamesIsWrittenAsQuestionMark)
{
    flair::PatModule m;
    m.pattern[0] = 0xC3;
    for (size_t i = 1; i < 32; ++i)
        m.variable[i] = true;
    m.length = 1;
    // The module has one fixed byte and no names, and the writer puts "?" where the name goes.
    EXPECT_EQ(flair::FormatPatLine(m),
              "C3.............................................................. 00 0000 0001 :0000 ? ");
}

TEST(PatFile, AcceptsLfLineEndsCommentsAndBlankLinesAndStopsAtTheEndLine)
{
    const std::string line = "C3.............................................................. 00 0000 0001 :0000 _ret ";
    std::vector<flair::PatModule> crlf, lf;
    std::string error;
    ASSERT_TRUE(flair::ParsePatText(line + "\r\n---\r\n", "a.pat", crlf, error)) << error;
    // The second text has a comment, a blank line, LF line ends, and text after "---" that is not
    // read. Both texts must give the same module.
    ASSERT_TRUE(flair::ParsePatText("# a comment\n\n" + line + "\n---\nnot a pattern line\n", "b.pat", lf, error))
        << error;
    ASSERT_EQ(crlf.size(), 1u);
    ASSERT_EQ(lf.size(), 1u);
    EXPECT_EQ(flair::FormatPatLine(lf[0]), flair::FormatPatLine(crlf[0]));
}

TEST(PatFile, BadLinesAreReportedWithFileLineAndReason)
{
    const std::string good = "C3.............................................................. 00 0000 0001 :0000 _ret ";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;   // start of the error text
    };
    // A byte is either two hex digits or "..", so "C." is refused. For length 0x22 the CRC block
    // of 32 + 5 bytes does not fit, and with CRC length 0 the tail needs 2 bytes. Length 0x21
    // wants one tail byte, two characters, so "C3C3" is too long. With no closing line, the error
    // names the line after the last one.
    const std::vector<Case> cases = {
        {"pattern too short", "C3.. 00 0000 0001 :0000 a \n---\n", "x.pat:1: the pattern must be 64 characters"},
        {"bad pattern byte", "G3" + good.substr(2) + "\n---\n", "x.pat:1: bad pattern byte 0"},
        {"half-variable byte", "C." + good.substr(2) + "\n---\n", "x.pat:1: bad pattern byte 0"},
        {"CRC length not two digits", good.substr(0, 64) + " 0 0000 0001 :0000 a \n---\n", "x.pat:1: bad CRC length"},
        {"CRC not four digits", good.substr(0, 64) + " 00 000 0001 :0000 a \n---\n", "x.pat:1: bad CRC '000'"},
        {"length not hex", good.substr(0, 64) + " 00 0000 00G1 :0000 a \n---\n", "x.pat:1: bad module length"},
        {"length of nine digits", good.substr(0, 64) + " 00 0000 000000001 :0000 a \n---\n", "x.pat:1: bad module length"},
        {"too few fields", good.substr(0, 64) + " 00 0000\n---\n", "x.pat:1: a pattern line needs"},
        {"missing name", good.substr(0, 64) + " 00 0000 0001 :0000\n---\n", "x.pat:1: ':0000' is not followed by a name"},
        {"entry without its name", good.substr(0, 64) + " 00 0000 0001 :0000 a ^0002\n---\n",
         "x.pat:1: '^0002' is not followed by a name"},
        {"bad name offset", good.substr(0, 64) + " 00 0000 0001 :00x0 a \n---\n", "x.pat:1: bad name offset"},
        {"only references", good.substr(0, 64) + " 00 0000 0001 ^0000 a \n---\n", "x.pat:1: the module has no name"},
        {"CRC block past the end", good.substr(0, 64) + " 05 1234 0022 :0000 a \n---\n",
         "x.pat:1: the CRC block (32 + 5 bytes) runs past the module end"},
        {"tail missing", good.substr(0, 64) + " 00 0000 0022 :0000 a \n---\n", "x.pat:1: the tail is missing (2 bytes"},
        {"tail too long", good.substr(0, 64) + " 00 0000 0021 :0000 a C3C3\n---\n", "x.pat:1: the tail has 4 characters"},
        {"bad tail byte", good.substr(0, 64) + " 00 0000 0021 :0000 a Q3\n---\n", "x.pat:1: bad tail byte 0"},
        {"text after the tail", good.substr(0, 64) + " 00 0000 0021 :0000 a C3 more\n---\n",
         "x.pat:1: unexpected text 'more'"},
        {"control byte in a name", good.substr(0, 64) + " 00 0000 0001 :0000 a\tb \n---\n", "x.pat:1: control byte in name"},
        {"error on a later line", good + "\n" + good + "\nnonsense\n---\n", "x.pat:3:"},
        {"no end line", good + "\n", "x.pat:2: the file ends without the closing line '---'"},
        {"empty file", "", "x.pat:1: the file ends without the closing line '---'"},
    };
    for (const Case& c : cases) {
        std::vector<flair::PatModule> modules;
        std::string error;
        EXPECT_FALSE(flair::ParsePatText(c.text, "x.pat", modules, error)) << c.what;
        EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << c.what << ": " << error;
        // After a failure the list holds no modules at all.
        EXPECT_TRUE(modules.empty()) << c.what;
    }
}

TEST(PatFile, FileReadInPiecesGivesWhatTheWholeTextGives)
{
    // Over 9 MiB of lines of many lengths, LF and CRLF mixed: the reader's 1 MiB pieces end
    // inside lines, and one line is longer than a piece.
    std::string text;
    size_t lines = 0;
    for (size_t i = 0; text.size() < (9u << 20); ++i, ++lines) {
        size_t tail = i == 1000 ? 1500000 : i % 300;
        char length[12];
        std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(32 + tail));
        // Six fixed bytes and 26 variable ones fill the 32-byte pattern. Tails alternate between
        // variable bytes and bytes 0x99, and every third line ends in a bare LF.
        std::string line = "5589E583EC08" + std::string(52, '.') + " 00 0000 " + length + " :0000 _f" +
                           std::to_string(i) + " " + std::string(2 * tail, i % 2 ? '.' : '9');
        text += line + (i % 3 ? "\r\n" : "\n");
    }
    sigtest::TempDir dir;
    sigtest::WriteFile(dir / "big.pat", text + "---\r\n");
    // pieces starts with one element to show that ReadPatFile appends. That element is erased
    // before the two lists are compared.
    std::vector<flair::PatModule> whole, pieces(1);
    std::string error;
    ASSERT_TRUE(flair::ParsePatText(text + "---\r\n", dir / "big.pat", whole, error)) << error;
    ASSERT_TRUE(flair::ReadPatFile(dir / "big.pat", pieces, error)) << error;
    ASSERT_EQ(whole.size(), lines);
    ASSERT_EQ(pieces.size(), lines + 1) << "modules are appended to what the list holds";
    pieces.erase(pieces.begin());
    EXPECT_EQ(flair::FormatPatFile(pieces), flair::FormatPatFile(whole));

    // Errors past the first piece carry the right line number; nothing is appended then.
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bad last line", text + "oops\n---\n", ":" + std::to_string(lines + 1) + ": a pattern line needs"},
        {"no end line", text, ":" + std::to_string(lines + 1) + ": the file ends without the closing line"},
    };
    for (const Case& c : cases) {
        sigtest::WriteFile(dir / "bad.pat", c.text);
        // Two elements go in, and the same two must remain after the failed read.
        std::vector<flair::PatModule> none(2);
        EXPECT_FALSE(flair::ReadPatFile(dir / "bad.pat", none, error)) << c.what;
        EXPECT_EQ(none.size(), 2u) << c.what;
        EXPECT_EQ(error.rfind(dir / "bad.pat" + c.expected, 0), 0u) << c.what << ": " << error;
    }
    std::vector<flair::PatModule> none;
    EXPECT_FALSE(flair::ReadPatFile(dir / "missing.pat", none, error));
    // A missing file gives an error that starts with its path and "cannot open".
    EXPECT_EQ(error.rfind(dir / "missing.pat: cannot open", 0), 0u) << error;
}

}  // namespace

}  // namespace pat_test
