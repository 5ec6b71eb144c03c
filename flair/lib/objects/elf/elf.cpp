/*
 * Parses an ELF relocatable object held in memory into an ElfObject in five steps run in order by
 * ParseElf: the file header, the section header table, section names and data, the symbol table,
 * and the relocation tables of code sections. A Layout carries the byte-order Reader and every
 * section header, decoded once, from step to step, while out collects the results. Each step
 * indexes only what an earlier step bounded. Damage to the object-wide tables returns false with a
 * message offset by baseOffset. Damage confined to a code section is written into that section's
 * problem, and parsing goes on. An unsupported machine or ABI stops after the header with kind
 * set, and ParseElf still returns true.
 */
#include "objects/elf/elf.h"

#include "io/readbytes.h"
#include "objects/elf/elfrules.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace flair {

namespace {

// Only this e_type is accepted; ReadHeader rejects every other type with an error.
const uint16_t kTypeRelocatable = 1;   // ET_REL


// Section indices from this value up to, but not including, kIndexExtended are not real sections;
// ReadSymbol maps them to 0.
const uint32_t kIndexReserved = 0xFF00;   // SHN_LORESERVE
// As a symbol's st_shndx it means the real index is in the SHT_SYMTAB_SHNDX table. As e_shstrndx
// it means the real index is in the first section header.
const uint32_t kIndexExtended = 0xFFFF;   // SHN_XINDEX

// With this bit set in e_flags, a 32-bit MIPS object uses n32 and is refused by UnsupportedAbi.
const uint32_t kMipsAbi2 = 0x20;          // EF_MIPS_ABI2: n32

// Fixed-size fields in the object's byte order.
struct Reader {
    // Set once by ReadHeader from e_ident[EI_DATA]. Every later multi-byte read goes through this
    // flag.
    bool big = false;
    uint16_t Half(const uint8_t* p) const { return Read16(p, big); }
    uint32_t Word(const uint8_t* p) const { return Read32(p, big); }
    uint64_t Xword(const uint8_t* p) const { return Read64(p, big); }
    // An address-sized field: 4 bytes in ELF32, 8 in ELF64.
    uint64_t Address(const uint8_t* p, bool is64) const { return is64 ? Xword(p) : Word(p); }
};

// Always returns false, so a check can report and fail in one `return Fail(...)`. DropSection and
// ReadSections call it only to format a section's problem.
bool Fail(std::string& error, uint64_t offset, const std::string& what)
{
    error = "byte offset " + Hex(offset) + ": " + what;
    return false;
}

void Reset(ElfObject& object)
{
    object.machine = 0;
    object.is64 = false;
    object.bigEndian = false;
    object.flags = 0;
    object.sections.clear();
    object.symbols.clear();
    object.relocations.clear();
}

// Section header fields, read once.
struct SectionHeader : ElfSectionHeader {
    // The header's own offset within data, not counting baseOffset. Messages about the header add
    // baseOffset to it.
    uint64_t at = 0;   // where the header is, in the object
};

// State handed from step to step. sectionCount and namesIndex may be replaced by
// ReadSectionHeaders when extended numbering applies.
struct Layout {
    Reader reader;
    uint64_t sectionHeadersAt = 0;
    uint64_t sectionHeaderSize = 0;
    uint64_t sectionCount = 0;
    uint64_t namesIndex = 0;   // e_shstrndx
    std::vector<SectionHeader> headers;
};

// Returns null for a machine with no entry here. Unsupported and ElfMachineName each handle the
// null case.
const char* MachineText(uint16_t machine)
{
    switch (machine) {
    case kElfMachine386: return "i386";
    case kElfMachineX86_64: return "x86-64";
    case kElfMachineArm: return "ARM";
    case kElfMachineAarch64: return "AArch64";
    case kElfMachineMips: return "MIPS";
    case kElfMachinePpc: return "PowerPC";
    case 2: return "SPARC";
    case 18: return "SPARC32+";
    case 43: return "SPARC V9";
    case 21: return "PowerPC 64";
    case 22: return "S/390";
    case 42: return "SuperH";
    case 50: return "IA-64";
    case 243: return "RISC-V";
    case 258: return "LoongArch";
    default: return nullptr;
    }
}

// why is either empty or ", <ABI>". For a named machine it goes inside the parentheses after the
// name. Without a name, substr(2) drops the leading ", ".
std::string Unsupported(uint16_t machine, const std::string& why)
{
    std::string text = "unsupported ELF machine " + std::to_string(machine);
    if (const char* known = MachineText(machine))
        text += std::string(" (") + known + why + ")";
    else if (!why.empty())
        text += " (" + why.substr(2) + ")";
    return text + "; only i386, x86-64, ARM, AArch64, MIPS32 o32 and 32-bit PowerPC objects are read";
}

// Why the header's machine, class and flags are not read: "" when they are, "?" for a machine
// not read at all, otherwise ", <the ABI>" to follow the machine's name.
std::string UnsupportedAbi(const ElfObject& out)
{
    // Only six combinations are read: 32-bit i386, ARM and PowerPC; 64-bit x86-64 and AArch64; and
    // 32-bit MIPS without the n32 flag.
    switch (out.machine) {
    case kElfMachine386:
    case kElfMachineArm:
    case kElfMachinePpc:
        return out.is64 ? ", ELF64" : "";
    case kElfMachineX86_64:
        return out.is64 ? "" : ", ELF32: the x32 ABI";
    case kElfMachineAarch64:
        return out.is64 ? "" : ", ELF32: the ILP32 ABI";
    case kElfMachineMips:
        if (out.is64)
            return ", ELF64";
        return (out.flags & kMipsAbi2) != 0 ? ", the n32 ABI" : "";
    default:
        return "?";
    }
}

// Step 1: the file header. Sets kind and returns true where the object stops here.
bool ReadHeader(const uint8_t* data, size_t size, uint64_t baseOffset, ElfObject& out, Layout& layout, ElfKind& kind,
                std::string& error)
{
    // Sixteen bytes cover e_ident, which is enough to learn the class and encoding. The full
    // header size is checked only once the class is known.
    if (size < 16)
        return Fail(error, baseOffset, "too short for an ELF header (" + std::to_string(size) + " bytes)");
    const uint8_t elfClass = data[4];
    const uint8_t encoding = data[5];
    if (elfClass != 1 && elfClass != 2)
        return Fail(error, baseOffset + 4, "unknown ELF class " + std::to_string(elfClass));
    if (encoding != 1 && encoding != 2)
        return Fail(error, baseOffset + 5, "unknown ELF data encoding " + std::to_string(encoding));
    out.is64 = elfClass == 2;
    out.bigEndian = encoding == 2;
    layout.reader.big = out.bigEndian;
    const Reader& r = layout.reader;
    // ELF32 headers are 52 bytes and ELF64 headers are 64 bytes. Every fixed offset read below
    // lies inside that size.
    const size_t headerSize = out.is64 ? 64 : 52;
    if (size < headerSize)
        return Fail(error, baseOffset, "too short for an ELF header (" + std::to_string(size) + " bytes, it needs " +
                    std::to_string(headerSize) + ")");
    const uint16_t type = r.Half(data + 16);
    out.machine = r.Half(data + 18);
    // The type is checked before the machine, so an executable of an unsupported machine reports
    // its type, not its machine.
    if (type != kTypeRelocatable)
        return Fail(error, baseOffset + 16, "ELF file of type " + std::to_string(type) +
                    ", not a relocatable object (an executable or shared library holds no patterns)");
    // e_flags is read before UnsupportedAbi, because for MIPS the ABI decision depends on it.
    out.flags = r.Word(data + (out.is64 ? 48 : 36));
    const std::string why = UnsupportedAbi(out);
    if (!why.empty()) {
        // Returning true here with kind changed tells ParseElf to stop without error. The Layout
        // fields below stay 0, and error carries the message to show.
        kind = ElfKind::UnsupportedMachine;
        error = "byte offset " + Hex(baseOffset + 18) + ": " + Unsupported(out.machine, why == "?" ? "" : why);
        return true;
    }
    // e_shoff, e_shentsize, e_shnum and e_shstrndx, at their ELF64 and ELF32 offsets.
    layout.sectionHeadersAt = r.Address(data + (out.is64 ? 40 : 32), out.is64);
    layout.sectionHeaderSize = r.Half(data + (out.is64 ? 58 : 46));
    layout.sectionCount = r.Half(data + (out.is64 ? 60 : 48));
    layout.namesIndex = r.Half(data + (out.is64 ? 62 : 50));
    return true;
}

// Step 2: the section header table, every header read once.
bool ReadSectionHeaders(const uint8_t* data, size_t size, uint64_t baseOffset, bool is64, Layout& layout, std::string& error)
{
    const Reader& r = layout.reader;
    const uint64_t shoffAt = is64 ? 40 : 32;
    // An object without a section header table gets no headers. Every later step then sees zero
    // sections.
    if (layout.sectionHeadersAt == 0)
        return true;   // no sections: nothing to read
    const uint64_t minimumSize = is64 ? 64 : 40;
    // A header smaller than one decoded by ReadElfSectionHeader would make it read past the entry.
    // Larger entries are allowed, and the loop strides by the stated size.
    if (layout.sectionHeaderSize < minimumSize)
        return Fail(error, baseOffset + (is64 ? 58 : 46), "section header size " + std::to_string(layout.sectionHeaderSize) +
                    " is below the " + std::to_string(minimumSize) + " bytes of a header");
    // Written as a subtraction so that offset + size cannot wrap. This also guarantees the first
    // header, which extended numbering reads, is inside data.
    if (layout.sectionHeadersAt > size || size - layout.sectionHeadersAt < layout.sectionHeaderSize)
        return Fail(error, baseOffset + shoffAt, "section header table at " + Hex(layout.sectionHeadersAt) +
                    " runs past the end of the object (" + std::to_string(size) + " bytes)");
    const uint8_t* first = data + layout.sectionHeadersAt;
    // Extended numbering: the real count and name table index are in the first header.
    if (layout.sectionCount == 0)
        layout.sectionCount = r.Address(first + (is64 ? 32 : 20), is64);
    if (layout.namesIndex == kIndexExtended)
        layout.namesIndex = r.Word(first + (is64 ? 40 : 24));
    // Division avoids an overflowing product. For example, size 1000, table at 800 and 40-byte
    // headers allow (1000 - 800) / 40 = 5 headers, so a count of 6 fails.
    if (layout.sectionCount > (size - layout.sectionHeadersAt) / layout.sectionHeaderSize)
        return Fail(error, baseOffset + shoffAt, std::to_string(layout.sectionCount) + " section headers at " +
                    Hex(layout.sectionHeadersAt) + " run past the end of the object (" + std::to_string(size) + " bytes)");
    layout.headers.resize(layout.sectionCount);
    for (uint64_t s = 0; s < layout.sectionCount; ++s) {
        const uint64_t at = layout.sectionHeadersAt + s * layout.sectionHeaderSize;
        SectionHeader& header = layout.headers[s];
        // Only the ElfSectionHeader base is assigned; at is filled next.
        static_cast<ElfSectionHeader&>(header) = ReadElfSectionHeader(data + at, is64, r.big);
        header.at = at;
    }
    return true;
}

bool DataInside(const SectionHeader& header, size_t size)
{
    // SHT_NOBITS sections occupy no file bytes, so they always pass. Otherwise the check is
    // written as size <= size - offset to avoid wrapping offset + size.
    return header.type == kElfSectionNobits || (header.offset <= size && header.size <= size - header.offset);
}

std::string SectionLabel(size_t index, std::string_view name)
{
    return "section " + std::to_string(index) + " (" + Printable(name) + ")";
}

// A string table that the object's tables depend on: inside the object and ending with NUL, so
// that every name that starts inside it ends inside it.
bool CheckStringTable(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, uint64_t index,
                      const char* what, std::string& error)
{
    // A NOBITS string table has no bytes in the file to hold names, so it is refused even though
    // DataInside would accept it.
    const SectionHeader& header = layout.headers[index];
    if (header.type == kElfSectionNobits || !DataInside(header, size))
        return Fail(error, baseOffset + header.at, std::string(what) + " (section " + std::to_string(index) + ", " +
                    std::to_string(header.size) + " bytes at " + Hex(header.offset) + ") runs past the end of the object (" +
                    std::to_string(size) + " bytes)");
    // The final NUL lets NameAt build a view by scanning for a terminator without leaving the
    // table. An empty table has no such byte, so it fails too.
    if (header.size == 0 || data[header.offset + header.size - 1] != 0)
        return Fail(error, baseOffset + header.offset + (header.size > 0 ? header.size - 1 : 0),
                    std::string(what) + " (section " + std::to_string(index) + ") does not end with a NUL byte");
    return true;
}

std::string_view NameAt(const uint8_t* data, const SectionHeader& table, uint64_t offset)
{
    // The string_view constructor scans for the NUL. The caller must already know that offset <
    // table.size and that CheckStringTable passed for this table.
    return std::string_view(reinterpret_cast<const char*>(data + table.offset + offset));
}

// Step 3: section names and data. Damaged data costs only its section; the section name table
// is the object's.
bool ReadSections(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, ElfObject& out, std::string& error)
{
    const uint64_t count = layout.headers.size();
    out.sections.resize(count);
    // An e_shstrndx of 0 means no name table, so every section keeps an empty name.
    const bool haveNames = count > 0 && layout.namesIndex != 0;
    if (haveNames) {
        if (layout.namesIndex >= count)
            return Fail(error, baseOffset + (out.is64 ? 62 : 50), "section name table index " + std::to_string(layout.namesIndex) +
                        " is past the " + std::to_string(count) + " sections");
        if (!CheckStringTable(data, size, baseOffset, layout, layout.namesIndex, "section name table", error))
            return false;
    }
    for (uint64_t s = 0; s < count; ++s) {
        const SectionHeader& header = layout.headers[s];
        ElfSection& section = out.sections[s];
        if (haveNames) {
            const SectionHeader& names = layout.headers[layout.namesIndex];
            // A name offset inside the table, together with the table's final NUL, keeps NameAt
            // inside the table. An offset past it is an error for the whole object, because the
            // name table is object-wide.
            if (header.name >= names.size)
                return Fail(error, baseOffset + header.at, "section " + std::to_string(s) + " names offset " + Hex(header.name) +
                            ", past the section name table (" + std::to_string(names.size) + " bytes)");
            section.name = NameAt(data, names, header.name);
        }
        section.type = header.type;
        section.flags = header.flags;
        // Names, types and flags are filled above for every section. Only sections that have file
        // bytes go on to the data checks.
        if (header.type == kElfSectionNobits || header.size == 0)
            continue;
        // Damaged data costs only this section. Its dataSize stays 0, and CodeRelocationTables
        // skips it later because problem is set.
        if (!DataInside(header, size)) {
            Fail(section.problem, baseOffset + header.at, SectionLabel(s, section.name) + ": data (" + std::to_string(header.size) +
                 " bytes at " + Hex(header.offset) + ") runs past the end of the object (" + std::to_string(size) + " bytes)");
            continue;
        }
        // A larger code section could not be addressed by the uint32_t variableStart and
        // variableLength of its relocations.
        if ((header.flags & kElfSectionExecutable) != 0 && header.size > 0xFFFFFFFFu) {
            Fail(section.problem, baseOffset + header.at, SectionLabel(s, section.name) + ": code section of " +
                 std::to_string(header.size) + " bytes, too large for a module");
            continue;
        }
        section.dataOffset = header.offset;
        section.dataSize = header.size;
    }
    return true;
}

// The symbol table's own header and its string table, checked before any symbol is read.
bool CheckSymbolTable(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, uint64_t symbolTableIndex,
                      bool is64, std::string& error)
{
    const uint64_t count = layout.headers.size();
    const SectionHeader& table = layout.headers[symbolTableIndex];
    const uint64_t entrySize = is64 ? 24 : 16;
    // ELF32 symbols are 16 bytes and ELF64 symbols are 24. ReadSymbol decodes exactly those
    // layouts.
    if (table.entrySize != entrySize)
        return Fail(error, baseOffset + table.at, "symbol table (section " + std::to_string(symbolTableIndex) + ") has entries of " +
                    std::to_string(table.entrySize) + " bytes, not " + std::to_string(entrySize));
    if (!DataInside(table, size))
        return Fail(error, baseOffset + table.at, "symbol table (section " + std::to_string(symbolTableIndex) + ", " +
                    std::to_string(table.size) + " bytes at " + Hex(table.offset) + ") runs past the end of the object (" +
                    std::to_string(size) + " bytes)");
    // sh_link must name a real string table. Index 0 is the null section, so it is refused.
    if (table.link == 0 || table.link >= count || layout.headers[table.link].type != kElfSectionStringTable)
        return Fail(error, baseOffset + table.at, "symbol table (section " + std::to_string(symbolTableIndex) +
                    ") names section " + std::to_string(table.link) + " as its string table, which is none");
    return CheckStringTable(data, size, baseOffset, layout, table.link, "symbol string table", error);
}

// The table of extended section indices that belongs to the symbol table, or null.
const SectionHeader* ExtendedIndices(const Layout& layout, uint64_t symbolTableIndex)
{
    // Starts at 1 to skip the null section. The first SHT_SYMTAB_SHNDX table linked to this symbol
    // table is used.
    for (uint64_t s = 1; s < layout.headers.size(); ++s) {
        if (layout.headers[s].type == kElfSectionSymbolIndices && layout.headers[s].link == symbolTableIndex)
            return &layout.headers[s];
    }
    return nullptr;
}

// Symbol i, at `at` in the object: its fields, its name, its section (an extended index looked
// up in indices).
bool ReadSymbol(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, const SectionHeader& strings,
                const SectionHeader* indices, uint64_t i, uint64_t at, bool is64, ElfSymbol& symbol, std::string& error)
{
    const Reader& r = layout.reader;
    const uint8_t* p = data + at;
    // st_name comes first in both classes. The remaining fields differ: ELF32 has value, size,
    // info, other, shndx; ELF64 has info, other, shndx, value, size.
    const uint32_t nameOffset = r.Word(p);
    uint8_t info;
    uint32_t sectionIndex;
    if (is64) {
        info = p[4];
        sectionIndex = r.Half(p + 6);
        symbol.value = r.Xword(p + 8);
    } else {
        symbol.value = r.Word(p + 4);
        info = p[12];
        sectionIndex = r.Half(p + 14);
    }
    // st_info keeps the type in its low four bits and the binding in its high four. For example,
    // 0x12 gives binding 1 and type 2.
    symbol.type = info & 0x0F;
    symbol.binding = info >> 4;
    if (nameOffset >= strings.size)
        return Fail(error, baseOffset + at, "symbol " + std::to_string(i) + " names string table offset " + Hex(nameOffset) +
                    ", past its end (" + std::to_string(strings.size) + " bytes)");
    symbol.name = NameAt(data, strings, nameOffset);
    if (sectionIndex == kIndexExtended) {
        // The extended table has one 4-byte word per symbol, indexed by the symbol's number. Its
        // bounds are checked here, once per symbol that needs it.
        if (indices == nullptr || !DataInside(*indices, size) || indices->size / 4 <= i)
            return Fail(error, baseOffset + at, "symbol " + std::to_string(i) + " (" + Printable(symbol.name) +
                        ") has an extended section index, but no table of them holds it");
        sectionIndex = r.Word(data + indices->offset + i * 4);
    } else if (sectionIndex >= kIndexReserved) {
        // This covers every reserved index other than kIndexExtended.
        sectionIndex = 0;   // absolute, common: in no section
    }
    // Both decoded and extended indices must name a section that exists. After this check, callers
    // may use symbol.section as an index into out.sections.
    if (sectionIndex >= layout.headers.size())
        return Fail(error, baseOffset + at, "symbol " + std::to_string(i) + " (" + Printable(symbol.name) + ") is in section " +
                    std::to_string(sectionIndex) + ", but the object has " + std::to_string(layout.headers.size()));
    symbol.section = sectionIndex;
    return true;
}

// Step 4: the symbol table (the first one; an object has at most one) and its string table.
bool ReadSymbols(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, ElfObject& out,
                 uint64_t& symbolTableIndex, std::string& error)
{
    const uint64_t count = layout.headers.size();
    symbolTableIndex = 0;
    // Starts at 1 and stops at the first SHT_SYMTAB found. A later symbol table, if any, is
    // ignored.
    for (uint64_t s = 1; s < count && symbolTableIndex == 0; ++s) {
        if (layout.headers[s].type == kElfSectionSymbolTable)
            symbolTableIndex = s;
    }
    // An object without a symbol table is accepted and keeps symbolTableIndex at 0. TableProblem
    // then refuses every relocation table.
    if (symbolTableIndex == 0)
        return true;
    if (!CheckSymbolTable(data, size, baseOffset, layout, symbolTableIndex, out.is64, error))
        return false;
    const SectionHeader& table = layout.headers[symbolTableIndex];
    const SectionHeader& strings = layout.headers[table.link];
    const SectionHeader* indices = ExtendedIndices(layout, symbolTableIndex);
    const uint64_t entrySize = out.is64 ? 24 : 16;
    // Trailing bytes that are fewer than one entry are ignored. For example, 100 bytes of 16-byte
    // entries gives 6 symbols, with 4 bytes unread.
    const uint64_t symbolCount = table.size / entrySize;
    out.symbols.resize(symbolCount);
    for (uint64_t i = 0; i < symbolCount; ++i) {
        if (!ReadSymbol(data, size, baseOffset, layout, strings, indices, i, table.offset + i * entrySize, out.is64, out.symbols[i], error))
            return false;
    }
    return true;
}

// The relocation tables that patch code sections, as (patched section, table), in section order
// so that a section patched by two tables gets its relocations in one run.
std::vector<std::pair<uint32_t, uint32_t>> CodeRelocationTables(const Layout& layout, const ElfObject& out)
{
    const uint64_t count = layout.headers.size();
    std::vector<std::pair<uint32_t, uint32_t>> tables;
    for (uint64_t s = 1; s < count; ++s) {
        const SectionHeader& header = layout.headers[s];
        if (header.type != kElfSectionRel && header.type != kElfSectionRela)
            continue;
        // sh_info 0 or out of range names no section. Such a table is skipped without any error.
        if (header.info == 0 || header.info >= count)
            continue;   // patches no section we know: it cannot matter for code
        const ElfSection& target = out.sections[header.info];
        // Only executable sections with readable data and no problem from ReadSections are kept,
        // so sections with damaged data never have their relocations read.
        if ((target.flags & kElfSectionExecutable) == 0 || target.dataSize == 0 || !target.problem.empty())
            continue;
        tables.emplace_back(header.info, static_cast<uint32_t>(s));
    }
    // Sorting is by patched section only. Being stable, it keeps the tables of one section in file
    // order, and ReadRelocations relies on this to lay out one contiguous run per section.
    std::stable_sort(tables.begin(), tables.end(),
                     [](const std::pair<uint32_t, uint32_t>& a, const std::pair<uint32_t, uint32_t>& b) { return a.first < b.first; });
    return tables;
}

// A problem in a relocation table costs the section it patches: it keeps neither data nor
// relocations, only the problem. at: where in the object (baseOffset included).
void DropSection(ElfSection& target, std::vector<ElfRelocation>& relocations, uint64_t at, const std::string& what)
{
    Fail(target.problem, at, what);
    // The section's run is the tail of relocations, because tables are grouped by section. Cutting
    // back to firstRelocation removes what its earlier tables appended. This is valid only if
    // firstRelocation was set for this run.
    relocations.resize(target.firstRelocation);
    target.firstRelocation = 0;
    target.relocationCount = 0;
    target.dataOffset = 0;
    target.dataSize = 0;
}

// The table itself: its entry size, its place in the object, its symbol table. Returns what is
// wrong with it, or "" when nothing is.
std::string TableProblem(const SectionHeader& header, uint64_t entrySize, size_t size, uint64_t symbolTableIndex)
{
    if (header.entrySize != entrySize)
        return "entries of " + std::to_string(header.entrySize) + " bytes, not " + std::to_string(entrySize);
    if (!DataInside(header, size))
        return std::to_string(header.size) + " bytes at " + Hex(header.offset) + " run past the end of the object (" +
               std::to_string(size) + " bytes)";
    // A symbolTableIndex of 0 means the object has no symbol table, so no link can match it.
    if (header.link != symbolTableIndex || symbolTableIndex == 0)
        return "names section " + std::to_string(header.link) + " as its symbol table, which is not the object's";
    return "";
}

// One relocation record: decoded, checked against the symbol table, the machine's rules and
// the section, and its variable range cut to the section. Returns what is wrong, or "".
std::string ReadRelocationRecord(const uint8_t* p, const Reader& r, const ElfObject& out, const ElfSection& target,
                                 RelocationSite& site, ElfRelocation& relocation)
{
    // r_offset is address-sized and comes first in both classes. r_addend, when present, is not
    // read.
    relocation.offset = r.Address(p, out.is64);
    if (out.is64) {
        const uint64_t info = r.Xword(p + 8);
        // ELF64 r_info holds the symbol in its high 32 bits and the type in its low 32. ELF32
        // holds the symbol in the high 24 bits and the type in the low 8.
        relocation.symbol = static_cast<uint32_t>(info >> 32);
        relocation.type = static_cast<uint32_t>(info);
    } else {
        const uint32_t info = r.Word(p + 4);
        relocation.symbol = info >> 8;
        relocation.type = info & 0xFF;
    }
    // The symbol is range-checked before use, so ElfObject::symbols can be indexed directly with
    // relocation.symbol.
    if (relocation.symbol >= out.symbols.size())
        return " refers to symbol " + std::to_string(relocation.symbol) + ", but the symbol table has " +
               std::to_string(out.symbols.size());
    // site already points at the section's bytes (set by ReadRelocationTable). Only the type and
    // offset change per record.
    site.type = relocation.type;
    site.offset = relocation.offset;
    RelocationBytes bytes;
    if (!ElfRelocationBytes(out.machine, site, bytes))
        return " has type " + std::to_string(relocation.type) + ", unknown for " + MachineText(out.machine);
    // The first test makes the subtraction in the second test safe. The third test covers a
    // relocation with a variable range but no field: its offset must lie strictly inside the
    // section.
    if (relocation.offset > target.dataSize || bytes.fieldWidth > target.dataSize - relocation.offset ||
        (bytes.fieldWidth == 0 && bytes.length > 0 && relocation.offset >= target.dataSize))
        return " patches " + std::to_string(bytes.fieldWidth) + " bytes at " + Hex(relocation.offset) +
               ", past the end of its section (" + std::to_string(target.dataSize) + " bytes)";
    // The variable range, cut to the section.
    int64_t start = static_cast<int64_t>(relocation.offset) + bytes.start;
    // The range is clipped to [0, dataSize]. For example, offset 6 with start 0 and length 4 in an
    // 8-byte section gives [6, 10), cut to [6, 8). If nothing is left, both fields stay 0, meaning
    // no variable bytes.
    int64_t end = start + bytes.length;
    start = std::max<int64_t>(start, 0);
    end = std::min<int64_t>(end, static_cast<int64_t>(target.dataSize));
    if (end > start) {
        relocation.variableStart = static_cast<uint32_t>(start);
        relocation.variableLength = static_cast<uint32_t>(end - start);
    }
    return "";
}

// One relocation table of a code section, its records appended to out.relocations. False when
// it is damaged: the section is dropped then.
bool ReadRelocationTable(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, uint64_t symbolTableIndex,
                         uint32_t tableIndex, uint32_t targetIndex, ElfObject& out)
{
    const SectionHeader& header = layout.headers[tableIndex];
    ElfSection& target = out.sections[targetIndex];
    const bool rela = header.type == kElfSectionRela;
    // REL entries are 8 bytes in ELF32 and 16 in ELF64. RELA entries add an address-sized addend,
    // giving 12 and 24.
    const uint64_t entrySize = (out.is64 ? 16 : 8) + (rela ? (out.is64 ? 8 : 4) : 0);
    const std::string problem = TableProblem(header, entrySize, size, symbolTableIndex);
    if (!problem.empty()) {
        DropSection(target, out.relocations, baseOffset + header.at, "relocation table (section " + std::to_string(tableIndex) +
                    ") of " + SectionLabel(targetIndex, target.name) + ": " + problem);
        return false;
    }
    const uint64_t recordCount = header.size / entrySize;
    const size_t needed = out.relocations.size() + static_cast<size_t>(recordCount);
    // Reserving exactly the needed size each time would give up geometric growth across many
    // tables. Taking at least double the capacity keeps appends amortized.
    if (needed > out.relocations.capacity())
        out.relocations.reserve(std::max(needed, 2 * out.relocations.capacity()));
    RelocationSite site;
    site.bigEndian = out.bigEndian;
    // Safe to point into data because CodeRelocationTables admits only sections whose data passed
    // DataInside.
    site.section = data + target.dataOffset;
    site.size = target.dataSize;
    for (uint64_t i = 0; i < recordCount; ++i) {
        const uint64_t at = header.offset + i * entrySize;
        ElfRelocation relocation;
        const std::string wrong = ReadRelocationRecord(data + at, layout.reader, out, target, site, relocation);
        if (!wrong.empty()) {
            // The first bad record drops the whole section, including records of this and earlier
            // tables already appended. out.relocations then ends at the section's firstRelocation
            // again.
            DropSection(target, out.relocations, baseOffset + at,
                        SectionLabel(targetIndex, target.name) + ": relocation " + std::to_string(i) + wrong);
            return false;
        }
        out.relocations.push_back(relocation);
    }
    return true;
}

// Step 5: the relocation tables of code sections, grouped by the section they patch. A problem
// costs the patched section: it keeps neither data nor relocations.
void ReadRelocations(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, uint64_t symbolTableIndex,
                     ElfObject& out)
{
    const std::vector<std::pair<uint32_t, uint32_t>> tables = CodeRelocationTables(layout, out);
    for (size_t t = 0; t < tables.size(); ++t) {
        const uint32_t targetIndex = tables[t].first;
        ElfSection& target = out.sections[targetIndex];
        // A damaged earlier table set problem through DropSection, so the section's later tables
        // are skipped.
        if (!target.problem.empty())
            continue;   // an earlier table of it was damaged
        // The run's start is recorded only at the section's first table. The count below is then
        // measured from it, so it accumulates across all of the section's tables.
        const bool first = t == 0 || tables[t - 1].first != targetIndex;
        if (first)
            target.firstRelocation = out.relocations.size();
        if (ReadRelocationTable(data, size, baseOffset, layout, symbolTableIndex, tables[t].second, targetIndex, out))
            target.relocationCount = out.relocations.size() - target.firstRelocation;
    }
}

}  // namespace

// Returns false for any machine not listed. ReadRelocationRecord reports that as a relocation type
// unknown for its machine.
bool ElfRelocationBytes(uint16_t machine, const RelocationSite& site, RelocationBytes& out)
{
    switch (machine) {
    case kElfMachine386: return X86RelocationBytes(site, out);
    case kElfMachineX86_64: return X86_64RelocationBytes(site, out);
    case kElfMachineArm: return ArmRelocationBytes(site, out);
    case kElfMachineAarch64: return Aarch64RelocationBytes(site, out);
    case kElfMachineMips: return MipsRelocationBytes(site, out);
    case kElfMachinePpc: return PpcRelocationBytes(site, out);
    default: return false;
    }
}

// sh_addralign is not decoded; it sits at offset 48 in ELF64 and 32 in ELF32.
ElfSectionHeader ReadElfSectionHeader(const uint8_t* h, bool is64, bool bigEndian)
{
    ElfSectionHeader header;
    header.name = Read32(h, bigEndian);
    header.type = Read32(h + 4, bigEndian);
    if (is64) {
        header.flags = Read64(h + 8, bigEndian);
        header.address = Read64(h + 16, bigEndian);
        header.offset = Read64(h + 24, bigEndian);
        header.size = Read64(h + 32, bigEndian);
        header.link = Read32(h + 40, bigEndian);
        header.info = Read32(h + 44, bigEndian);
        header.entrySize = Read64(h + 56, bigEndian);
    } else {
        header.flags = Read32(h + 8, bigEndian);
        header.address = Read32(h + 12, bigEndian);
        header.offset = Read32(h + 16, bigEndian);
        header.size = Read32(h + 20, bigEndian);
        header.link = Read32(h + 24, bigEndian);
        header.info = Read32(h + 28, bigEndian);
        header.entrySize = Read32(h + 36, bigEndian);
    }
    return header;
}

bool IsElf(const uint8_t* data, size_t size)
{
    // Only the four magic bytes are checked. Class, encoding and type are left to ReadHeader.
    return size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0;
}

std::string ElfMachineName(const ElfObject& object)
{
    const char* text = MachineText(object.machine);
    std::string name = text != nullptr ? text : "machine " + std::to_string(object.machine);
    // MIPS always states its byte order. PowerPC mentions only little-endian, and every other
    // machine mentions only big-endian. For example, a little-endian x86-64 object is just
    // "x86-64".
    if (object.machine == kElfMachineMips)
        name += object.bigEndian ? " (big-endian)" : " (little-endian)";
    else if (object.bigEndian && object.machine != kElfMachinePpc)
        name += " (big-endian)";
    else if (!object.bigEndian && object.machine == kElfMachinePpc)
        name += " (little-endian)";
    return name;
}

bool ParseElf(const uint8_t* data, size_t size, uint64_t baseOffset, ElfObject& out, ElfKind& kind, std::string& error)
{
    // Cleared first so that no earlier parse's sections, symbols or relocations remain, whatever
    // the outcome.
    Reset(out);
    kind = ElfKind::Object;
    if (!IsElf(data, size))
        return Fail(error, baseOffset, "not an ELF object (no \\x7F\"ELF\" signature)");
    Layout layout;
    if (!ReadHeader(data, size, baseOffset, out, layout, kind, error))
        return false;
    // For an unsupported machine, error already holds the message and only the header fields of
    // out are set.
    if (kind != ElfKind::Object)
        return true;
    uint64_t symbolTableIndex = 0;
    // The steps short-circuit in order: a later step runs only when every earlier one succeeded,
    // because each relies on the bounds checked before it.
    if (!ReadSectionHeaders(data, size, baseOffset, out.is64, layout, error) ||
        !ReadSections(data, size, baseOffset, layout, out, error) ||
        !ReadSymbols(data, size, baseOffset, layout, out, symbolTableIndex, error))
        return false;
    // Cannot fail the whole object. Its problems land in the patched sections' problem fields.
    ReadRelocations(data, size, baseOffset, layout, symbolTableIndex, out);
    return true;
}

}  // namespace flair
