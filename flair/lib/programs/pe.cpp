// PE programs and DLLs (PE32 and PE32+): code sections, the COFF symbol table, exports and
// imports.
#include "programs/programbytes.h"

namespace flair {

namespace {

// A section with either the code-contents bit or the execute bit counts as code everywhere in this
// reader.
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnExecute = 0x20000000;

// One section table entry. ReadPeSections sets rawSize to 0 when the raw data lies outside the
// file, so that RvaToOffset and RvaString then find nothing in that section.
struct PeSection {
    std::string name;
    uint32_t virtualSize = 0;
    uint32_t rva = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
    uint32_t characteristics = 0;
};

// The file offset of size bytes at rva, when one section's raw data holds them all.
bool RvaToOffset(const std::vector<PeSection>& sections, const ProgramBytes& in, uint64_t rva, uint64_t size, uint64_t& offset)
{
    // Only bytes backed by raw data can be read: extent is the smaller of the raw size and the
    // virtual size, or the raw size when the virtual size is 0. The first section holding all size
    // bytes decides. For example, rva 0x1010 in a section at rva 0x1000 with raw offset 0x400
    // gives offset 0x410.
    for (const PeSection& s : sections) {
        uint64_t extent = std::min(s.rawSize, s.virtualSize != 0 ? s.virtualSize : s.rawSize);
        if (rva >= s.rva && rva - s.rva <= extent && size <= extent - (rva - s.rva)) {
            offset = s.rawOffset + (rva - s.rva);
            return in.Has(offset, size);
        }
    }
    return false;
}

// A string at rva, within its section's raw data.
bool RvaString(const std::vector<PeSection>& sections, const ProgramBytes& in, uint64_t rva, std::string& out)
{
    // The string must end inside the raw data of the first section whose extent holds rva; it is
    // never read past that section's end.
    for (const PeSection& s : sections) {
        uint64_t extent = std::min(s.rawSize, s.virtualSize != 0 ? s.virtualSize : s.rawSize);
        if (rva >= s.rva && rva - s.rva < extent)
            return in.String(s.rawOffset + (rva - s.rva), uint64_t(s.rawOffset) + extent, out);
    }
    return false;
}

void ReadCoffSymbols(const ProgramBytes& in, uint32_t tableOffset, uint32_t count, const std::vector<PeSection>& sections,
                     uint64_t imageBase, const std::string& fileName, Program& out)
{
    // COFF records are 18 bytes each, and the string table follows the last one directly, starting
    // with its 4-byte size.
    if (tableOffset == 0 || count == 0)
        return;
    uint64_t tableSize = uint64_t(count) * 18;
    if (!in.Has(tableOffset, tableSize + 4)) {
        out.notes.push_back(fileName + ": offset " + std::to_string(tableOffset) +
                            ": the COFF symbol table runs past the end of the file; its names are not used");
        return;
    }
    uint64_t strings = tableOffset + tableSize;
    // The size counts its own 4-byte field, so a value under 4 is refused. String offsets count
    // from that field too, which is why a name offset under 4 is skipped below.
    uint64_t stringsSize = in.U32(static_cast<size_t>(strings));
    if (stringsSize < 4 || !in.Has(strings, stringsSize)) {
        out.notes.push_back(fileName + ": offset " + std::to_string(strings) +
                            ": the COFF string table runs past the end of the file; its names are not used");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = static_cast<size_t>(tableOffset + uint64_t(i) * 18);
        uint8_t auxCount = in.U8(at + 17);
        uint16_t sectionNumber = in.U16(at + 12);
        uint16_t type = in.U16(at + 14);
        uint8_t storageClass = in.U8(at + 16);
        uint32_t value = in.U32(at + 8);
        // Moving i past the auxiliary records makes the next iteration read the next primary
        // record, even when this one is skipped.
        i += auxCount;
        // Section symbols (with their auxiliary record) and absolute or undefined ones name no code.
        if (sectionNumber == 0 || sectionNumber > sections.size() || auxCount != 0)
            continue;
        // Keeps storage classes 2, 3 and 6; only class 2 counts as a public symbol in the function
        // test below.
        if (storageClass != 2 && storageClass != 3 && storageClass != 6)
            continue;
        std::string name;
        // First 4 bytes zero: the name is in the string table at the offset held in bytes 4 to 7.
        // Otherwise the name is up to 8 bytes inline, without a NUL when it fills all 8.
        if (ReadLittle32(in.data + at) == 0) {
            uint32_t offset = in.U32(at + 4);
            if (offset < 4 || !in.String(strings + offset, strings + stringsSize, name))
                continue;
        } else {
            const char* p = reinterpret_cast<const char*>(in.data + at);
            name.assign(p, strnlen(p, 8));
        }
        if (name.empty())
            continue;
        const PeSection& section = sections[sectionNumber - 1];
        bool code = (section.characteristics & (kScnCode | kScnExecute)) != 0;
        ProgramSymbol symbol;
        // value is relative to its section; for example, image base 0x400000, section rva 0x1000
        // and value 0x20 give 0x401020.
        symbol.address = imageBase + section.rva + value;
        symbol.name = std::move(name);
        // A function by its type (DT_FCN), or a public symbol in code (assembly gives no type).
        symbol.function = code && (((type >> 4) & 3) == 2 || storageClass == 2);
        out.symbols.push_back(std::move(symbol));
    }
}

// The export directory needs 40 bytes: the function count at 20, the name count at 24, then the
// RVAs of the function, name and ordinal tables at 28, 32 and 36.
void ReadExports(const ProgramBytes& in, const std::vector<PeSection>& sections, uint32_t rva, uint32_t size,
                 uint64_t imageBase, const std::string& fileName, Program& out)
{
    uint64_t at = 0;
    if (rva == 0)
        return;
    if (!RvaToOffset(sections, in, rva, 40, at)) {
        out.notes.push_back(fileName + ": the export directory lies outside the file; exports are not used");
        return;
    }
    uint32_t functionCount = in.U32(at + 20), nameCount = in.U32(at + 24);
    uint32_t functions = in.U32(at + 28), names = in.U32(at + 32), ordinals = in.U32(at + 36);
    uint64_t functionsAt = 0, namesAt = 0, ordinalsAt = 0;
    // Each of the three tables must lie whole in one section's raw data, or no export is used.
    if (!RvaToOffset(sections, in, functions, uint64_t(functionCount) * 4, functionsAt) ||
        !RvaToOffset(sections, in, names, uint64_t(nameCount) * 4, namesAt) ||
        !RvaToOffset(sections, in, ordinals, uint64_t(nameCount) * 2, ordinalsAt)) {
        out.notes.push_back(fileName + ": the export tables lie outside the file; exports are not used");
        return;
    }
    // Only named exports give symbols: name i pairs with ordinal i, an index into the function
    // table. Exports reached by ordinal only are never seen.
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint16_t ordinal = in.U16(ordinalsAt + 2 * uint64_t(i));
        if (ordinal >= functionCount)
            continue;
        uint32_t target = in.U32(functionsAt + 4 * uint64_t(ordinal));
        // An export RVA inside the export directory's own range points to forwarder text, not
        // code.
        if (target >= rva && target - rva < size)
            continue;   // a forwarder: the text names another DLL's export
        std::string name;
        if (!RvaString(sections, in, in.U32(namesAt + 4 * uint64_t(i)), name) || name.empty())
            continue;
        ProgramSymbol symbol;
        symbol.address = imageBase + target;
        symbol.name = std::move(name);
        out.symbols.push_back(std::move(symbol));
    }
}

// Walks the 20-byte import descriptors until one whose lookup table (at 0) and address table (at
// 16) are both zero. When the lookup table is absent, the address table's own entries are read as
// names.
void ReadImports(const ProgramBytes& in, const std::vector<PeSection>& sections, uint32_t rva, uint64_t imageBase,
                 unsigned pointerSize, const std::string& fileName, Program& out)
{
    if (rva == 0)
        return;
    const uint64_t ordinalBit = pointerSize == 8 ? 0x8000000000000000ull : 0x80000000ull;
    for (uint64_t d = rva;; d += 20) {
        uint64_t at = 0;
        if (!RvaToOffset(sections, in, d, 20, at)) {
            out.notes.push_back(fileName + ": the import directory runs outside the file; later imports are not used");
            return;
        }
        uint32_t lookup = in.U32(at), iat = in.U32(at + 16);
        if (lookup == 0 && iat == 0)
            return;
        if (lookup == 0)
            lookup = iat;
        for (uint64_t i = 0;; ++i) {
            uint64_t entryAt = 0;
            if (!RvaToOffset(sections, in, lookup + i * pointerSize, pointerSize, entryAt))
                break;
            uint64_t entry = pointerSize == 8 ? in.U64(entryAt) : in.U32(entryAt);
            if (entry == 0)
                break;
            // An import by ordinal carries no name and is skipped.
            if (entry & ordinalBit)
                continue;
            std::string name;
            // The low 31 bits are the RVA of a 2-byte hint followed by the name, hence the + 2.
            if (!RvaString(sections, in, (entry & 0x7FFFFFFF) + 2, name) || name.empty())
                continue;
            ProgramSymbol symbol;
            // The name is placed at address-table slot i, where calls to the import read their
            // target; for example, table RVA 0x2000, 8-byte pointers and i = 3 give image base +
            // 0x2018.
            symbol.address = imageBase + iat + i * pointerSize;
            symbol.name = "__imp_" + name;
            symbol.imported = true;
            out.symbols.push_back(std::move(symbol));
        }
    }
}

// Sets error to "<file>: offset <offset>: <what>"; false, for a return.
bool Fail(const std::string& fileName, uint64_t offset, const std::string& what, std::string& error)
{
    error = fileName + ": offset " + std::to_string(offset) + ": " + what;
    return false;
}

// What the reader takes from the file and optional headers.
struct PeLayout {
    uint16_t sectionCount = 0;
    uint32_t symbolTable = 0, symbolCount = 0;
    size_t sectionTable = 0;       // file offset of the section table
    uint64_t imageBase = 0;
    size_t directories = 0;        // file offset of the data directories
    uint32_t directoryCount = 0;   // of those, the ones inside the optional header
};

// Three ARM machine values all map to Machine::Arm; every other value makes ReadPeHeaders fail.
bool ReadPeMachine(uint16_t machine, Machine& out)
{
    switch (machine) {
    case 0x014C: out = Machine::I386; return true;
    case 0x8664: out = Machine::Amd64; return true;
    case 0x01C0: case 0x01C2: case 0x01C4: out = Machine::Arm; return true;
    case 0xAA64: out = Machine::Arm64; return true;
    }
    return false;
}

// The DOS stub's pointer, the file header and the optional header (PE32 or PE32+).
bool ReadPeHeaders(const ProgramBytes& in, const std::string& fileName, PeLayout& layout, Program& out,
                   std::string& error)
{
    if (!in.Has(0, 0x40))
        return Fail(fileName, 0, "a DOS header cut short", error);
    // The PE header offset is at 0x3C; the signature and the 20-byte file header need 24 bytes.
    uint32_t pe = in.U32(0x3C);
    if (!in.Has(pe, 24) || std::memcmp(in.data + pe, "PE\0\0", 4) != 0)
        return Fail(fileName, 0x3C, "an MZ file without a PE header (not a Windows program)", error);
    uint16_t machine = in.U16(pe + 4);
    layout.sectionCount = in.U16(pe + 6);
    layout.symbolTable = in.U32(pe + 12);
    layout.symbolCount = in.U32(pe + 16);
    uint16_t optionalSize = in.U16(pe + 20);
    if (!ReadPeMachine(machine, out.machine))
        return Fail(fileName, pe + 4, "machine " + Hex(machine) + " is not one sigscan reads (i386, AMD64, ARM, ARM64)",
                    error);
    size_t optional = pe + 24;
    // The whole optional header is checked against the file before any field is read. Each layout
    // then needs its fixed part: 96 bytes for PE32, and 112 for PE32+ with its 8-byte image base.
    if (optionalSize < 2 || !in.Has(optional, optionalSize))
        return Fail(fileName, optional, "the optional header runs past the end of the file", error);
    uint16_t magic = in.U16(optional);
    if (magic == 0x10B && optionalSize >= 96) {
        out.format = "PE32";
        out.pointerSize = 4;
        layout.imageBase = in.U32(optional + 28);
        layout.directoryCount = in.U32(optional + 92);
        layout.directories = optional + 96;
    } else if (magic == 0x20B && optionalSize >= 112) {
        out.format = "PE32+";
        out.pointerSize = 8;
        layout.imageBase = in.U64(optional + 24);
        layout.directoryCount = in.U32(optional + 108);
        layout.directories = optional + 112;
    } else {
        return Fail(fileName, optional, "optional header magic " + Hex(magic) + " with " +
                                            std::to_string(optionalSize) + " bytes is neither PE32 nor PE32+", error);
    }
    // The directory count is capped at the 8-byte entries the optional header really holds; for
    // example, a PE32 header of 224 bytes holds (224 - 96) / 8 = 16, whatever count it claims.
    layout.directoryCount = std::min<uint64_t>(layout.directoryCount, (optional + optionalSize - layout.directories) / 8);
    layout.sectionTable = optional + optionalSize;
    // SizeOfImage is at 56 in both layouts.
    out.image.push_back({layout.imageBase, layout.imageBase + in.U32(optional + 56)});   // SizeOfImage
    return true;
}

// The section table; the code sections among them are what the scan reads.
bool ReadPeSections(const ProgramBytes& in, const PeLayout& layout, const std::string& fileName,
                    std::vector<PeSection>& sections, Program& out, std::string& error)
{
    const size_t table = layout.sectionTable;
    // Each section header is 40 bytes.
    if (!in.Has(table, uint64_t(layout.sectionCount) * 40))
        return Fail(fileName, table, "the section table (" + std::to_string(layout.sectionCount) +
                                         " sections) runs past the end of the file", error);
    sections.resize(layout.sectionCount);
    for (uint16_t i = 0; i < layout.sectionCount; ++i) {
        size_t at = table + 40 * size_t(i);
        PeSection& s = sections[i];
        const char* name = reinterpret_cast<const char*>(in.data + at);
        s.name = Printable(std::string(name, strnlen(name, 8)));
        s.virtualSize = in.U32(at + 8);
        s.rva = in.U32(at + 12);
        s.rawSize = in.U32(at + 16);
        s.rawOffset = in.U32(at + 20);
        s.characteristics = in.U32(at + 36);
        // A section whose data lies outside the file keeps its table entry, so COFF section
        // numbers still index the right section, but its rawSize of 0 makes nothing in it
        // readable.
        if (!in.Has(s.rawOffset, s.rawSize)) {
            // Only code matters to the scan; other sections past the end are never read.
            if (s.characteristics & (kScnCode | kScnExecute))
                out.notes.push_back(fileName + ": section " + s.name + ": its data (offset " +
                                    std::to_string(s.rawOffset) + ", " + std::to_string(s.rawSize) +
                                    " bytes) runs past the end of the file; it is not scanned");
            s.rawSize = 0;
        }
        if (!(s.characteristics & (kScnCode | kScnExecute)) || s.rawSize == 0)
            continue;
        ProgramSection section;
        section.name = s.name;
        section.address = layout.imageBase + s.rva;
        section.offset = s.rawOffset;
        // The file's alignment padding beyond the virtual size is left out of the scan; a virtual
        // size of 0 means the raw size is used.
        section.size = s.virtualSize != 0 ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
        out.sections.push_back(section);
    }
    return true;
}

// Data directory index: its address and size, zero when the optional header has no such entry.
void PeDirectory(const ProgramBytes& in, const PeLayout& layout, uint32_t index, uint32_t& rva, uint32_t& size)
{
    // Index 0 is the export directory and index 1 the import directory.
    rva = size = 0;
    if (index < layout.directoryCount) {
        rva = in.U32(layout.directories + 8 * index);
        size = in.U32(layout.directories + 8 * index + 4);
    }
}

}  // namespace

// Only the headers and sections can fail the read; symbols, exports and imports leave a note and
// are dropped when their tables do not fit.
bool ReadPe(const ProgramBytes& in, const std::string& fileName, Program& out, std::string& error)
{
    PeLayout layout;
    std::vector<PeSection> sections;
    if (!ReadPeHeaders(in, fileName, layout, out, error) || !ReadPeSections(in, layout, fileName, sections, out, error))
        return false;
    ReadCoffSymbols(in, layout.symbolTable, layout.symbolCount, sections, layout.imageBase, fileName, out);
    uint32_t rva = 0, size = 0;
    PeDirectory(in, layout, 0, rva, size);
    ReadExports(in, sections, rva, size, layout.imageBase, fileName, out);
    PeDirectory(in, layout, 1, rva, size);
    ReadImports(in, sections, rva, layout.imageBase, out.pointerSize, fileName, out);
    return true;
}

}  // namespace flair
