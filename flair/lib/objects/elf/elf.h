// ELF relocatable objects (ET_REL): i386, x86-64, ARM (A32 and Thumb), AArch64, MIPS32 o32
// and 32-bit PowerPC, ELF32 or ELF64, little- or big-endian, each read in its own byte order.
//
// The file header (e_ident: "\x7F" "ELF", class, data; then type, machine, flags and where the
// section header table is) leads to the section headers. Section names live in the section
// name string table (e_shstrndx). The symbol table (SHT_SYMTAB) names its string table in
// sh_link; symbols whose section index is SHN_XINDEX take it from the SHT_SYMTAB_SHNDX table.
// Relocation tables (SHT_REL, SHT_RELA) name the section they patch in sh_info and their
// symbol table in sh_link. Counts of 0 in e_shnum and 0xFFFF in e_shstrndx defer to the first
// section header, as the extended numbering of big objects does.
//
// ParseElf checks every table once, so the object it returns can be indexed freely: section
// data lies inside the input, symbol names end inside their string table, symbol section
// indices are in range, and each kept relocation names a symbol in range, has a type its
// machine's rules know (elfrules.h), and patches bytes inside its section. Damage in the
// header, the section header table, the section name string table, the symbol table or its
// string table is an error of the whole object. Damage confined to a code section (its data
// or relocation table out of bounds, a relocation of unknown type, past the section's end or
// naming a symbol that does not exist) is not: that section comes back with the reason in its
// `problem`, without data or relocations. Relocations of sections that hold no code are not
// read at all: they never matter for a pattern.
// Names are views into the input bytes, which must outlive the ElfObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flair {

const uint16_t kElfMachine386 = 3;
const uint16_t kElfMachineMips = 8;
const uint16_t kElfMachinePpc = 20;
const uint16_t kElfMachineArm = 40;
const uint16_t kElfMachineX86_64 = 62;
const uint16_t kElfMachineAarch64 = 183;

const uint32_t kElfSectionSymbolTable = 2;    // SHT_SYMTAB
const uint32_t kElfSectionStringTable = 3;    // SHT_STRTAB
const uint32_t kElfSectionRela = 4;           // SHT_RELA
const uint32_t kElfSectionNobits = 8;         // SHT_NOBITS
const uint32_t kElfSectionRel = 9;            // SHT_REL
const uint32_t kElfSectionDynamicSymbols = 11;   // SHT_DYNSYM
const uint32_t kElfSectionSymbolIndices = 18;    // SHT_SYMTAB_SHNDX

const uint64_t kElfSectionExecutable = 0x4;   // SHF_EXECINSTR

const uint8_t kElfSymbolNoType = 0;
const uint8_t kElfSymbolObject = 1;
const uint8_t kElfSymbolFunction = 2;
const uint8_t kElfSymbolSection = 3;
const uint8_t kElfSymbolIndirectFunction = 10;   // STT_GNU_IFUNC

const uint8_t kElfBindLocal = 0;

struct ElfSection {
    std::string_view name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t dataOffset = 0;       // in the object's bytes; valid when dataSize > 0
    uint64_t dataSize = 0;         // 0 for SHT_NOBITS and for a section that could not be read
    size_t firstRelocation = 0;    // its relocations: ElfObject::relocations[first, first + count)
    size_t relocationCount = 0;
    std::string problem;           // why a code section could not be read ("byte offset 0x...: what")
};

struct ElfSymbol {
    std::string_view name;
    uint64_t value = 0;
    uint32_t section = 0;          // the defining section's index; 0 when undefined, absolute or common
    uint8_t type = 0;              // STT_*
    uint8_t binding = 0;           // STB_*
};

struct ElfRelocation {
    uint64_t offset = 0;           // of the relocated field in its section
    uint32_t symbol = 0;           // index into ElfObject::symbols
    uint32_t type = 0;
    uint32_t variableStart = 0;    // the bytes the link may change: [start, start + length) of
    uint32_t variableLength = 0;   // the section (length 0: none), see elfrules.h
};

struct ElfObject {
    uint16_t machine = 0;
    bool is64 = false;
    bool bigEndian = false;
    uint32_t flags = 0;            // e_flags
    std::vector<ElfSection> sections;     // indexed like the file's table (0 is the null section)
    std::vector<ElfSymbol> symbols;       // indexed like the symbol table (0 is the null symbol)
    std::vector<ElfRelocation> relocations;   // code sections', grouped by section
};

enum class ElfKind {
    Object,
    UnsupportedMachine,   // error holds the message to show
};

bool IsElf(const uint8_t* data, size_t size);

// One entry of a section header table, as both the object reader and the program reader use it.
struct ElfSectionHeader {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t address = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entrySize = 0;
};

// Decodes the header at h, which holds at least 64 bytes (ELF64) or 40 (ELF32).
ElfSectionHeader ReadElfSectionHeader(const uint8_t* h, bool is64, bool bigEndian);

// Reads the object in data[0, size). Offsets in messages are added to baseOffset, so that they
// point into the enclosing file. out is overwritten; reusing one ElfObject keeps its storage.
// On error returns false with error = "byte offset 0x...: what".
bool ParseElf(const uint8_t* data, size_t size, uint64_t baseOffset, ElfObject& out, ElfKind& kind, std::string& error);

// A short name of the object's machine for messages: "x86-64", "ARM", "MIPS (big-endian)"...
std::string ElfMachineName(const ElfObject& object);

}  // namespace flair
