// Small helpers shared by the binary readers (archive, COFF, ELF, programs): fixed-size integer reads, packed
// numbers, and the parts of their error messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace flair {

inline uint16_t ReadLittle16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t ReadLittle32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t ReadBig32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint64_t ReadBig64(const uint8_t* p)
{
    return (uint64_t(ReadBig32(p)) << 32) | ReadBig32(p + 4);
}

inline uint64_t ReadLittle64(const uint8_t* p)
{
    return (uint64_t(ReadLittle32(p + 4)) << 32) | ReadLittle32(p);
}

inline uint16_t ReadBig16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// In a byte order known only when the file is read (ELF: its header says).
inline uint16_t Read16(const uint8_t* p, bool big) { return big ? ReadBig16(p) : ReadLittle16(p); }
inline uint32_t Read32(const uint8_t* p, bool big) { return big ? ReadBig32(p) : ReadLittle32(p); }
inline uint64_t Read64(const uint8_t* p, bool big) { return big ? ReadBig64(p) : ReadLittle64(p); }

// Numbers packed seven bits a byte, lowest first, the high bit set where more follow: lists of
// many small steps (addresses, indices) held in memory.
template <typename Bytes>
void PutSevenBits(Bytes& out, uint64_t value)
{
    for (; value >= 0x80; value >>= 7)
        out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
}

template <typename Iterator>
uint64_t GetSevenBits(Iterator& at)
{
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t byte = *at++;
        value |= uint64_t(byte & 0x7F) << shift;
        if (byte < 0x80)
            return value;
    }
}

inline std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Names read from a damaged file go into messages; control bytes must not reach the terminal.
inline std::string Printable(std::string_view name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    return out;
}

}  // namespace flair
