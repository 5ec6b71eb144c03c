// Shared pieces of the ELF tests: the machines and where their C libraries and tools live, the
// fixtures built by tests/flair/objects/elf/fixtures.cmake, and a small reader of linked ELF programs (sections
// and function symbols) to compare modules with the bytes a real link produced.
#pragma once

#include "TestFiles.h"
#include "flirt/crc16.h"
#include "flirt/pat.h"
#include "io/readbytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace elftest {

struct Machine {
    const char* tag;        // fixture names: program-<tag>, rules-<tag>.o
    const char* compiler;   // the cross compiler that builds them
    const char* libc;       // the machine's real C library
};

inline const std::vector<Machine>& Machines()
{
    static const std::vector<Machine> machines = {
        {"x86_64", "x86_64-linux-gnu-gcc", "/usr/lib/x86_64-linux-gnu/libc.a"},
        {"i386", "i686-linux-gnu-gcc", "/usr/i686-linux-gnu/lib/libc.a"},
        {"aarch64", "aarch64-linux-gnu-gcc", "/usr/aarch64-linux-gnu/lib/libc.a"},
        {"armhf", "arm-linux-gnueabihf-gcc", "/usr/arm-linux-gnueabihf/lib/libc.a"},
        {"mips", "mips-linux-gnu-gcc", "/usr/mips-linux-gnu/lib/libc.a"},
        {"mipsel", "mipsel-linux-gnu-gcc", "/usr/mipsel-linux-gnu/lib/libc.a"},
        {"powerpc", "powerpc-linux-gnu-gcc", "/usr/powerpc-linux-gnu/lib/libc.a"},
    };
    return machines;
}

inline const Machine* FindMachine(const std::string& tag)
{
    for (const Machine& machine : Machines()) {
        if (tag == machine.tag)
            return &machine;
    }
    return nullptr;
}

using testfiles::OnPath;

// Ends the test where a fixture of machine is missing: skipped without its toolchain, failed with it.
#define ELF_FIXTURE_MISSING(machine, what)                                                                   \
    if (elftest::OnPath((machine).compiler))                                                                  \
        FAIL() << (what) << " is missing although " << (machine).compiler << " is installed";                 \
    else                                                                                                      \
        GTEST_SKIP() << (what) << " is missing: the " << (machine).compiler                                   \
                     << " cross toolchain and its C library are not installed (scripts/setup.sh installs them)"

// Built by tests/flair/objects/elf/fixtures.cmake next to the test's working folder.
inline std::string FixturePath(const std::string& name)
{
    return "elf-fixtures/" + name;
}

using testfiles::ReadBytes;

inline const uint8_t* Bytes(const std::string& data)
{
    return reinterpret_cast<const uint8_t*>(data.data());
}

// ---- Linked programs ------------------------------------------------------------------------

struct ProgramSection {
    uint64_t address = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool code = false;
};

struct ProgramFunction {
    std::string name;
    uint64_t address = 0;   // Thumb bit cleared
    uint64_t size = 0;
    bool global = false;
};

struct Program {
    std::string bytes;
    std::vector<ProgramSection> sections;
    std::vector<ProgramFunction> functions;
    std::multimap<std::string, size_t> byName;   // function name -> index in functions
};

// Reads a linked (ET_EXEC) ELF program: allocated sections and STT_FUNC/STT_GNU_IFUNC symbols.
// Assumes a sound file, as the linker wrote it; checks only what it indexes.
inline bool ReadProgram(const std::string& path, Program& program, std::string& error)
{
    if (!ReadBytes(path, program.bytes)) {
        error = "cannot read " + path;
        return false;
    }
    const uint8_t* d = Bytes(program.bytes);
    const size_t size = program.bytes.size();
    if (size < 64 || d[0] != 0x7F || d[1] != 'E') {
        error = path + ": not ELF";
        return false;
    }
    const bool is64 = d[4] == 2;
    const bool big = d[5] == 2;
    auto half = [&](uint64_t at) -> uint64_t { return big ? (d[at] << 8 | d[at + 1]) : flair::ReadLittle16(d + at); };
    auto word = [&](uint64_t at) -> uint64_t { return big ? flair::ReadBig32(d + at) : flair::ReadLittle32(d + at); };
    auto xword = [&](uint64_t at) -> uint64_t { return big ? flair::ReadBig64(d + at) : (word(at + 4) << 32) | word(at); };
    auto address = [&](uint64_t at) { return is64 ? xword(at) : word(at); };
    const bool arm = half(18) == 40;
    const uint64_t shoff = address(is64 ? 40 : 32);
    const uint64_t shentsize = half(is64 ? 58 : 46);
    const uint64_t shnum = half(is64 ? 60 : 48);
    if (shoff == 0 || shoff + shnum * shentsize > size) {
        error = path + ": no section headers";
        return false;
    }
    struct Header { uint32_t type; uint64_t flags, addr, offset, size, link, entsize; };
    std::vector<Header> headers;
    for (uint64_t s = 0; s < shnum; ++s) {
        const uint64_t h = shoff + s * shentsize;
        Header header;
        header.type = static_cast<uint32_t>(word(h + 4));
        header.flags = address(h + 8);
        header.addr = address(h + (is64 ? 16 : 12));
        header.offset = address(h + (is64 ? 24 : 16));
        header.size = address(h + (is64 ? 32 : 20));
        header.link = word(h + (is64 ? 40 : 24));
        header.entsize = address(h + (is64 ? 56 : 36));
        headers.push_back(header);
        ProgramSection section;
        section.address = header.addr;
        section.offset = header.offset;
        section.size = header.type == 8 ? 0 : header.size;   // SHT_NOBITS holds no bytes
        section.code = (header.flags & 0x4) != 0;
        if ((header.flags & 0x2) != 0 && section.offset + section.size <= size)
            program.sections.push_back(section);
    }
    for (const Header& table : headers) {
        if (table.type != 2 || table.link >= headers.size())
            continue;
        const Header& strings = headers[table.link];
        const uint64_t entry = is64 ? 24 : 16;
        for (uint64_t at = table.offset; at + entry <= table.offset + table.size && at + entry <= size; at += entry) {
            const uint8_t info = d[at + (is64 ? 4 : 12)];
            const uint8_t type = info & 0xF;
            const uint64_t shndx = half(at + (is64 ? 6 : 14));
            if ((type != 2 && type != 10) || shndx == 0 || shndx >= 0xFF00)
                continue;
            ProgramFunction function;
            const uint64_t nameAt = strings.offset + word(at);
            if (nameAt >= size)
                continue;
            function.name = reinterpret_cast<const char*>(d + nameAt);
            function.address = is64 ? xword(at + 8) : word(at + 4);
            function.size = is64 ? xword(at + 16) : word(at + 8);
            if (arm)
                function.address &= ~uint64_t(1);
            function.global = (info >> 4) != 0;
            program.byName.emplace(function.name, program.functions.size());
            program.functions.push_back(function);
        }
    }
    return true;
}

// The program's bytes at [address, address + length) of one code section, or null.
inline const uint8_t* ProgramBytes(const Program& program, uint64_t address, uint64_t length)
{
    for (const ProgramSection& section : program.sections) {
        if (section.code && address >= section.address && address - section.address <= section.size &&
            length <= section.size - (address - section.address))
            return Bytes(program.bytes) + section.offset + (address - section.address);
    }
    return nullptr;
}

// Whether every fixed byte of module (pattern, CRC block by its CRC, tail) equals the program's
// bytes at code, which holds module.length bytes.
inline bool FixedBytesAgree(const flair::PatModule& module, const uint8_t* code)
{
    for (size_t i = 0; i < 32 && i < module.length; ++i) {
        if (!module.variable[i] && module.pattern[i] != code[i])
            return false;
    }
    if (module.crcLength > 0 && flair::Crc16(code + 32, module.crcLength) != module.crc)
        return false;
    const size_t tailStart = 32 + module.crcLength;
    for (size_t i = 0; i < module.tail.size(); ++i) {
        if (!module.tailVariable[i] && module.tail[i] != code[tailStart + i])
            return false;
    }
    return true;
}

// The first byte at which they differ (for messages), or -1.
inline long FirstDifference(const flair::PatModule& module, const uint8_t* code)
{
    for (size_t i = 0; i < 32 && i < module.length; ++i) {
        if (!module.variable[i] && module.pattern[i] != code[i])
            return static_cast<long>(i);
    }
    if (module.crcLength > 0 && flair::Crc16(code + 32, module.crcLength) != module.crc)
        return 32;
    const size_t tailStart = 32 + module.crcLength;
    for (size_t i = 0; i < module.tail.size(); ++i) {
        if (!module.tailVariable[i] && module.tail[i] != code[tailStart + i])
            return static_cast<long>(tailStart + i);
    }
    return -1;
}

}  // namespace elftest
