// Byte-level pieces of the .sig format: big-endian variable-length integers and a bounds-checked
// reader.
//
// Short form (S), values up to 0x7FFF:   0xxxxxxx                      -> 7 bits
//                                         1xxxxxxx xxxxxxxx             -> 15 bits
// Long form (L), values up to 0xFFFFFFFF: 0xxxxxxx                      -> 7 bits
//                                         10xxxxxx xxxxxxxx             -> 14 bits
//                                         110xxxxx + 3 bytes            -> 29 bits
//                                         11111111 + 4 bytes            -> 32 bits
// In the last form the first byte may be any 111xxxxx when read; the real tool writes 0xFF.
// Files of version 9 and later use L for lengths and offsets, older ones S.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flair {

void AppendShort(std::string& out, uint32_t value);  // value <= 0x7FFF
void AppendLong(std::string& out, uint32_t value);

// Reads from a byte block; every read past the end fails and records where, so the caller can
// name the offset of the damage.
struct ByteReader {
    ByteReader() = default;
    ByteReader(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}

    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    std::string error;   // set by the first failing read

    bool Fail(const std::string& what);
    bool AtEnd() const { return pos == size; }
    // Here, not out of line: a signature's tree is read a byte at a time.
    bool ReadU8(uint8_t& value)
    {
        if (pos >= size)
            return Fail("unexpected end of data");
        value = data[pos++];
        return true;
    }
    bool PeekU8(uint8_t& value) const
    {
        if (pos >= size)
            return false;
        value = data[pos];
        return true;
    }
    bool ReadU16BE(uint16_t& value);
    bool ReadU16LE(uint16_t& value);
    bool ReadU32LE(uint32_t& value);
    bool ReadBytes(size_t count, std::string& out);
    bool Skip(size_t count);
    bool ReadShort(uint32_t& value);
    bool ReadLong(uint32_t& value);
};

}  // namespace flair
