/*
 * Writes and reads the text of an exclusions file: a fixed header, then groups of entry lines,
 * each holding an optional '+' or '-' mark, a name padded to 50 characters, a tab, a two-digit CRC
 * length, a four-digit CRC and 32 pattern bytes with '..' for variable ones. FormatExcGroup puts
 * an empty line before each group, and ParseExcText starts a new group number at an empty line
 * that follows entries, so written groups read back with one number each. FindExcHeader tells
 * whether the header's first line still stands on a line of its own.
 */
#include "exc.h"

#include "pat.h"

#include <cstring>

namespace flair {

namespace {

const char kHeaderFirstLine[] = ";--------- (delete these lines to allow sigmake to read this file)";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The field must be exactly digits characters long, so "F" fails where two digits are wanted,
// while "1F" gives 0x1F.
bool ParseHex(const std::string& text, size_t digits, uint32_t& value)
{
    if (text.size() != digits)
        return false;
    value = 0;
    for (char c : text) {
        int digit = HexValue(c);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

std::string ExcHeader()
{
    return std::string(kHeaderFirstLine) +
           "\r\n"
           "; add '+' at the start of a line to select a module\r\n"
           "; add '-' if you are not sure about the selection\r\n"
           "; do nothing if you want to exclude all modules\r\n";
}

std::string FormatExcLine(const ExcEntry& e)
{
    std::string line;
    if (e.mark)
        line += e.mark;
    line += e.name;
    // A name of 50 characters or more gets no padding, and the tab follows it directly.
    if (e.name.size() < 50)
        line.append(50 - e.name.size(), ' ');
    line += '\t';
    AppendHex(line, e.crcLength, 2);
    line += ' ';
    AppendHex(line, e.crc, 4);
    line += ' ';
    // Two characters per byte give the 64 characters that ParseExcText demands of a pattern.
    for (size_t i = 0; i < 32; ++i) {
        if (e.variable[i])
            line += "..";
        else
            AppendHex(line, e.pattern[i], 2);
    }
    return line;
}

std::string FormatExcGroup(const std::vector<ExcEntry>& group)
{
    // The leading empty line is what makes ParseExcText start a new group for these entries.
    std::string text = "\r\n";
    for (const ExcEntry& e : group)
        text += FormatExcLine(e) + "\r\n";
    return text;
}

size_t FindExcHeader(const std::string& text)
{
    size_t length = std::strlen(kHeaderFirstLine);
    // Searching again from at + 1 keeps a match in the middle of a line from hiding a later one
    // that starts a line.
    for (size_t at = text.find(kHeaderFirstLine); at != std::string::npos; at = text.find(kHeaderFirstLine, at + 1)) {
        bool lineStart = at == 0 || text[at - 1] == '\n';
        // A CR, an LF or the end of the text must follow, so a line holding more text after the
        // header line does not count.
        bool lineEnd = at + length == text.size() || text[at + length] == '\r' || text[at + length] == '\n';
        if (lineStart && lineEnd)
            return at;
    }
    return std::string::npos;
}

bool ParseExcText(const std::string& text, const std::string& fileName, std::vector<ExcEntry>& out, std::string& error)
{
    out.clear();
    size_t lineNumber = 0;
    // Empty lines before the first entry, or several in a row, advance the count at most once, so
    // the first group is 0 however the text opens.
    size_t group = 0;
    bool groupOpen = false;   // an entry was read since the last empty line
    size_t pos = 0;
    while (pos < text.size()) {
        ++lineNumber;
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // With no final LF, end is the text size and pos passes it, which ends the loop; a
        // trailing LF adds no empty line.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();

        // Fields are split at blanks and tabs, so an editor that turned the tab into blanks
        // does no harm; names never hold blanks.
        std::vector<std::string> fields;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && IsBlank(line[i]))
                ++i;
            size_t start = i;
            while (i < line.size() && !IsBlank(line[i]))
                ++i;
            if (i > start)
                fields.push_back(line.substr(start, i - start));
        }
        if (fields.empty()) {
            group += groupOpen;
            groupOpen = false;
            continue;
        }
        // Comment lines neither open nor close a group; fields[0] is never empty, as only
        // non-empty fields are kept.
        if (fields[0][0] == ';')
            continue;

        auto fail = [&](const std::string& what) {
            error = fileName + ":" + std::to_string(lineNumber) + ": " + what;
            // Clearing out means a caller never gets part of a file that failed.
            out.clear();
            return false;
        };
        ExcEntry e;
        e.group = group;
        groupOpen = true;
        if (fields[0][0] == '+' || fields[0][0] == '-') {
            e.mark = fields[0][0];
            // "+ name" gives five fields, and dropping the lone mark leaves the four that the
            // check below wants.
            if (fields[0].size() == 1)
                fields.erase(fields.begin());  // "+ name": the mark stands apart
            else
                fields[0].erase(0, 1);
        }
        // A name holding a blank splits into more fields and is refused here.
        if (fields.size() != 4)
            return fail("expected a name, CRC length, CRC and 64-character pattern");
        e.name = fields[0];
        uint32_t value = 0;
        if (!ParseHex(fields[1], 2, value))
            return fail("bad CRC length '" + fields[1] + "'");
        e.crcLength = static_cast<uint8_t>(value);
        if (!ParseHex(fields[2], 4, value))
            return fail("bad CRC '" + fields[2] + "'");
        e.crc = static_cast<uint16_t>(value);
        const std::string& pattern = fields[3];
        if (pattern.size() != 64)
            return fail("the pattern must be 64 characters, found " + std::to_string(pattern.size()));
        for (size_t i = 0; i < 32; ++i) {
            std::string pair = pattern.substr(2 * i, 2);
            if (pair == "..") {
                e.variable[i] = true;
            } else if (ParseHex(pair, 2, value)) {
                e.pattern[i] = static_cast<uint8_t>(value);
            } else {
                return fail("bad pattern byte " + std::to_string(i) + " '" + pair + "'");
            }
        }
        out.push_back(std::move(e));
    }
    return true;
}

}  // namespace flair
