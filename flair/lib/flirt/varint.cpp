/*
 * Encodes and decodes the .sig variable-length integers and carries out ByteReader's
 * bounds-checked reads. Every read checks the bytes left before touching data and moves pos only
 * on success. A shortfall is reported through Fail, which keeps only the first error, so the
 * recorded offset is where reading first went wrong.
 */
#include "flirt/varint.h"

namespace flair {

// The two-byte form puts the high bits under a 0x80 flag, so 0x1234 becomes 0x92 0x34.
void AppendShort(std::string& out, uint32_t value)
{
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else {
        out += static_cast<char>(0x80 | (value >> 8));
        out += static_cast<char>(value & 0xFF);
    }
}

// Picks the shortest form the value fits. For example, 0x1234 gives 0x92 0x34 and 0x12345 gives
// 0xC0 0x01 0x23 0x45; from 0x20000000 on, a 0xFF marker precedes all four bytes.
void AppendLong(std::string& out, uint32_t value)
{
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x4000) {
        out += static_cast<char>(0x80 | (value >> 8));
        out += static_cast<char>(value & 0xFF);
    } else if (value < 0x20000000) {
        out += static_cast<char>(0xC0 | (value >> 24));
        out += static_cast<char>((value >> 16) & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
        out += static_cast<char>(value & 0xFF);
    } else {
        out += static_cast<char>(0xFF);
        out += static_cast<char>(value >> 24);
        out += static_cast<char>((value >> 16) & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
        out += static_cast<char>(value & 0xFF);
    }
}

bool ByteReader::Fail(const std::string& what)
{
    // Only the first failure is recorded; later failures still return false but leave its message
    // and offset in place.
    if (error.empty())
        error = "offset " + std::to_string(pos) + ": " + what;
    return false;
}

bool ByteReader::ReadU16BE(uint16_t& value)
{
    // Written as size - pos so that pos + 2 cannot overflow; pos never exceeds size.
    if (size - pos < 2)
        return Fail("unexpected end of data");
    value = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    return true;
}

bool ByteReader::ReadU16LE(uint16_t& value)
{
    if (size - pos < 2)
        return Fail("unexpected end of data");
    value = static_cast<uint16_t>(data[pos + 1] << 8 | data[pos]);
    pos += 2;
    return true;
}

bool ByteReader::ReadU32LE(uint32_t& value)
{
    if (size - pos < 4)
        return Fail("unexpected end of data");
    value = static_cast<uint32_t>(data[pos]) | static_cast<uint32_t>(data[pos + 1]) << 8 |
            static_cast<uint32_t>(data[pos + 2]) << 16 | static_cast<uint32_t>(data[pos + 3]) << 24;
    pos += 4;
    return true;
}

bool ByteReader::ReadBytes(size_t count, std::string& out)
{
    const size_t at = pos;
    // Skip checks the length and advances, so the copy is taken from the position saved before it.
    // On failure pos has not moved, and the error names the start of the missing stretch.
    if (!Skip(count))
        return false;
    out.assign(reinterpret_cast<const char*>(data + at), count);
    return true;
}

bool ByteReader::Skip(size_t count)
{
    if (size - pos < count)
        return Fail("unexpected end of data (" + std::to_string(count) + " bytes wanted)");
    pos += count;
    return true;
}

bool ByteReader::ReadShort(uint32_t& value)
{
    uint8_t b0 = 0, b1 = 0;
    if (!ReadU8(b0))
        return false;
    if (b0 < 0x80) {
        value = b0;
        return true;
    }
    if (!ReadU8(b1))
        return false;
    // Strips the flag bit, so 0x92 0x34 reads as 0x1234. The short and long forms agree only below
    // 0x4000, because ReadLong treats a first byte of 0xC0 or more as the start of a four-byte
    // value.
    value = static_cast<uint32_t>(b0 & 0x7F) << 8 | b1;
    return true;
}

bool ByteReader::ReadLong(uint32_t& value)
{
    uint8_t b0 = 0;
    if (!ReadU8(b0))
        return false;
    if (b0 < 0x80) {
        value = b0;
        return true;
    }
    uint8_t b[4] = {};
    if ((b0 & 0xC0) == 0x80) {
        if (!ReadU8(b[0]))
            return false;
        value = static_cast<uint32_t>(b0 & 0x3F) << 8 | b[0];
        return true;
    }
    if ((b0 & 0xE0) == 0xC0) {
        for (int i = 0; i < 3; ++i)
            if (!ReadU8(b[i]))
                return false;
        value = static_cast<uint32_t>(b0 & 0x1F) << 24 | static_cast<uint32_t>(b[0]) << 16 |
                static_cast<uint32_t>(b[1]) << 8 | b[2];
        return true;
    }
    // Any first byte of the form 111xxxxx lands here. Its low bits are ignored, and the value
    // comes wholly from the next four bytes, big-endian.
    for (int i = 0; i < 4; ++i)
        if (!ReadU8(b[i]))
            return false;
    value = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return true;
}

}  // namespace flair
