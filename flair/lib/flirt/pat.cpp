#include "flirt/pat.h"

#include "io/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace flair {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Lengths and offsets: 4 digits below 0x8000, 8 digits from there on, as the real tool writes them.
size_t WideHexDigits(uint64_t value)
{
    return value < 0x8000 ? 4 : 8;
}

}  // namespace

void AppendHex(std::string& out, uint64_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHexDigits[(value >> shift) & 0xF];
}

void AppendWideHex(std::string& out, uint64_t value)
{
    AppendHex(out, value, static_cast<int>(WideHexDigits(value)));
}

namespace {

// Value of a hex digit, or -1; a table, as the reader runs over every byte of large files.
struct HexTable {
    int8_t value[256];
    HexTable()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = -1;
        for (int d = 0; d < 10; ++d)
            value['0' + d] = static_cast<int8_t>(d);
        for (int d = 0; d < 6; ++d) {
            value['A' + d] = static_cast<int8_t>(10 + d);
            value['a' + d] = static_cast<int8_t>(10 + d);
        }
    }
};
const HexTable kHex;

int HexValue(char c)
{
    return kHex.value[static_cast<unsigned char>(c)];
}

}  // namespace

bool ParseHexField(const char* begin, const char* end, size_t maxDigits, uint64_t& value)
{
    size_t count = static_cast<size_t>(end - begin);
    if (count == 0 || count > maxDigits)
        return false;
    value = 0;
    for (const char* p = begin; p != end; ++p) {
        int digit = HexValue(*p);
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

bool ParseBytePair(const char* p, uint8_t& value, bool& variable)
{
    if (p[0] == '.' && p[1] == '.') {
        value = 0;
        variable = true;
        return true;
    }
    int high = HexValue(p[0]);
    int low = HexValue(p[1]);
    if (high < 0 || low < 0)
        return false;
    value = static_cast<uint8_t>(high << 4 | low);
    variable = false;
    return true;
}

namespace {

// Names become names in the .sig, where a byte below 0x20 would read as a flag. Without a
// branch per byte the compiler checks many bytes at once; names run to hundreds of bytes.
bool HasControlByte(const char* begin, const char* end)
{
    unsigned bad = 0;
    for (const char* p = begin; p != end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bad |= static_cast<unsigned>(c <= 0x20) | static_cast<unsigned>(c == 0x7F);
    }
    return bad != 0;
}

struct Token {
    const char* begin;
    const char* end;
    std::string Text() const { return std::string(begin, end); }
};

// Splits one line (line end already removed) at blanks. memchr finds the blank after the long
// pattern and tail fields much faster than a byte loop.
void SplitTokens(const char* begin, const char* end, std::vector<Token>& tokens)
{
    tokens.clear();
    const char* p = begin;
    while (p != end) {
        while (p != end && *p == ' ')
            ++p;
        if (p == end)
            break;
        const char* blank = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
        const char* stop = blank ? blank : end;
        tokens.push_back({p, stop});
        p = stop;
    }
}

// The fields before the names: the 32 pattern bytes, CRC length, CRC and module length.
bool ParseLineHead(const std::vector<Token>& tokens, PatModule& m, std::string& error)
{
    if (tokens.size() < 4) {
        error = "a pattern line needs pattern bytes, CRC length, CRC, module length and a name";
        return false;
    }
    const Token& pattern = tokens[0];
    if (pattern.end - pattern.begin != 64) {
        error = "the pattern must be 64 characters (32 bytes), found " + std::to_string(pattern.end - pattern.begin);
        return false;
    }
    for (size_t i = 0; i < 32; ++i) {
        if (!ParseBytePair(pattern.begin + 2 * i, m.pattern[i], m.variable[i])) {
            error = "bad pattern byte " + std::to_string(i) + " '" + std::string(pattern.begin + 2 * i, 2) + "'";
            return false;
        }
    }

    uint64_t value = 0;
    if (tokens[1].end - tokens[1].begin != 2 || !ParseHexField(tokens[1].begin, tokens[1].end, 2, value)) {
        error = "bad CRC length '" + tokens[1].Text() + "' (2 hex digits expected)";
        return false;
    }
    m.crcLength = static_cast<uint8_t>(value);
    if (tokens[2].end - tokens[2].begin != 4 || !ParseHexField(tokens[2].begin, tokens[2].end, 4, value)) {
        error = "bad CRC '" + tokens[2].Text() + "' (4 hex digits expected)";
        return false;
    }
    m.crc = static_cast<uint16_t>(value);
    if (!ParseHexField(tokens[3].begin, tokens[3].end, 8, value)) {
        error = "bad module length '" + tokens[3].Text() + "'";
        return false;
    }
    m.length = static_cast<uint32_t>(value);
    if (m.crcLength > 0 && uint64_t{32} + m.crcLength > m.length) {
        error = "the CRC block (32 + " + std::to_string(m.crcLength) + " bytes) runs past the module end (" +
                std::to_string(m.length) + " bytes)";
        return false;
    }
    return true;
}

// One ':' name or '^' reference: entry is its offset field, name the token after it.
bool ParseNameEntry(const Token& entry, const Token& name, PatModule& m, std::string& error)
{
    if (HasControlByte(name.begin, name.end)) {
        error = "control byte in name '" + name.Text() + "'";
        return false;
    }
    uint64_t value = 0;
    const char* digits = entry.begin + 1;
    if (*entry.begin == ':') {
        const char* digitsEnd = entry.end;
        bool local = digitsEnd != digits && digitsEnd[-1] == '@';
        if (local)
            --digitsEnd;
        if (!ParseHexField(digits, digitsEnd, 8, value)) {
            error = "bad name offset '" + entry.Text() + "'";
            return false;
        }
        m.names.push_back({static_cast<uint32_t>(value), local, name.Text()});
        return true;
    }
    bool negative = digits != entry.end && *digits == '-';
    if (negative)
        ++digits;
    if (!ParseHexField(digits, entry.end, 8, value)) {
        error = "bad reference offset '" + entry.Text() + "'";
        return false;
    }
    int64_t offset = static_cast<int64_t>(value);
    m.refs.push_back({negative ? -offset : offset, name.Text()});
    return true;
}

// The names and references from tokens[4] on; next is set to the token after them (the tail).
bool ParseNames(const std::vector<Token>& tokens, PatModule& m, size_t& next, std::string& error)
{
    // Exact sizes up front: a big build holds a million of these.
    size_t nameCount = 0, refCount = 0;
    for (size_t k = 4; k + 1 < tokens.size(); k += 2) {
        char kind = *tokens[k].begin;
        if (kind != ':' && kind != '^')
            break;
        ++(kind == ':' ? nameCount : refCount);
    }
    m.names.reserve(nameCount);
    m.refs.reserve(refCount);

    size_t i = 4;
    for (; i < tokens.size(); i += 2) {
        const Token& t = tokens[i];
        if (*t.begin != ':' && *t.begin != '^')
            break;  // the tail
        if (i + 1 >= tokens.size()) {
            error = "'" + t.Text() + "' is not followed by a name";
            return false;
        }
        if (!ParseNameEntry(t, tokens[i + 1], m, error))
            return false;
    }
    if (m.names.empty()) {
        error = "the module has no name (a ':' entry)";
        return false;
    }
    next = i;
    return true;
}

// The tail: the bytes after the CRC block, in the last token from tokens[i] on.
bool ParseTail(const std::vector<Token>& tokens, size_t i, PatModule& m, std::string& error)
{
    size_t expectedTail = m.length > 32u + m.crcLength ? m.length - 32u - m.crcLength : 0;
    if (i == tokens.size()) {
        if (expectedTail != 0) {
            error = "the tail is missing (" + std::to_string(expectedTail) + " bytes follow the CRC block)";
            return false;
        }
        return true;
    }
    if (i + 1 != tokens.size()) {
        error = "unexpected text '" + tokens[i + 1].Text() + "' after the tail";
        return false;
    }
    const Token& tail = tokens[i];
    size_t tailChars = static_cast<size_t>(tail.end - tail.begin);
    if (tailChars != 2 * expectedTail) {
        error = "the tail has " + std::to_string(tailChars) + " characters, expected " +
                std::to_string(2 * expectedTail) + " (" + std::to_string(expectedTail) + " bytes after the CRC block)";
        return false;
    }
    m.tail.resize(expectedTail);
    // Most tails have no variable byte: one search tells, and their flags are set in one go.
    bool anyVariable = std::memchr(tail.begin, '.', tailChars) != nullptr;
    m.tailVariable.assign(expectedTail, false);
    const char* p = tail.begin;
    uint8_t* out = m.tail.data();
    for (size_t b = 0; b < expectedTail; ++b, p += 2) {
        int high = HexValue(p[0]);
        int low = HexValue(p[1]);
        if ((high | low) >= 0) {
            out[b] = static_cast<uint8_t>(high << 4 | low);
            continue;
        }
        bool variable = false;
        if (!anyVariable || !ParseBytePair(p, m.tail[b], variable)) {
            error = "bad tail byte " + std::to_string(b) + " '" + std::string(p, 2) + "'";
            return false;
        }
        m.tailVariable[b] = variable;
    }
    return true;
}

// Parses one pattern line; on error returns false with the reason in error.
bool ParsePatLine(const std::vector<Token>& tokens, PatModule& m, std::string& error)
{
    size_t tail = 0;
    return ParseLineHead(tokens, m, error) && ParseNames(tokens, m, tail, error) && ParseTail(tokens, tail, m, error);
}

}  // namespace

namespace {

// Two upper-case hex digits for every byte value: a pattern file is mostly hex pairs.
struct HexPairTable {
    char pair[256][2];
    HexPairTable()
    {
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = kHexDigits[b >> 4];
            pair[b][1] = kHexDigits[b & 0xF];
        }
    }
};
const HexPairTable kHexPairs;

char* PutHex(char* p, uint64_t value, size_t digits)
{
    for (size_t i = digits; i > 0; --i) {
        p[i - 1] = kHexDigits[value & 0xF];
        value >>= 4;
    }
    return p + digits;
}

char* PutByte(char* p, uint8_t value, bool variable)
{
    const char* pair = variable ? ".." : kHexPairs.pair[value];
    p[0] = pair[0];
    p[1] = pair[1];
    return p + 2;
}

char* PutText(char* p, const std::string& text)
{
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

uint64_t Magnitude(int64_t offset)
{
    return offset < 0 ? static_cast<uint64_t>(-offset) : static_cast<uint64_t>(offset);
}

}  // namespace

void AppendPatLine(std::string& out, const PatModule& m)
{
    // The exact length first, so that the line is written in place with no growing.
    size_t length = 64 + 1 + 2 + 1 + 4 + 1 + WideHexDigits(m.length) + 1 + 2 * m.tail.size();
    if (m.names.empty())
        length += 8;
    for (const PatName& n : m.names)
        length += 3 + WideHexDigits(n.offset) + (n.local ? 1 : 0) + n.name.size();
    for (const PatRef& r : m.refs)
        length += 3 + (r.offset < 0 ? 1 : 0) + WideHexDigits(Magnitude(r.offset)) + r.name.size();

    const size_t start = out.size();
    out.resize(start + length);
    char* p = &out[start];
    for (size_t i = 0; i < 32; ++i)
        p = PutByte(p, m.pattern[i], m.variable[i]);
    *p++ = ' ';
    p = PutHex(p, m.crcLength, 2);
    *p++ = ' ';
    p = PutHex(p, m.crc, 4);
    *p++ = ' ';
    p = PutHex(p, m.length, WideHexDigits(m.length));
    if (m.names.empty()) {
        std::memcpy(p, " :0000 ?", 8);
        p += 8;
    }
    for (const PatName& n : m.names) {
        *p++ = ' ';
        *p++ = ':';
        p = PutHex(p, n.offset, WideHexDigits(n.offset));
        if (n.local)
            *p++ = '@';
        *p++ = ' ';
        p = PutText(p, n.name);
    }
    for (const PatRef& r : m.refs) {
        *p++ = ' ';
        *p++ = '^';
        if (r.offset < 0)
            *p++ = '-';
        const uint64_t offset = Magnitude(r.offset);
        p = PutHex(p, offset, WideHexDigits(offset));
        *p++ = ' ';
        p = PutText(p, r.name);
    }
    *p++ = ' ';
    const size_t flagged = std::min(m.tail.size(), m.tailVariable.size());
    for (size_t i = 0; i < flagged; ++i)
        p = PutByte(p, m.tail[i], m.tailVariable[i]);
    for (size_t i = flagged; i < m.tail.size(); ++i)
        p = PutByte(p, m.tail[i], false);
}

std::string FormatPatLine(const PatModule& m)
{
    std::string line;
    AppendPatLine(line, m);
    return line;
}

std::string FormatPatFile(const std::vector<PatModule>& modules)
{
    std::string text;
    for (const PatModule& m : modules) {
        AppendPatLine(text, m);
        text += "\r\n";
    }
    text += "---\r\n";
    return text;
}

namespace {

// 64 pattern characters, CRC length, CRC, module length and ":0000 x", with their blanks.
constexpr size_t kShortestLine = 84;

// Parses the complete lines in [p, end), counting them in lineNumber, until the closing line
// (ended is then set). Modules are appended to out.
bool ParseLines(const char* p, const char* end, const std::string& fileName, size_t& lineNumber, bool& ended,
                std::vector<PatModule>& out, std::vector<Token>& tokens, std::string& error)
{
    while (p != end) {
        ++lineNumber;
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* next = lineEnd ? lineEnd + 1 : end;
        if (!lineEnd)
            lineEnd = end;
        if (lineEnd != p && lineEnd[-1] == '\r')
            --lineEnd;
        size_t size = static_cast<size_t>(lineEnd - p);
        if (size == 3 && std::memcmp(p, "---", 3) == 0) {
            ended = true;
            return true;
        }
        // Blank lines carry nothing; '#' lines are comments that other FLIRT readers accept.
        bool blank = true;
        for (const char* c = p; c != lineEnd && blank; ++c)
            blank = *c == ' ';
        if (!blank && *p != '#') {
            SplitTokens(p, lineEnd, tokens);
            out.emplace_back();
            std::string what;
            if (!ParsePatLine(tokens, out.back(), what)) {
                out.pop_back();
                error = fileName + ":" + std::to_string(lineNumber) + ": " + what;
                return false;
            }
        }
        p = next;
    }
    return true;
}

std::string MissingEnd(const std::string& fileName, size_t lineNumber)
{
    return fileName + ":" + std::to_string(lineNumber + 1) + ": the file ends without the closing line '---'";
}

// The size of [data, data + size) up to the end of its last complete line.
size_t CompleteLines(const char* data, size_t size)
{
    const char* p = data + size;
    while (p != data && p[-1] != '\n')
        --p;
    return static_cast<size_t>(p - data);
}

// Room in out for all of a file's modules at once, guessed from the lines of its first piece
// [data, data + size): growing the list step by step would copy it again and again. The sums
// stay in 64 bits: a file's size need not fit a 32-bit build's size_t.
void ReserveForFile(std::vector<PatModule>& out, const char* data, size_t size, uint64_t fileSize)
{
    auto lines = std::count(data, data + size, '\n');
    // No pattern line is shorter than kShortestLine bytes, which bounds a bad guess.
    const double guess = std::min(static_cast<double>(lines) / static_cast<double>(size) * static_cast<double>(fileSize) * 1.05,
                                  static_cast<double>(fileSize / kShortestLine));
    const uint64_t needed = out.size() + static_cast<uint64_t>(guess) + 1;
    // Files read one after another into one list: growth stays geometric, or each small file
    // would copy the whole list again. A guess beyond what can be held is no reason to stop:
    // the list then grows as the lines come.
    if (needed <= out.capacity() || needed > out.max_size())
        return;
    try {
        out.reserve(std::max(static_cast<size_t>(needed), 2 * out.capacity()));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

}  // namespace

bool ParsePatText(const std::string& text, const std::string& fileName, std::vector<PatModule>& out, std::string& error)
{
    out.clear();
    std::vector<Token> tokens;
    size_t lineNumber = 0;
    bool ended = false;
    if (!ParseLines(text.data(), text.data() + text.size(), fileName, lineNumber, ended, out, tokens, error)) {
        out.clear();
        return false;
    }
    if (!ended) {
        error = MissingEnd(fileName, lineNumber);
        out.clear();
        return false;
    }
    return true;
}

bool ReadPatFile(const std::string& path, std::vector<PatModule>& out, std::string& error)
{
    size_t first = out.size();
    auto fail = [&](const std::string& what) {
        error = what;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
        return false;
    };
    int64_t fileSize = -1;   // a pipe's is unknown
    FileHandle file = OpenInput(path, fileSize, error);
    if (!file)
        return fail(error);

    std::vector<Token> tokens;
    size_t lineNumber = 0;
    bool ended = false;
    bool reserved = false;
    // Pieces are read straight behind the unfinished line that the last piece left. A small
    // file is one piece of its own size: Brantle passes hundreds of them.
    size_t piece = size_t{1} << 20;
    if (fileSize >= 0 && static_cast<uint64_t>(fileSize) < piece)
        piece = static_cast<size_t>(fileSize) + 1;
    std::string buffer;
    size_t held = 0;
    for (;;) {
        if (buffer.size() < held + piece)
            buffer.resize(held + piece);
        size_t got = std::fread(&buffer[held], 1, piece, file.get());
        if (got == 0 && std::ferror(file.get()))
            return fail(path + ": read error");
        bool last = got == 0;
        size_t size = held + got;
        // Only complete lines now; the rest waits for the next piece (or the end of the file).
        size_t complete = last ? size : CompleteLines(buffer.data(), size);
        if (!reserved && complete > 0 && fileSize > 0) {
            ReserveForFile(out, buffer.data(), complete, static_cast<uint64_t>(fileSize));
            reserved = true;
        }
        if (!ParseLines(buffer.data(), buffer.data() + complete, path, lineNumber, ended, out, tokens, error))
            return fail(error);
        if (ended)
            return true;
        if (last)
            return fail(MissingEnd(path, lineNumber));
        held = size - complete;
        std::memmove(&buffer[0], buffer.data() + complete, held);
    }
}

}  // namespace flair
