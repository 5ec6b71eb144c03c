// The FLIRT signature file (.sig).
//
// A little-endian header ("IDASGN", version, processor, file/OS/application type bits,
// features, leaf count, pattern length, library name) is followed by a tree. Each node is a
// count of children (0 marks a leaf) and each child an edge: a length, a mask of the variable
// bytes and the fixed bytes of that stretch of the 32-byte pattern, then its own node. A leaf
// holds the modules whose first 32 bytes fit the path to it, in CRC groups: CRC length and
// CRC16 once per group, then per module its length, its names (offset deltas, optional name
// flags, the name, a flags byte after each), tail bytes and referenced names that tell it apart
// from the others. With feature bit 0x10 everything after the library name is zlib data.
// Versions 5 to 10 are read; 9 and 10 are written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flair {

// Name flags.
constexpr uint8_t kNameLocal = 0x02;       // a local (static) name
constexpr uint8_t kNameCollision = 0x08;   // an excluded collision group ("?")

// Header feature bits.
constexpr uint16_t kFeatureCompressed = 0x10;

struct SigName {
    uint32_t offset = 0;   // from the module start
    uint8_t flags = 0;     // kNameLocal, kNameCollision, ...
    std::string name;
};

struct SigTailByte {
    uint32_t offset = 0;   // counted from the first byte after the CRC block (module offset 32 + crcLength + offset)
    uint8_t value = 0;
};

struct SigRef {
    uint32_t offset = 0;   // from the module start
    std::string name;
};

struct SigModule {
    uint8_t crcLength = 0;
    uint16_t crc = 0;
    uint32_t length = 0;
    std::vector<SigName> names;       // ascending offsets
    std::vector<SigTailByte> tail;
    std::vector<SigRef> refs;
};

struct SigLeaf {
    std::array<uint8_t, 32> pattern{};   // 0 where variable
    std::array<bool, 32> variable{};     // positions past the path to the leaf read as variable
    std::vector<SigModule> modules;      // file order; neighbours with equal CRC length and CRC form one group
};

struct SigFile {
    uint8_t version = 10;
    uint8_t processor = 0;                 // 0: Intel 80x86 (also AMD64)
    uint32_t fileFormats = 0xFFFFFFFF;
    uint16_t osTypes = 0xFFFF;
    uint16_t appTypes = 0xFFFF;
    uint16_t features = 0;
    std::string libraryName = "Unnamed sample library";
    std::vector<SigLeaf> leaves;           // tree order: patterns ascending, a variable byte after every fixed value
};

inline bool operator==(const SigName& a, const SigName& b)
{
    return a.offset == b.offset && a.flags == b.flags && a.name == b.name;
}
inline bool operator!=(const SigName& a, const SigName& b) { return !(a == b); }
inline bool operator==(const SigTailByte& a, const SigTailByte& b) { return a.offset == b.offset && a.value == b.value; }
inline bool operator==(const SigRef& a, const SigRef& b) { return a.offset == b.offset && a.name == b.name; }
inline bool operator==(const SigModule& a, const SigModule& b)
{
    return a.crcLength == b.crcLength && a.crc == b.crc && a.length == b.length && a.names == b.names &&
           a.tail == b.tail && a.refs == b.refs;
}

// Orders two 32-byte patterns as the tree does: position by position, byte values ascending,
// a variable byte after all fixed ones. Negative, zero or positive.
int ComparePatterns(const std::array<uint8_t, 32>& aBytes, const std::array<bool, 32>& aVariable,
                    const std::array<uint8_t, 32>& bBytes, const std::array<bool, 32>& bVariable);

// Encodes a signature file (version 9 or 10; compressed when features has kFeatureCompressed).
// The leaves must be in tree order with distinct patterns, every module must have a name, and
// names must be non-empty with no byte below 0x20; otherwise returns false with error set.
bool FormatSig(const SigFile& sig, std::string& out, std::string& error);

// What a parse keeps of the modules' texts: all of them; or, for a reader that only finds
// matches and where names go, only the names "?" (others are left empty) and no references.
// Both check the file alike.
enum class SigTexts { All, NamesShape };

// Decodes a signature file of version 5 to 10. On error returns false and sets error to
// "<file>: offset <n>: <what is wrong>" (offsets past the header count within the unpacked body
// when the file is compressed).
bool ParseSig(std::string_view data, const std::string& fileName, SigFile& out, std::string& error,
              SigTexts texts = SigTexts::All);

}  // namespace flair
