/*
 * Reads a PE or ELF executable or shared object into a Program, which holds its machine, format,
 * byte order, pointer size, the executable sections to scan, the address ranges of its image and
 * its symbols. ReadProgram picks the reader by the file's magic and resets the output, then sorts
 * sections and symbols by address, but only on success. Input bounds every read with Has, done by
 * the callers, since its readers check nothing. A damaged symbol, export or import table adds a
 * note and is passed over, while a damaged header fails the whole file. RawProgram describes a
 * bare blob instead.
 */
#include "program.h"

#include "elf.h"
#include "readbytes.h"

#include <algorithm>
#include <cstring>

namespace flair {

namespace {

// Fixed-size reads in one byte order, each checked against the input: a field past the end is
// an error of the table it belongs to, never a silent zero.
struct Input {
    const uint8_t* data;
    size_t size;
    bool big;

    // Checks offset first so that size - offset cannot wrap: with size 100, offset 90 and length
    // 20, 20 <= 10 fails, where offset + length could overflow for large values.
    bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    uint8_t U8(size_t at) const { return data[at]; }
    // The typed readers take byte order from big and do no bounds check: each caller must have
    // proved the bytes present with Has.
    uint16_t U16(size_t at) const { return Read16(data + at, big); }
    uint32_t U32(size_t at) const { return Read32(data + at, big); }
    uint64_t U64(size_t at) const { return Read64(data + at, big); }
    // A NUL-terminated string that starts at offset and ends before limit; false when it runs past.
    bool String(uint64_t offset, uint64_t limit, std::string& out) const
    {
        // Clamping limit to size keeps memchr inside the input; an offset at or past the limit, or
        // no NUL before it, gives false, so bytes "abcd" at offset 10 with limit 14 fail.
        limit = std::min<uint64_t>(limit, size);
        if (offset >= limit)
            return false;
        const void* end = std::memchr(data + offset, 0, static_cast<size_t>(limit - offset));
        if (end == nullptr)
            return false;
        // The string's length is the distance to the NUL, which is not copied.
        out.assign(reinterpret_cast<const char*>(data + offset), static_cast<const uint8_t*>(end) - (data + offset));
        return true;
    }
};

// Stable sorts keep reading order among equal addresses, so a COFF symbol read first stays before
// an export or ELF symbol at the same address.
void SortProgram(Program& out)
{
    std::stable_sort(out.sections.begin(), out.sections.end(),
                     [](const ProgramSection& a, const ProgramSection& b) { return a.address < b.address; });
    std::stable_sort(out.symbols.begin(), out.symbols.end(),
                     [](const ProgramSymbol& a, const ProgramSymbol& b) { return a.address < b.address; });
}

// ---- PE --------------------------------------------------------------------------------------

constexpr uint32_t kScnCode = 0x00000020;
// The well-known PE section flags for code contents and executable memory; a section with either
// one counts as code.
constexpr uint32_t kScnExecute = 0x20000000;

// The fields of one 40-byte PE section header that the readers need, with rawSize set to zero when
// the raw data lies outside the file.
struct PeSection {
    std::string name;
    uint32_t virtualSize = 0;
    uint32_t rva = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
    uint32_t characteristics = 0;
};

// The file offset of size bytes at rva, when one section's raw data holds them all.
bool RvaToOffset(const std::vector<PeSection>& sections, const Input& in, uint64_t rva, uint64_t size, uint64_t& offset)
{
    for (const PeSection& s : sections) {
        // extent is the part of the section both in the file and in memory: raw 0x200 with virtual
        // 0x150 gives 0x150, and virtual 0 means the raw size.
        uint64_t extent = std::min(s.rawSize, s.virtualSize != 0 ? s.virtualSize : s.rawSize);
        // Written as differences so nothing overflows; a zero size at exactly the extent's end is
        // accepted. The first section holding the range decides.
        if (rva >= s.rva && rva - s.rva <= extent && size <= extent - (rva - s.rva)) {
            offset = s.rawOffset + (rva - s.rva);
            return in.Has(offset, size);
        }
    }
    return false;
}

// A string at rva, within its section's raw data.
bool RvaString(const std::vector<PeSection>& sections, const Input& in, uint64_t rva, std::string& out)
{
    for (const PeSection& s : sections) {
        uint64_t extent = std::min(s.rawSize, s.virtualSize != 0 ? s.virtualSize : s.rawSize);
        // Strictly inside the extent, since a string needs at least its NUL; the string must end
        // before the extent's end in the file.
        if (rva >= s.rva && rva - s.rva < extent)
            return in.String(s.rawOffset + (rva - s.rva), uint64_t(s.rawOffset) + extent, out);
    }
    return false;
}

void ReadCoffSymbols(const Input& in, uint32_t tableOffset, uint32_t count, const std::vector<PeSection>& sections,
                     uint64_t imageBase, const std::string& fileName, Program& out)
{
    // An offset or count of zero means the file has no COFF symbol table.
    if (tableOffset == 0 || count == 0)
        return;
    // Records are 18 bytes each; the extra 4 bytes are the string table's length field that
    // follows the records.
    uint64_t tableSize = uint64_t(count) * 18;
    if (!in.Has(tableOffset, tableSize + 4)) {
        out.notes.push_back(fileName + ": offset " + std::to_string(tableOffset) +
                            ": the COFF symbol table runs past the end of the file; its names are not used");
        return;
    }
    uint64_t strings = tableOffset + tableSize;
    // The string table's size counts its own 4-byte length field, so a size below 4 is damaged.
    uint64_t stringsSize = in.U32(static_cast<size_t>(strings));
    if (stringsSize < 4 || !in.Has(strings, stringsSize)) {
        out.notes.push_back(fileName + ": offset " + std::to_string(strings) +
                            ": the COFF string table runs past the end of the file; its names are not used");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = static_cast<size_t>(tableOffset + uint64_t(i) * 18);
        // The auxiliary record count sits at byte 17; adding it to i steps over those records,
        // which hold no symbols.
        uint8_t auxCount = in.U8(at + 17);
        uint16_t sectionNumber = in.U16(at + 12);
        uint16_t type = in.U16(at + 14);
        uint8_t storageClass = in.U8(at + 16);
        uint32_t value = in.U32(at + 8);
        i += auxCount;
        // Section symbols (with their auxiliary record) and absolute or undefined ones name no code.
        if (sectionNumber == 0 || sectionNumber > sections.size() || auxCount != 0)
            continue;
        // Storage classes 2, 3 and 6 are the well-known external, static and label classes; others
        // are skipped.
        if (storageClass != 2 && storageClass != 3 && storageClass != 6)
            continue;
        std::string name;
        // A zero first word marks a long name: bytes 4 to 7 give its offset in the string table,
        // and offsets below 4 would point into the length field.
        if (ReadLittle32(in.data + at) == 0) {
            uint32_t offset = in.U32(at + 4);
            if (offset < 4 || !in.String(strings + offset, strings + stringsSize, name))
                continue;
        } else {
            const char* p = reinterpret_cast<const char*>(in.data + at);
            // A short name fills up to 8 bytes with no NUL required, hence strnlen.
            name.assign(p, strnlen(p, 8));
        }
        if (name.empty())
            continue;
        const PeSection& section = sections[sectionNumber - 1];
        bool code = (section.characteristics & (kScnCode | kScnExecute)) != 0;
        ProgramSymbol symbol;
        // The symbol's value is its offset in the section, so an address is image base plus
        // section RVA plus value.
        symbol.address = imageBase + section.rva + value;
        symbol.name = std::move(name);
        // A function by its type (DT_FCN), or a public symbol in code (assembly gives no type).
        symbol.function = code && (((type >> 4) & 3) == 2 || storageClass == 2);
        out.symbols.push_back(std::move(symbol));
    }
}

void ReadExports(const Input& in, const std::vector<PeSection>& sections, uint32_t rva, uint32_t size,
                 uint64_t imageBase, const std::string& fileName, Program& out)
{
    // The export directory is 40 bytes; the function count, name count and the three table RVAs
    // are read at offsets 20 to 36.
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
    // Each of the three tables must lie whole in one section's raw data; if any does not, no
    // export is used.
    if (!RvaToOffset(sections, in, functions, uint64_t(functionCount) * 4, functionsAt) ||
        !RvaToOffset(sections, in, names, uint64_t(nameCount) * 4, namesAt) ||
        !RvaToOffset(sections, in, ordinals, uint64_t(nameCount) * 2, ordinalsAt)) {
        out.notes.push_back(fileName + ": the export tables lie outside the file; exports are not used");
        return;
    }
    for (uint32_t i = 0; i < nameCount; ++i) {
        // The i-th name pairs with the i-th ordinal, which indexes the function table directly;
        // ordinals past its end are skipped.
        uint16_t ordinal = in.U16(ordinalsAt + 2 * uint64_t(i));
        if (ordinal >= functionCount)
            continue;
        uint32_t target = in.U32(functionsAt + 4 * uint64_t(ordinal));
        // A directory at 0x5000 of size 0x300 makes target 0x5120 a forwarder, so it names no code
        // in this file.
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

void ReadImports(const Input& in, const std::vector<PeSection>& sections, uint32_t rva, uint64_t imageBase,
                 unsigned pointerSize, const std::string& fileName, Program& out)
{
    if (rva == 0)
        return;
    // The top bit of a lookup entry means import by ordinal; such entries have no name and are
    // skipped.
    const uint64_t ordinalBit = pointerSize == 8 ? 0x8000000000000000ull : 0x80000000ull;
    // The import directory is a run of 20-byte descriptors, ended by one whose lookup and address
    // table RVAs are both zero.
    for (uint64_t d = rva;; d += 20) {
        uint64_t at = 0;
        if (!RvaToOffset(sections, in, d, 20, at)) {
            out.notes.push_back(fileName + ": the import directory runs outside the file; later imports are not used");
            return;
        }
        // The lookup table RVA is at offset 0 and the import address table RVA at offset 16; with
        // no lookup table the names are read from the address table itself.
        uint32_t lookup = in.U32(at), iat = in.U32(at + 16);
        if (lookup == 0 && iat == 0)
            return;
        if (lookup == 0)
            lookup = iat;
        for (uint64_t i = 0;; ++i) {
            uint64_t entryAt = 0;
            // A lookup table that leaves the file ends this descriptor's list without a note and
            // goes on to the next descriptor.
            if (!RvaToOffset(sections, in, lookup + i * pointerSize, pointerSize, entryAt))
                break;
            uint64_t entry = pointerSize == 8 ? in.U64(entryAt) : in.U32(entryAt);
            if (entry == 0)
                break;
            if (entry & ordinalBit)
                continue;
            std::string name;
            // The entry's low bits give the RVA of a hint and name entry; adding 2 steps over the
            // hint to the name.
            if (!RvaString(sections, in, (entry & 0x7FFFFFFF) + 2, name) || name.empty())
                continue;
            ProgramSymbol symbol;
            // The symbol names the address table slot for the import: with the table at 0x3000 and
            // 8-byte pointers, entry 2 is at image base plus 0x3010.
            symbol.address = imageBase + iat + i * pointerSize;
            symbol.name = "__imp_" + name;
            symbol.imported = true;
            out.symbols.push_back(std::move(symbol));
        }
    }
}

bool ReadPe(const Input& in, const std::string& fileName, Program& out, std::string& error)
{
    auto fail = [&](uint64_t offset, const std::string& what) {
        error = fileName + ": offset " + std::to_string(offset) + ": " + what;
        return false;
    };
    if (!in.Has(0, 0x40))
        return fail(0, "a DOS header cut short");
    // The PE header's file offset is stored at 0x3C of the DOS header.
    uint32_t pe = in.U32(0x3C);
    // 24 bytes cover the 4-byte signature and the 20-byte file header read just below.
    if (!in.Has(pe, 24) || std::memcmp(in.data + pe, "PE\0\0", 4) != 0)
        return fail(0x3C, "an MZ file without a PE header (not a Windows program)");
    uint16_t machine = in.U16(pe + 4);
    uint16_t sectionCount = in.U16(pe + 6);
    uint32_t symbolTable = in.U32(pe + 12), symbolCount = in.U32(pe + 16);
    uint16_t optionalSize = in.U16(pe + 20);
    switch (machine) {
    case 0x014C: out.machine = Machine::I386; break;
    case 0x8664: out.machine = Machine::Amd64; break;
    case 0x01C0: case 0x01C2: case 0x01C4: out.machine = Machine::Arm; break;
    case 0xAA64: out.machine = Machine::Arm64; break;
    default: return fail(pe + 4, "machine " + Hex(machine) + " is not one sigscan reads (i386, AMD64, ARM, ARM64)");
    }
    // The optional header follows the signature and file header; at least its 2-byte magic must be
    // present and it must fit the file.
    size_t optional = pe + 24;
    if (optionalSize < 2 || !in.Has(optional, optionalSize))
        return fail(optional, "the optional header runs past the end of the file");
    uint16_t magic = in.U16(optional);
    uint64_t imageBase = 0;
    size_t directories = 0;
    uint32_t directoryCount = 0;
    // PE32 keeps a 4-byte image base at 28 and the directory count at 92; PE32+ an 8-byte base at
    // 24 and the count at 108, with directories after each.
    if (magic == 0x10B && optionalSize >= 96) {
        out.format = "PE32";
        out.pointerSize = 4;
        imageBase = in.U32(optional + 28);
        directoryCount = in.U32(optional + 92);
        directories = optional + 96;
    } else if (magic == 0x20B && optionalSize >= 112) {
        out.format = "PE32+";
        out.pointerSize = 8;
        imageBase = in.U64(optional + 24);
        directoryCount = in.U32(optional + 108);
        directories = optional + 112;
    } else {
        return fail(optional, "optional header magic " + Hex(magic) + " with " + std::to_string(optionalSize) +
                                  " bytes is neither PE32 nor PE32+");
    }
    // The directory count is clamped to the 8-byte entries the optional header holds: a 224-byte
    // PE32 header gives (224 - 96) / 8 = 16.
    directoryCount = std::min<uint64_t>(directoryCount, (optional + optionalSize - directories) / 8);
    // SizeOfImage sits at 56 in both layouts, giving one image range from the image base.
    out.image.push_back({imageBase, imageBase + in.U32(optional + 56)});   // SizeOfImage
    // A directory past the count reads as RVA 0 and size 0, which the export and import readers
    // treat as absent.
    auto directory = [&](uint32_t index, uint32_t& rva, uint32_t& size) {
        rva = size = 0;
        if (index < directoryCount) {
            rva = in.U32(directories + 8 * index);
            size = in.U32(directories + 8 * index + 4);
        }
    };

    // The section table follows the optional header, 40 bytes per section.
    size_t table = optional + optionalSize;
    if (!in.Has(table, uint64_t(sectionCount) * 40))
        return fail(table, "the section table (" + std::to_string(sectionCount) +
                               " sections) runs past the end of the file");
    std::vector<PeSection> sections(sectionCount);
    for (uint16_t i = 0; i < sectionCount; ++i) {
        size_t at = table + 40 * size_t(i);
        PeSection& s = sections[i];
        const char* name = reinterpret_cast<const char*>(in.data + at);
        s.name = Printable(std::string(name, strnlen(name, 8)));
        s.virtualSize = in.U32(at + 8);
        s.rva = in.U32(at + 12);
        s.rawSize = in.U32(at + 16);
        s.rawOffset = in.U32(at + 20);
        s.characteristics = in.U32(at + 36);
        // Zeroing rawSize keeps RvaToOffset and RvaString from reading this section's data past
        // the file's end.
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
        section.address = imageBase + s.rva;
        section.offset = s.rawOffset;
        // Only bytes both in the file and in memory are scanned: the smaller of the virtual and
        // raw sizes, or the raw size when virtual is zero.
        section.size = s.virtualSize != 0 ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
        out.sections.push_back(section);
    }

    // Symbols, exports and imports are all appended to one list, which ReadProgram sorts by
    // address afterwards.
    ReadCoffSymbols(in, symbolTable, symbolCount, sections, imageBase, fileName, out);
    uint32_t rva = 0, size = 0;
    directory(0, rva, size);
    ReadExports(in, sections, rva, size, imageBase, fileName, out);
    directory(1, rva, size);
    ReadImports(in, sections, rva, imageBase, out.pointerSize, fileName, out);
    return true;
}

// ---- ELF -------------------------------------------------------------------------------------

struct ImageSection : ElfSectionHeader {
    // readable is false for sections that take no file space, so readers never use their offset.
    bool readable = false;   // its bytes lie inside the file
};

void ReadElfSymbols(const Input& in, bool is64, Machine machine, const std::vector<ImageSection>& sections,
                    const ImageSection& table, const std::string& fileName, Program& out)
{
    // Entries are 16 bytes in ELF32 and 24 in ELF64; the field order differs, which is why each
    // field's offset depends on is64 below.
    const size_t entrySize = is64 ? 24 : 16;
    // The symbol table's link field is the section index of its string table; both must lie in the
    // file.
    if (!table.readable || table.link >= sections.size() || !sections[table.link].readable) {
        out.notes.push_back(fileName + ": a symbol table or its strings lie outside the file; its names are not used");
        return;
    }
    const ImageSection& strings = sections[table.link];
    uint64_t count = table.size / entrySize;
    // Entry 0 is the null symbol, so reading starts at 1.
    for (uint64_t i = 1; i < count; ++i) {
        size_t at = static_cast<size_t>(table.offset + i * entrySize);
        uint32_t nameOffset = in.U32(at);
        uint8_t info = is64 ? in.U8(at + 4) : in.U8(at + 12);
        uint16_t shndx = is64 ? in.U16(at + 6) : in.U16(at + 14);
        uint64_t value = is64 ? in.U64(at + 8) : in.U32(at + 4);
        uint64_t size = is64 ? in.U64(at + 16) : in.U32(at + 8);
        uint8_t type = info & 0xF;
        // Undefined symbols name nothing here; sections and files are not names of code or data.
        if (shndx == 0 || type == 3 || type == 4 || type == 6 || nameOffset == 0)
            continue;
        std::string name;
        // The name's offset is relative to the string section and must end before that section's
        // end.
        if (!in.String(strings.offset + nameOffset, strings.offset + strings.size, name) || name.empty())
            continue;
        ProgramSymbol symbol;
        symbol.function = type == 2 || type == 10;   // STT_FUNC, STT_GNU_IFUNC
        // A Thumb function's address has its low bit set.
        symbol.address = (machine == Machine::Arm && symbol.function) ? value & ~uint64_t(1) : value;
        symbol.size = size;
        symbol.name = std::move(name);
        out.symbols.push_back(std::move(symbol));
    }
}

bool ReadElf(const Input& raw, const std::string& fileName, Program& out, std::string& error)
{
    auto fail = [&](uint64_t offset, const std::string& what) {
        error = fileName + ": offset " + std::to_string(offset) + ": " + what;
        return false;
    };
    if (!raw.Has(0, 16))
        return fail(0, "an ELF identification cut short");
    // Bytes 4 and 5 give the class (1 for 32-bit, 2 for 64-bit) and the byte order (1 little, 2
    // big).
    uint8_t elfClass = raw.U8(4), elfData = raw.U8(5);
    if ((elfClass != 1 && elfClass != 2) || (elfData != 1 && elfData != 2))
        return fail(4, "ELF class " + std::to_string(elfClass) + " / data " + std::to_string(elfData) +
                           " is not 32 or 64 bits in either byte order");
    const bool is64 = elfClass == 2;
    // A new Input with the file's byte order; the one passed in is little-endian and served only
    // for the magic and identification bytes.
    Input in{raw.data, raw.size, elfData == 2};
    out.bigEndian = in.big;
    out.format = is64 ? "ELF64" : "ELF32";
    out.pointerSize = is64 ? 8 : 4;
    const size_t headerSize = is64 ? 64 : 52;
    if (!in.Has(0, headerSize))
        return fail(0, "an ELF header cut short");
    uint16_t type = in.U16(16), machine = in.U16(18);
    // Only executables (2) and shared objects (3) are read; relocatable objects are turned away.
    if (type != 2 && type != 3)
        return fail(16, type == 1 ? "an ELF relocatable object, not a program (pcf reads objects)"
                                  : "ELF type " + std::to_string(type) + " is not an executable or shared object");
    switch (machine) {
    case 3: out.machine = Machine::I386; break;
    case 62: out.machine = Machine::Amd64; break;
    case 40: out.machine = Machine::Arm; break;
    case 183: out.machine = Machine::Arm64; break;
    case 8: case 10: out.machine = Machine::Mips; break;
    case 20: out.machine = Machine::PowerPc; break;
    case 21: out.machine = Machine::PowerPc64; break;
    default:
        return fail(18, "ELF machine " + std::to_string(machine) +
                            " is not one sigscan reads (386, x86-64, ARM, AArch64, MIPS, PowerPC)");
    }
    uint64_t phoff = is64 ? in.U64(32) : in.U32(28);
    uint64_t shoff = is64 ? in.U64(40) : in.U32(32);
    uint16_t phentsize = in.U16(is64 ? 54 : 42), phnum = in.U16(is64 ? 56 : 44);
    uint16_t shentsize = in.U16(is64 ? 58 : 46);
    uint64_t shnum = in.U16(is64 ? 60 : 48);
    const size_t shSize = is64 ? 64 : 40, phSize = is64 ? 56 : 32;

    std::vector<ImageSection> sections;
    if (shoff != 0) {
        // Each entry must be at least the standard header size, and the first header must fit,
        // since it may carry the real section count.
        if (shentsize < shSize || !in.Has(shoff, shSize))
            return fail(is64 ? 58 : 46, "section headers of " + std::to_string(shentsize) + " bytes at offset " +
                                            std::to_string(shoff) + " do not fit the file");
        if (shnum == 0)   // more than 0xFF00 sections: the count sits in the first header
            shnum = is64 ? in.U64(shoff + 32) : in.U32(shoff + 20);
        // Dividing instead of multiplying keeps the check from overflowing; shoff is within the
        // file by the check above.
        if (shnum > (in.size - shoff) / shentsize)
            return fail(shoff, "the section table (" + std::to_string(shnum) + " sections) runs past the end of the file");
        sections.resize(static_cast<size_t>(shnum));
        for (size_t i = 0; i < sections.size(); ++i) {
            size_t at = static_cast<size_t>(shoff + i * shentsize);
            ImageSection& s = sections[i];
            static_cast<ElfSectionHeader&>(s) = ReadElfSectionHeader(in.data + at, is64, in.big);
            // Sections of the no-bits type have no file bytes and are never readable.
            s.readable = s.type != kElfSectionNobits && in.Has(s.offset, s.size);
        }
    }

    // The image: the load segments, or failing them the sections that occupy memory.
    if (phoff != 0 && phentsize >= phSize && in.Has(phoff, uint64_t(phnum) * phentsize)) {
        for (uint16_t i = 0; i < phnum; ++i) {
            size_t at = static_cast<size_t>(phoff + uint64_t(i) * phentsize);
            uint64_t vaddr = is64 ? in.U64(at + 16) : in.U32(at + 8);
            uint64_t memsz = is64 ? in.U64(at + 40) : in.U32(at + 20);
            // Type 1 is a load segment; its memory size counts, as it covers zero-filled memory
            // past the file bytes too.
            if (in.U32(at) == 1 && memsz > 0)
                out.image.push_back({vaddr, vaddr + memsz});
        }
    } else {
        for (const ImageSection& s : sections)
            if ((s.flags & 0x2) && s.size > 0)   // SHF_ALLOC
                out.image.push_back({s.address, s.address + s.size});
    }

    if (!sections.empty()) {
        // An index of 0xFFFF means the real index of the section name table is in the first
        // header's link field.
        uint32_t shstrndx = in.U16(is64 ? 62 : 50);
        if (shstrndx == 0xFFFF)
            shstrndx = sections[0].link;
        // Without a readable name table each section is named by its index, as "#5".
        const ImageSection* names = shstrndx < sections.size() && sections[shstrndx].readable ? &sections[shstrndx] : nullptr;
        for (size_t i = 0; i < sections.size(); ++i) {
            const ImageSection& s = sections[i];
            // Only executable sections with file bytes and a nonzero size are scanned.
            if (!(s.flags & kElfSectionExecutable) || s.type == kElfSectionNobits || s.size == 0)
                continue;
            std::string name;
            if (names == nullptr || !in.String(names->offset + s.name, names->offset + names->size, name))
                name = "#" + std::to_string(i);
            name = Printable(name);
            if (!s.readable) {
                out.notes.push_back(fileName + ": section " + name + ": its data (offset " + std::to_string(s.offset) +
                                    ", " + std::to_string(s.size) + " bytes) runs past the end of the file; it is not scanned");
                continue;
            }
            ProgramSection section;
            section.name = name;
            section.address = s.address;
            section.offset = static_cast<size_t>(s.offset);
            section.size = static_cast<size_t>(s.size);
            out.sections.push_back(section);
        }
        // Both the static and the dynamic symbol tables are read, so a symbol in both is added
        // twice.
        for (const ImageSection& s : sections)
            if (s.type == kElfSectionSymbolTable || s.type == kElfSectionDynamicSymbols)
                ReadElfSymbols(in, is64, out.machine, sections, s, fileName, out);
    } else {
        // No section headers (they were cut away): the executable load segments.
        if (phoff == 0 || phnum == 0)
            return fail(0, "an ELF program with neither section headers nor program headers");
        // The Has check with length 0 keeps in.size - phoff from wrapping when phoff lies past the
        // file.
        if (phentsize < phSize || phnum > (in.Has(phoff, 0) ? (in.size - phoff) / phentsize : 0))
            return fail(phoff, "the program headers (" + std::to_string(phnum) + ") run past the end of the file");
        for (uint16_t i = 0; i < phnum; ++i) {
            size_t at = static_cast<size_t>(phoff + uint64_t(i) * phentsize);
            uint32_t ptype = in.U32(at);
            // Segment flags sit at 4 in ELF64 and 24 in ELF32; bit 1 marks an executable segment.
            uint32_t pflags = is64 ? in.U32(at + 4) : in.U32(at + 24);
            uint64_t offset = is64 ? in.U64(at + 8) : in.U32(at + 4);
            uint64_t vaddr = is64 ? in.U64(at + 16) : in.U32(at + 8);
            uint64_t filesz = is64 ? in.U64(at + 32) : in.U32(at + 16);
            // Only executable load segments with file bytes become sections, named by their index.
            if (ptype != 1 || !(pflags & 1) || filesz == 0)
                continue;
            if (!in.Has(offset, filesz)) {
                out.notes.push_back(fileName + ": load segment " + std::to_string(i) +
                                    " runs past the end of the file; it is not scanned");
                continue;
            }
            ProgramSection section;
            section.name = "segment " + std::to_string(i);
            section.address = vaddr;
            section.offset = static_cast<size_t>(offset);
            section.size = static_cast<size_t>(filesz);
            out.sections.push_back(section);
        }
    }
    return true;
}

}  // namespace

// The alignment code starts on: any byte for x86, 2 for ARM with its Thumb code, 4 for the other
// machines.
unsigned CodeAlignment(Machine machine)
{
    switch (machine) {
    case Machine::I386:
    case Machine::Amd64:
        return 1;
    case Machine::Arm:
        return 2;
    default:
        return 4;
    }
}

// The same names are accepted back by MachineFromName.
const char* MachineName(Machine machine)
{
    switch (machine) {
    case Machine::I386: return "i386";
    case Machine::Amd64: return "amd64";
    case Machine::Arm: return "arm";
    case Machine::Arm64: return "arm64";
    case Machine::Mips: return "mips";
    case Machine::PowerPc: return "ppc";
    case Machine::PowerPc64: return "ppc64";
    }
    // Reached only for a value outside the listed machines.
    return "?";
}

// An exact, case-sensitive match against MachineName's names; machine is left unchanged on
// failure.
bool MachineFromName(const std::string& name, Machine& machine)
{
    for (Machine m : {Machine::I386, Machine::Amd64, Machine::Arm, Machine::Arm64, Machine::Mips, Machine::PowerPc,
                      Machine::PowerPc64}) {
        if (name == MachineName(m)) {
            machine = m;
            return true;
        }
    }
    return false;
}

bool ReadProgram(const uint8_t* data, size_t size, const std::string& fileName, Program& out, std::string& error)
{
    // Reset before reading and again on failure, so a caller never sees a half-read program.
    out = Program();
    Input in{data, size, false};
    bool ok = false;
    // The ELF magic is checked first, then the MZ of a DOS header in front of a PE file.
    if (in.Has(0, 4) && std::memcmp(data, "\x7F" "ELF", 4) == 0)
        ok = ReadElf(in, fileName, out, error);
    else if (in.Has(0, 2) && data[0] == 'M' && data[1] == 'Z')
        ok = ReadPe(in, fileName, out, error);
    else
        error = fileName + ": not a program sigscan reads (PE or ELF; a raw blob needs -b<base>)";
    if (!ok) {
        out = Program();
        return false;
    }
    SortProgram(out);
    return true;
}

bool InImage(const Program& program, uint64_t address)
{
    // An empty image list, as for a raw program or an ELF with neither load segments nor allocated
    // sections, counts every address as inside.
    if (program.image.empty())
        return true;
    for (const auto& range : program.image)
        if (address >= range.first && address < range.second)
            return true;
    return false;
}

// A bare blob becomes one section named "raw" at base, from file offset 0 over the whole size; an
// empty blob gives no section, and there are no symbols or image ranges.
void RawProgram(size_t size, uint64_t base, Machine machine, bool bigEndian, Program& out)
{
    out = Program();
    out.format = "raw";
    out.machine = machine;
    out.bigEndian = bigEndian;
    // Pointers are 8 bytes for the three 64-bit machines and 4 for the rest.
    out.pointerSize = (machine == Machine::Amd64 || machine == Machine::Arm64 || machine == Machine::PowerPc64) ? 8 : 4;
    if (size > 0) {
        ProgramSection section;
        section.name = "raw";
        section.address = base;
        section.offset = 0;
        section.size = size;
        out.sections.push_back(section);
    }
}

}  // namespace flair
