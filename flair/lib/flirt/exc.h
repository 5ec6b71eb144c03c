// The exclusions file (.exc) that the signature tool writes when modules collide.
//
// Four header lines come first; after them, each collision group is an empty line followed by
// one line per module:
//
//   <name at the lowest offset, padded with blanks to 50 characters> TAB <cl> <crc> <pat64>
//
// The user (or Brantle, which cuts everything up to the end of the header's last sentence)
// removes the header; only then is the file read. A line starting with '+' keeps that module
// under its name ('-' is taken the same way); a group with no mark is excluded as a whole and
// becomes one "?" module. Lines are CRLF; LF is read too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

struct ExcEntry {
    char mark = 0;                       // 0, '+' or '-'
    size_t group = 0;                    // which group of the file the line is in, counted from 0
    std::string name;                    // the module's name at its lowest offset
    uint8_t crcLength = 0;
    uint16_t crc = 0;
    std::array<uint8_t, 32> pattern{};   // 0 where variable
    std::array<bool, 32> variable{};
};

// The four header lines, each ending in CRLF.
std::string ExcHeader();

// One entry line, without its line end.
std::string FormatExcLine(const ExcEntry& e);

// One group: an empty line, then a line per entry (CRLF line ends).
std::string FormatExcGroup(const std::vector<ExcEntry>& group);

// The offset of the header's first line when it starts a line of text, or std::string::npos.
// A file that still holds it has not been edited, and is not read.
size_t FindExcHeader(const std::string& text);

// Reads an exclusions file whose header is gone. Empty lines and lines starting with ';' carry
// no entry. On error returns false and sets error to "<file>:<line>: <what is wrong>".
bool ParseExcText(const std::string& text, const std::string& fileName, std::vector<ExcEntry>& out, std::string& error);

}  // namespace flair
