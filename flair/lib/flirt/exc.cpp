#include "flirt/exc.h"

#include "flirt/pat.h"

#include <algorithm>
#include <cstring>

namespace flair {

namespace {

// A name, a blank, CRC length, CRC and the 64 pattern characters.
constexpr size_t kShortestEntry = 1 + 1 + 2 + 1 + 4 + 1 + 64;

const char kHeaderFirstLine[] = ";--------- (delete these lines to allow sigmake to read this file)";

// [begin, end) is exactly digits hex digits.
bool ParseHex(const char* begin, const char* end, size_t digits, uint32_t& value)
{
    uint64_t wide = 0;
    if (static_cast<size_t>(end - begin) != digits || !ParseHexField(begin, end, digits, wide))
        return false;
    value = static_cast<uint32_t>(wide);
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

void AppendExcLine(std::string& line, const ExcEntry& e)
{
    if (e.mark)
        line += e.mark;
    line += e.name;
    if (e.name.size() < 50)
        line.append(50 - e.name.size(), ' ');
    line += '\t';
    AppendHex(line, e.crcLength, 2);
    line += ' ';
    AppendHex(line, e.crc, 4);
    line += ' ';
    for (size_t i = 0; i < 32; ++i) {
        if (e.variable[i])
            line += "..";
        else
            AppendHex(line, e.pattern[i], 2);
    }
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
    AppendExcLine(line, e);
    return line;
}

std::string FormatExcGroup(const std::vector<ExcEntry>& group)
{
    std::string text = "\r\n";
    for (const ExcEntry& e : group) {
        AppendExcLine(text, e);
        text += "\r\n";
    }
    return text;
}

size_t FindExcHeader(const std::string& text)
{
    size_t length = std::strlen(kHeaderFirstLine);
    for (size_t at = text.find(kHeaderFirstLine); at != std::string::npos; at = text.find(kHeaderFirstLine, at + 1)) {
        bool lineStart = at == 0 || text[at - 1] == '\n';
        bool lineEnd = at + length == text.size() || text[at + length] == '\r' || text[at + length] == '\n';
        if (lineStart && lineEnd)
            return at;
    }
    return std::string::npos;
}

namespace {

struct Field {
    const char* begin;
    const char* end;
    size_t Size() const { return static_cast<size_t>(end - begin); }
    std::string Text() const { return std::string(begin, end); }
};

// Fields are split at blanks and tabs, so an editor that turned the tab into blanks does no
// harm; names never hold blanks.
void SplitFields(const char* p, const char* lineEnd, std::vector<Field>& fields)
{
    fields.clear();
    for (const char* c = p; c != lineEnd;) {
        while (c != lineEnd && IsBlank(*c))
            ++c;
        const char* start = c;
        while (c != lineEnd && !IsBlank(*c))
            ++c;
        if (c != start)
            fields.push_back({start, c});
    }
}

// One entry line's fields (mark and name, CRC length, CRC, pattern) into e; on error returns
// false with the reason in what.
bool ParseExcEntry(std::vector<Field>& fields, ExcEntry& e, std::string& what)
{
    if (*fields[0].begin == '+' || *fields[0].begin == '-') {
        e.mark = *fields[0].begin;
        if (fields[0].Size() == 1)
            fields.erase(fields.begin());  // "+ name": the mark stands apart
        else
            ++fields[0].begin;
    }
    if (fields.size() != 4) {
        what = "expected a name, CRC length, CRC and 64-character pattern";
        return false;
    }
    e.name = fields[0].Text();
    uint32_t value = 0;
    if (!ParseHex(fields[1].begin, fields[1].end, 2, value)) {
        what = "bad CRC length '" + fields[1].Text() + "'";
        return false;
    }
    e.crcLength = static_cast<uint8_t>(value);
    if (!ParseHex(fields[2].begin, fields[2].end, 4, value)) {
        what = "bad CRC '" + fields[2].Text() + "'";
        return false;
    }
    e.crc = static_cast<uint16_t>(value);
    const Field& pattern = fields[3];
    if (pattern.Size() != 64) {
        what = "the pattern must be 64 characters, found " + std::to_string(pattern.Size());
        return false;
    }
    for (size_t i = 0; i < 32; ++i) {
        const char* pair = pattern.begin + 2 * i;
        bool variable = false;
        if (!ParseBytePair(pair, e.pattern[i], variable)) {
            what = "bad pattern byte " + std::to_string(i) + " '" + std::string(pair, 2) + "'";
            return false;
        }
        e.variable[i] = variable;
    }
    return true;
}

}  // namespace

bool ParseExcText(const std::string& text, const std::string& fileName, std::vector<ExcEntry>& out, std::string& error)
{
    out.clear();
    // One entry per line at most, and no entry line is shorter than kShortestEntry: the list is
    // sized once, and a file of nothing but line ends cannot make it huge.
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    out.reserve(std::min(lines, text.size() / kShortestEntry));
    size_t lineNumber = 0;
    size_t group = 0;
    bool groupOpen = false;   // an entry was read since the last empty line
    const char* p = text.data();
    const char* const textEnd = p + text.size();
    std::vector<Field> fields;
    while (p < textEnd) {
        ++lineNumber;
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(textEnd - p)));
        const char* next = lineEnd ? lineEnd + 1 : textEnd;
        if (!lineEnd)
            lineEnd = textEnd;
        if (lineEnd != p && lineEnd[-1] == '\r')
            --lineEnd;
        SplitFields(p, lineEnd, fields);
        p = next;
        if (fields.empty()) {
            group += groupOpen;
            groupOpen = false;
            continue;
        }
        if (*fields[0].begin == ';')
            continue;
        ExcEntry e;
        e.group = group;
        groupOpen = true;
        std::string what;
        if (!ParseExcEntry(fields, e, what)) {
            error = fileName + ":" + std::to_string(lineNumber) + ": " + what;
            out.clear();
            return false;
        }
        out.push_back(std::move(e));
    }
    return true;
}

}  // namespace flair
