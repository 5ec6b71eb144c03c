// The FLIRT pattern file (.pat): one module per line, then a line "---".
//
//   <pat64> <cl> <crc> <len> :<off>[@] <name> ... ^[-]<off> <name> ... [<tail>]
//
// pat64 is the first 32 module bytes as hex pairs ("..": relocated, or padding past the end);
// cl (2 hex digits) is how many bytes from offset 32 on the CRC covers and crc (4 digits) its
// value; len and offsets have 4 hex digits below 0x8000 and 8 digits otherwise. ":" entries are
// the module's names ("@" marks a local one), "^" entries the names its relocations refer to.
// The tail is the bytes from 32 + cl to the end. A line without a tail ends with a blank.
// The pattern tool writes this and the signature tool reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

struct PatName { uint32_t offset = 0; bool local = false; std::string name; };   // ":OOOO name" / ":OOOO@ name"
struct PatRef  { int64_t offset = 0; std::string name; };                        // "^OOOO name", offset may be negative ("^-0008")

struct PatModule {
    std::array<uint8_t, 32> pattern{};   // first 32 bytes (value 0 where variable)
    std::array<bool, 32> variable{};     // true = ".." (relocated, or padding past the module end)
    uint8_t crcLength = 0;               // bytes covered by the CRC, from offset 32
    uint16_t crc = 0;                    // as printed
    uint32_t length = 0;                 // module length
    std::vector<PatName> names;          // in file order
    std::vector<PatRef> refs;            // in file order
    std::vector<uint8_t> tail;           // bytes from offset 32 + crcLength to the end
    std::vector<bool> tailVariable;      // same size as tail
};

// A field of 1..maxDigits hex digits (either case) making up all of [begin, end).
bool ParseHexField(const char* begin, const char* end, size_t maxDigits, uint64_t& value);
// One byte of pattern text at p: two hex digits, or ".." for a variable byte (value 0).
bool ParseBytePair(const char* p, uint8_t& value, bool& variable);

// value in upper-case hex with exactly digits digits.
void AppendHex(std::string& out, uint64_t value, int digits);
// Lengths and offsets: 4 digits below 0x8000, 8 digits from there on, as the real tool writes them.
void AppendWideHex(std::string& out, uint64_t value);

// One line, no line end, as the real pattern tool writes it byte for byte. A module without
// names is written with the name "?" at offset 0, the way the tool marks an unnamed module.
std::string FormatPatLine(const PatModule& m);
// The same line appended to out, written in place: pcf writes a whole file of them.
void AppendPatLine(std::string& out, const PatModule& m);

// Whole file text: each line + "\r\n", then "---\r\n".
std::string FormatPatFile(const std::vector<PatModule>& modules);

// Parses a whole .pat text (CRLF or LF; stops at "---"). On error returns false and sets error
// to "<file>:<line>: <what is wrong>".
bool ParsePatText(const std::string& text, const std::string& fileName, std::vector<PatModule>& out, std::string& error);

// Reads a pattern file from disk piece by piece, so that a large file is never held whole, and
// appends its modules to out. Errors as ParsePatText gives them, or "<file>: cannot open (...)";
// on error nothing is appended.
bool ReadPatFile(const std::string& path, std::vector<PatModule>& out, std::string& error);

}  // namespace flair
