// What the program readers share: checked fixed-size reads of the input, one reader per format.
#pragma once

#include "io/readbytes.h"
#include "programs/program.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace flair {

// Fixed-size reads in one byte order, each checked against the input: a field past the end is
// an error of the table it belongs to, never a silent zero.
struct ProgramBytes {
    const uint8_t* data;
    size_t size;
    bool big;

    bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    uint8_t U8(size_t at) const { return data[at]; }
    uint16_t U16(size_t at) const { return Read16(data + at, big); }
    uint32_t U32(size_t at) const { return Read32(data + at, big); }
    uint64_t U64(size_t at) const { return Read64(data + at, big); }
    // A NUL-terminated string that starts at offset and ends before limit; false when it runs past.
    bool String(uint64_t offset, uint64_t limit, std::string& out) const
    {
        limit = std::min<uint64_t>(limit, size);
        if (offset >= limit)
            return false;
        const void* end = std::memchr(data + offset, 0, static_cast<size_t>(limit - offset));
        if (end == nullptr)
            return false;
        out.assign(reinterpret_cast<const char*>(data + offset), static_cast<const uint8_t*>(end) - (data + offset));
        return true;
    }
};

// One reader per format. Each fills out (sections, symbols, image, notes); on error it returns
// false with error = "<fileName>: <what>".
bool ReadPe(const ProgramBytes& in, const std::string& fileName, Program& out, std::string& error);
bool ReadElfProgram(const ProgramBytes& in, const std::string& fileName, Program& out, std::string& error);
bool ReadMachOProgram(const ProgramBytes& in, const std::string& fileName, const ProgramChoice& choice, Program& out,
                      std::string& error);
bool ReadMz(const ProgramBytes& in, const std::string& fileName, Program& out, std::string& error);
// header: the file offset of the LE header (the DOS header's e_lfanew).
bool ReadLe(const ProgramBytes& in, uint64_t header, const std::string& fileName, Program& out, std::string& error);

}  // namespace flair
