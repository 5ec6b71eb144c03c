// COFF object files (i386, AMD64, ARM Thumb-2, ARM64), in the regular and the "bigobj" layout.
//
// Regular: a 20-byte file header (Machine, NumberOfSections, TimeDateStamp,
// PointerToSymbolTable, NumberOfSymbols, SizeOfOptionalHeader, Characteristics), the optional
// header (normally empty in objects), then 40-byte section headers. Symbols are 18 bytes.
// Bigobj: a 56-byte header starting 00 00 FF FF with version 2 and a fixed class GUID, 32-bit
// section and symbol counts, 20-byte symbols with 32-bit section numbers.
// Other headers that start 00 00 FF FF are short import members (version 0), objects that
// cl /GL left for link-time code generation (the anonymous object header: version >= 1,
// Machine, TimeDateStamp, then the class id {0CB3FE38-D9A5-4DAB-AC9B-D6B6222653C2} at offset
// 12), or other anonymous objects; none holds machine code. So does LLVM bitcode (clang -flto),
// which starts "BC" C0 DE, or DE C0 17 0B in its wrapper.
//
// The string table follows the symbol table: a 4-byte size (counting itself), then
// NUL-terminated names. A symbol whose first four name bytes are zero names itself by offset
// there; a section name "/<decimal>" (or "//<base64>") does the same.
//
// ParseCoff checks every table, offset and count once, so the object it returns can be
// indexed freely: relocation symbol indices are in range and name a primary symbol record,
// relocated fields lie inside their section's data, section data lies inside the file. PAIR
// records (AMD64, ARM), whose symbol index field holds a displacement for the record before
// them, patch nothing and name no symbol: they are left out of the relocations.
// Damage in the header, the section table, the symbol or string table, or a section name is
// an error of the whole object. Damage confined to one section (its data or relocations out of
// bounds, a relocation of unknown type or past the section's end) is not: that section comes
// back without data or relocations and with the reason in its `problem`, the others as read.
// Names are views into the object's bytes, which must outlive the CoffObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flair {

const uint16_t kMachineI386 = 0x014C;
const uint16_t kMachineAmd64 = 0x8664;

const uint32_t kSectionCode = 0x00000020;           // IMAGE_SCN_CNT_CODE
const uint32_t kSectionUninitialized = 0x00000080;  // IMAGE_SCN_CNT_UNINITIALIZED_DATA
const uint32_t kSectionRelocOverflow = 0x01000000;  // IMAGE_SCN_LNK_NRELOC_OVFL

const uint8_t kClassExternal = 2;
const uint8_t kClassStatic = 3;
const uint8_t kClassLabel = 6;

struct CoffRelocation {
    uint32_t offset = 0;       // inside the section
    uint32_t symbolIndex = 0;  // symbol table index (a primary record)
    uint16_t type = 0;
    uint8_t width = 0;         // bytes of the relocated field; 0 for the "absolute" no-op
};

struct CoffSection {
    std::string_view name;
    uint32_t characteristics = 0;
    uint32_t dataOffset = 0;   // in the object's bytes; valid when dataSize > 0
    uint32_t dataSize = 0;     // 0 for uninitialized data
    size_t firstRelocation = 0;   // its relocations: CoffObject::relocations[first, first + count)
    size_t relocationCount = 0;
    std::string problem;       // why the section could not be read ("byte offset 0x...: what"); empty when it could
};

struct CoffSymbol {
    std::string_view name;
    uint32_t value = 0;
    int32_t section = 0;       // 1-based; 0 undefined, -1 absolute, -2 debug
    uint16_t type = 0;
    uint8_t storageClass = 0;
    uint8_t auxCount = 0;
    bool isAux = false;        // an auxiliary record, not a symbol
};

struct CoffObject {
    uint16_t machine = 0;
    bool bigobj = false;
    uint32_t stringTableSize = 0;   // its size field (which counts itself); 0 when there is none
    std::vector<CoffSection> sections;
    std::vector<CoffSymbol> symbols;   // indexed like the file's table, auxiliary records included
    std::vector<CoffRelocation> relocations;   // all sections', in section order
};

enum class CoffKind {
    Object,          // parsed into the CoffObject
    ImportMember,    // short import member: no code
    NoCode,          // machine-0 object (checked, then dropped) or another anonymous object
    LinkTimeCode,    // cl /GL object or LLVM bitcode: intermediate code, no machine code
    UnsupportedMachine,
};

// Size in bytes of the field a relocation type patches; -1 for a type unknown on that machine.
int RelocationWidth(uint16_t machine, uint16_t type);

// Reads the object in data[0, size). Offsets in messages are added to baseOffset, so that they
// point into the enclosing file. out is overwritten; reusing one CoffObject for many objects
// keeps its storage. On error returns false with error = "byte offset 0x...: what".
// For UnsupportedMachine and LinkTimeCode, error holds the message to show
// ("byte offset 0x...: what") and the result is true.
bool ParseCoff(const uint8_t* data, size_t size, uint64_t baseOffset, CoffObject& out, CoffKind& kind, std::string& error);

}  // namespace flair
