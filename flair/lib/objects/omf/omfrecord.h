// Checked reads of one OMF record's contents, shared by the record reader and the fixup decoder.
// A read past the contents sets failed and gives 0; the caller checks failed once per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flair {

struct OmfCursor {
    const uint8_t* p = nullptr;
    size_t size = 0;
    size_t at = 0;
    bool failed = false;

    bool More() const { return !failed && at < size; }
    size_t Left() const { return at <= size ? size - at : 0; }
    uint32_t U8()
    {
        if (at >= size) {
            failed = true;
            return 0;
        }
        return p[at++];
    }
    uint32_t U16()
    {
        uint32_t low = U8();
        return low | (U8() << 8);
    }
    uint32_t U32()
    {
        uint32_t low = U16();
        return low | (U16() << 16);
    }
    // An offset or length: 4 bytes in 32-bit records and Easy OMF, else 2.
    uint32_t Offset(bool wide) { return wide ? U32() : U16(); }
    // An index: one byte below 80h, otherwise two.
    uint32_t Index()
    {
        uint32_t first = U8();
        if ((first & 0x80) == 0)
            return first;
        return ((first & 0x7F) << 8) | U8();
    }
    // A name: a length byte and that many bytes.
    std::string Name()
    {
        size_t length = U8();
        if (failed || length > Left()) {
            failed = true;
            return std::string();
        }
        std::string name(reinterpret_cast<const char*>(p + at), length);
        at += length;
        return name;
    }
    void Skip(size_t count)
    {
        if (count > Left())
            failed = true;
        else
            at += count;
    }
};

}  // namespace flair
