// Mach-O relocatable objects (MH_OBJECT), 32- and 64-bit, little-endian: x86_64, arm64 and
// arm64e, ARM (armv6, armv7, armv7s: A32 and Thumb), i386.
//
//   mach_header(_64)   magic 0xFEEDFACE / 0xFEEDFACF, cputype, cpusubtype, filetype, ncmds,
//                      sizeofcmds, flags (MH_SUBSECTIONS_VIA_SYMBOLS); 28 / 32 bytes
//   load commands      cmd, cmdsize, then the command's fields. An object has one LC_SEGMENT(_64)
//                      holding every section (section_64: sectname[16] segname[16] addr size
//                      offset align reloff nreloc flags reserved1-3), LC_SYMTAB (symoff nsyms
//                      stroff strsize) and, on arm64, LC_LINKER_OPTIMIZATION_HINT (dataoff
//                      datasize: ULEB128 kind, count, count addresses ... until kind 0).
//   nlist(_64)         n_strx n_type n_sect n_desc n_value; 12 / 16 bytes. n_sect counts the
//                      sections from 1, in load command order.
//   relocation_info    r_address, then r_symbolnum:24 r_pcrel:1 r_length:2 r_extern:1 r_type:4.
//                      i386 and ARM also have scattered records (bit 31 of the first word):
//                      r_address:24 r_type:4 r_length:2 r_pcrel:1, then r_value. Each machine's
//                      types are in machorules.h.
//
// Section addresses are in the object's own address space, and symbol values and hint
// addresses are such addresses. ParseMachO checks every table once, so the object it returns
// can be indexed freely: section data lies in the input, symbol names end inside the string
// table, symbol sections are in range, and each variable range lies inside its section. Damage
// in the header, the load commands, the symbol table or the hints is an error of the whole
// object. Damage confined to a code section (its data or relocations out of bounds, a
// relocation of unknown type, past the section's end or naming a symbol that does not exist,
// a pair cut short) costs that section: it comes back with the reason in `problem`, without
// data or fixups. A symbol whose value lies outside its section names nothing and leaves a note.
// Relocations of sections that hold no code are not read: they never matter for a pattern, and
// the embedded bitcode of __LLVM sections is such data. (An object compiled for link-time code
// generation is no Mach-O object but bitcode itself, which the COFF reader recognises.)
// Names are views into the input bytes, which must outlive the MachObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flair {

const uint32_t kMachCpuI386 = 7;
const uint32_t kMachCpuX86_64 = 0x01000007;
const uint32_t kMachCpuArm = 12;
const uint32_t kMachCpuArm64 = 0x0100000C;

const uint32_t kMachSubsectionsViaSymbols = 0x2000;   // MH_SUBSECTIONS_VIA_SYMBOLS

const uint8_t kMachSymbolStab = 0xE0;        // N_STAB: debugger entries
const uint8_t kMachSymbolExternal = 0x01;    // N_EXT
const uint8_t kMachSymbolTypeMask = 0x0E;    // N_TYPE
const uint8_t kMachSymbolInSection = 0x0E;   // N_SECT
const uint16_t kMachAltEntry = 0x0200;       // N_ALT_ENTRY: a label inside the atom before it
const uint16_t kMachThumbDefinition = 0x0008;   // N_ARM_THUMB_DEF

const uint32_t kMachNoSymbol = 0xFFFFFFFF;

struct MachSection {
    std::string_view segment;
    std::string_view name;
    uint64_t address = 0;          // in the object's address space
    uint32_t flags = 0;            // section type and attributes
    bool code = false;             // holds instructions that make modules (not stubs)
    uint64_t dataOffset = 0;       // in the object's bytes; valid when dataSize > 0
    uint64_t dataSize = 0;         // 0 for zero-fill sections and one that could not be read
    size_t firstFixup = 0;         // its fixups: MachObject::fixups[first, first + count)
    size_t fixupCount = 0;
    std::string problem;           // why a code section could not be read ("byte offset 0x...: what")
};

struct MachSymbol {
    std::string_view name;
    uint64_t value = 0;
    uint32_t section = 0;          // 1-based index into MachObject::sections; 0: none (undefined,
                                   // absolute, a debugger entry, or a value outside its section)
    uint8_t type = 0;              // n_type
    uint16_t desc = 0;             // n_desc
};

// Bytes of a code section the link may change: a relocated field (with the instruction bytes
// the linker rewrites around it) or an instruction a linker optimisation hint names.
struct MachFixup {
    uint32_t start = 0;            // variable bytes [start, start + length) of the section
    uint32_t length = 0;
    uint32_t field = 0;            // the relocated field's offset, where a reference is placed
    uint32_t symbol = kMachNoSymbol;   // the external symbol the field refers to, if any
};

struct MachObject {
    uint32_t cpuType = 0;
    uint32_t cpuSubtype = 0;
    bool is64 = false;
    uint32_t flags = 0;            // mach_header flags
    std::vector<MachSection> sections;   // in n_sect order, from 0
    std::vector<MachSymbol> symbols;
    std::vector<MachFixup> fixups;       // code sections', grouped by section, by start within one
    std::vector<std::string> notes;      // damage that cost a symbol or hint: "byte offset 0x...: what"
};

enum class MachKind {
    Object,
    UnsupportedMachine,   // error holds the message to show
};

// A thin Mach-O file of either byte order and word size (a universal file is not one).
bool IsMachO(const uint8_t* data, size_t size);

// Reads the object in data[0, size). Offsets in messages are added to baseOffset, so that they
// point into the enclosing file. out is overwritten; reusing one MachObject keeps its storage.
// On error returns false with error = "byte offset 0x...: what".
bool ParseMachO(const uint8_t* data, size_t size, uint64_t baseOffset, MachObject& out, MachKind& kind, std::string& error);

// The architecture's name as Apple's tools write it ("x86_64", "arm64e", "armv7s", "i386"), or
// "cputype 0x..., subtype 0x..." for one without a name here.
std::string MachArchitectureName(uint32_t cpuType, uint32_t cpuSubtype);

// Whether cpuType is one of the machines read (i386, x86_64, ARM, arm64).
bool IsMachMachineRead(uint32_t cpuType);

}  // namespace flair
