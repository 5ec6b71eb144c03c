// Shared pieces of the Mach-O tests: the fixtures built by tests/flair/objects/macho/fixtures.cmake,
// the real libraries beside the project, and what the linker says of a program it linked (its
// map: sections and every symbol with the object it came from) with the bytes at an address of
// the program, read here without the readers under test.
#pragma once

#include "SharedFiles.h"
#include "TestFiles.h"
#include "io/readbytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace machotest {

using testfiles::ReadBytes;

inline std::string FixturePath(const std::string& name)
{
    return "macho-fixtures/" + name;
}

inline const uint8_t* Bytes(const std::string& data)
{
    return reinterpret_cast<const uint8_t*>(data.data());
}

// ../shared/fixtures/macho-corpus, beside the project.
inline std::string CorpusDir()
{
    return sharedfiles::FixturesDir() + "/macho-corpus";
}

using testfiles::OnPath;

// Ends the test where a fixture is missing: skipped without the tools that build it, failed with them.
#define MACHO_FIXTURE_MISSING(what)                                                                         \
    if (machotest::OnPath("clang") && machotest::OnPath("ld64.lld-16") && machotest::OnPath("llvm-lipo-14")) \
        FAIL() << (what) << " is missing although clang, ld64.lld-16 and llvm-lipo-14 are installed";         \
    else                                                                                                     \
        GTEST_SKIP() << (what) << " is missing: clang, lld-16 or llvm-14's tools are not installed (scripts/setup.sh installs them)"

// ---- What the linker says: its map (-map) -------------------------------------------------

struct MapSection {
    uint64_t address = 0;
    uint64_t size = 0;
    std::string segment, name;
};

struct MapSymbol {
    uint64_t address = 0;
    size_t file = 0;        // index into LinkMap::files
    std::string name;
};

struct LinkMap {
    std::vector<std::string> files;      // "[ 3] <path>": by index
    std::vector<MapSection> sections;
    std::vector<MapSymbol> symbols;      // the symbols kept, in address order
};

// Reads ld64.lld's map: "# Object files:", "# Sections:", "# Symbols:" (the dead-stripped ones after
// them are left out). Fields are separated by tabs; a name may hold blanks.
inline bool ReadLinkMap(const std::string& path, LinkMap& map)
{
    std::string text;
    if (!ReadBytes(path, text))
        return false;
    enum { None, Files, Sections, Symbols } part = None;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("# Object files:", 0) == 0) { part = Files; continue; }
        if (line.rfind("# Sections:", 0) == 0) { part = Sections; continue; }
        if (line.rfind("# Symbols:", 0) == 0) { part = Symbols; continue; }
        if (line.rfind("#", 0) == 0) {
            if (line.rfind("# Dead", 0) == 0)
                part = None;
            continue;
        }
        if (part == Files && line.size() > 6 && line[0] == '[') {
            const size_t close = line.find(']');
            const size_t index = std::strtoul(line.c_str() + 1, nullptr, 10);
            if (map.files.size() <= index)
                map.files.resize(index + 1);
            map.files[index] = line.substr(close + 2);
        } else if (part == Sections) {
            MapSection s;
            char segment[64] = {}, name[64] = {};
            unsigned long long address = 0, size = 0;
            if (std::sscanf(line.c_str(), "%llx %llx %63s %63s", &address, &size, segment, name) == 4) {
                s.address = address;
                s.size = size;
                s.segment = segment;
                s.name = name;
                map.sections.push_back(s);
            }
        } else if (part == Symbols) {
            const size_t open = line.find('[');
            const size_t close = line.find(']', open);
            if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
                continue;
            MapSymbol s;
            s.address = std::strtoull(line.c_str(), nullptr, 16);
            s.file = std::strtoul(line.c_str() + open + 1, nullptr, 10);
            s.name = line.substr(close + 2);
            map.symbols.push_back(s);
        }
    }
    return !map.sections.empty();
}

// Whether address lies in one of the map's sections of instructions of the library's kind.
inline bool InCodeSection(const LinkMap& map, uint64_t address)
{
    for (const MapSection& s : map.sections) {
        if (s.segment == "__TEXT" && (s.name == "__text" || s.name == "__textcoal_nt" || s.name == "__StaticInit") &&
            address >= s.address && address - s.address < s.size)
            return true;
    }
    return false;
}

// ---- A linked program's bytes ---------------------------------------------------------------

// The file offset of [address, address + length) in a thin 64-bit little-endian Mach-O program,
// from its section headers; -1 where no section with bytes holds it all.
inline long long FileOffsetOf(const std::string& program, uint64_t address, uint64_t length)
{
    const uint8_t* d = Bytes(program);
    if (program.size() < 32 || flair::ReadLittle32(d) != 0xFEEDFACF)
        return -1;
    const uint32_t count = flair::ReadLittle32(d + 16);
    size_t at = 32;
    for (uint32_t i = 0; i < count && at + 8 <= program.size(); ++i) {
        const uint32_t command = flair::ReadLittle32(d + at);
        const uint32_t size = flair::ReadLittle32(d + at + 4);
        if (command == 0x19) {
            const uint32_t sections = flair::ReadLittle32(d + at + 64);
            for (uint32_t k = 0; k < sections; ++k) {
                const uint8_t* h = d + at + 72 + 80 * k;
                const uint64_t sectionAddress = flair::ReadLittle64(h + 32), sectionSize = flair::ReadLittle64(h + 40);
                const uint32_t offset = flair::ReadLittle32(h + 48);
                if (offset != 0 && address >= sectionAddress && address - sectionAddress + length <= sectionSize)
                    return static_cast<long long>(offset + (address - sectionAddress));
            }
        }
        at += size;
    }
    return -1;
}

}  // namespace machotest
