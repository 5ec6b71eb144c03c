// ELF executables and shared objects, 32 and 64 bits, either byte order: executable sections
// (or segments), .symtab and .dynsym.
#include "programs/programbytes.h"

#include "objects/elf/elf.h"

namespace flair {

namespace {

// An ELF section header plus a flag set once in ReadElfSectionTable, so the readers of names,
// symbols and code can use offset and size without checking the file bounds again.
struct ImageSection : ElfSectionHeader {
    bool readable = false;   // its bytes lie inside the file
};

void ReadElfSymbols(const ProgramBytes& in, bool is64, Machine machine, const std::vector<ImageSection>& sections,
                    const ImageSection& table, const std::string& fileName, Program& out)
{
    // Each symbol entry is 24 bytes in ELF64 and 16 in ELF32, and the two layouts order their
    // fields differently.
    const size_t entrySize = is64 ? 24 : 16;
    // The link field of a symbol table is the index of its string table. Both tables must be
    // readable, or every name offset would point outside the file.
    if (!table.readable || table.link >= sections.size() || !sections[table.link].readable) {
        // This is a note, not an error: the sections and the rest of the program are still read.
        out.notes.push_back(fileName + ": a symbol table or its strings lie outside the file; its names are not used");
        return;
    }
    const ImageSection& strings = sections[table.link];
    // Bytes past the last whole entry are ignored. For example, a size of 100 in ELF32 gives 6
    // entries, and 4 bytes are left over.
    uint64_t count = table.size / entrySize;
    // Entry 0 is the ELF null symbol, so the loop starts at 1.
    for (uint64_t i = 1; i < count; ++i) {
        // This stays inside the file: the table is readable and i * entrySize < table.size.
        size_t at = static_cast<size_t>(table.offset + i * entrySize);
        uint32_t nameOffset = in.U32(at);
        // ELF64 stores name, info, other, shndx, value, size. ELF32 stores name, value, size,
        // info, other, shndx. Hence the different offsets.
        uint8_t info = is64 ? in.U8(at + 4) : in.U8(at + 12);
        uint16_t shndx = is64 ? in.U16(at + 6) : in.U16(at + 14);
        uint64_t value = is64 ? in.U64(at + 8) : in.U32(at + 4);
        uint64_t size = is64 ? in.U64(at + 16) : in.U32(at + 8);
        // The type is the low nibble of info. Type 6 (TLS) is skipped as well, because its value
        // is an offset within the thread-local block, not an address.
        uint8_t type = info & 0xF;
        // Undefined symbols name nothing here; sections and files are not names of code or data.
        if (shndx == 0 || type == 3 || type == 4 || type == 6 || nameOffset == 0)
            continue;
        std::string name;
        // The read is limited to the string section's bytes. A failed read or an empty name drops
        // the symbol.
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

// Sets error to "<file>: offset <offset>: <what>"; false, for a return.
bool Fail(const std::string& fileName, uint64_t offset, const std::string& what, std::string& error)
{
    error = fileName + ": offset " + std::to_string(offset) + ": " + what;
    return false;
}

// What the reader takes from the ELF header.
struct ElfLayout {
    bool is64 = false;
    uint64_t phoff = 0, shoff = 0;
    uint16_t phentsize = 0, phnum = 0, shentsize = 0;
    uint64_t shnum = 0;
    // Larger entry sizes are accepted. Entries are then stepped by phentsize or shentsize, and
    // only these leading bytes are read.
    size_t shSize = 0, phSize = 0;   // the smallest header of each kind
};

// Maps the header's machine number to Machine. On false, out is left unchanged and the caller
// reports the number.
bool ReadElfMachine(uint16_t machine, Machine& out)
{
    switch (machine) {
    case 3: out = Machine::I386; return true;
    case 62: out = Machine::Amd64; return true;
    case 40: out = Machine::Arm; return true;
    case 183: out = Machine::Arm64; return true;
    case 8: case 10: out = Machine::Mips; return true;
    case 20: out = Machine::PowerPc; return true;
    case 21: out = Machine::PowerPc64; return true;
    }
    return false;
}

// The identification and the header: class, byte order (in takes it), type, machine, tables.
bool ReadElfHeader(const ProgramBytes& raw, const std::string& fileName, ProgramBytes& in, ElfLayout& layout,
                   Program& out, std::string& error)
{
    if (!raw.Has(0, 16))
        return Fail(fileName, 0, "an ELF identification cut short", error);
    // Byte 4 of the identification is the class (1 means 32-bit, 2 means 64-bit). Byte 5 is the
    // data encoding (1 means little-endian, 2 means big-endian).
    uint8_t elfClass = raw.U8(4), elfData = raw.U8(5);
    if ((elfClass != 1 && elfClass != 2) || (elfData != 1 && elfData != 2))
        return Fail(fileName, 4, "ELF class " + std::to_string(elfClass) + " / data " + std::to_string(elfData) +
                                     " is not 32 or 64 bits in either byte order", error);
    const bool is64 = elfClass == 2;
    in = ProgramBytes{raw.data, raw.size, elfData == 2};
    // Every read after this point goes through in, which carries the file's byte order.
    out.bigEndian = in.big;
    out.format = is64 ? "ELF64" : "ELF32";
    out.pointerSize = is64 ? 8 : 4;
    // These are the full ELF header sizes. All the header fields read below lie within them.
    const size_t headerSize = is64 ? 64 : 52;
    if (!in.Has(0, headerSize))
        return Fail(fileName, 0, "an ELF header cut short", error);
    uint16_t type = in.U16(16), machine = in.U16(18);
    // Type 2 is an executable and type 3 a shared object. Relocatable objects (type 1) get their
    // own message.
    if (type != 2 && type != 3)
        return Fail(fileName, 16, type == 1 ? "an ELF relocatable object, not a program (pcf reads objects)"
                                            : "ELF type " + std::to_string(type) + " is not an executable or shared object",
                    error);
    if (!ReadElfMachine(machine, out.machine))
        return Fail(fileName, 18, "ELF machine " + std::to_string(machine) +
                                      " is not one sigscan reads (386, x86-64, ARM, AArch64, MIPS, PowerPC)", error);
    layout.is64 = is64;
    // The header offsets and field widths differ by class: phoff and shoff are 8 bytes in ELF64
    // and 4 in ELF32.
    layout.phoff = is64 ? in.U64(32) : in.U32(28);
    layout.shoff = is64 ? in.U64(40) : in.U32(32);
    layout.phentsize = in.U16(is64 ? 54 : 42);
    layout.phnum = in.U16(is64 ? 56 : 44);
    layout.shentsize = in.U16(is64 ? 58 : 46);
    // The header stores a 16-bit count, but it is widened so that the extended count read in
    // ReadElfSectionTable fits.
    layout.shnum = in.U16(is64 ? 60 : 48);
    layout.shSize = is64 ? 64 : 40;
    layout.phSize = is64 ? 56 : 32;
    return true;
}

// The section headers, each marked readable when its bytes lie inside the file.
bool ReadElfSectionTable(const ProgramBytes& in, ElfLayout& layout, const std::string& fileName,
                         std::vector<ImageSection>& sections, std::string& error)
{
    // A zero offset means there is no section table. sections stays empty, and ReadElfProgram
    // falls back to the program headers.
    if (layout.shoff == 0)
        return true;
    const bool is64 = layout.is64;
    // Only the first header is checked here, which is enough to read an extended count. The whole
    // table is checked against the file length below.
    if (layout.shentsize < layout.shSize || !in.Has(layout.shoff, layout.shSize))
        return Fail(fileName, is64 ? 58 : 46, "section headers of " + std::to_string(layout.shentsize) +
                                                  " bytes at offset " + std::to_string(layout.shoff) +
                                                  " do not fit the file", error);
    if (layout.shnum == 0)   // more than 0xFF00 sections: the count sits in the first header
        layout.shnum = is64 ? in.U64(layout.shoff + 32) : in.U32(layout.shoff + 20);
    // The count is bounded by the room left in the file. For example, a 1000-byte file with shoff
    // 600 and shentsize 64 allows at most 6 sections.
    if (layout.shnum > (in.size - layout.shoff) / layout.shentsize)
        return Fail(fileName, layout.shoff, "the section table (" + std::to_string(layout.shnum) +
                                                " sections) runs past the end of the file", error);
    sections.resize(static_cast<size_t>(layout.shnum));
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t at = static_cast<size_t>(layout.shoff + i * layout.shentsize);
        ImageSection& s = sections[i];
        static_cast<ElfSectionHeader&>(s) = ReadElfSectionHeader(in.data + at, is64, in.big);
        // A NOBITS section has no file bytes, so it is never readable, even if offset and size
        // happen to fit.
        s.readable = s.type != kElfSectionNobits && in.Has(s.offset, s.size);
    }
    return true;
}

// The image: the load segments, or failing them the sections that occupy memory.
void ReadElfImage(const ProgramBytes& in, const ElfLayout& layout, const std::vector<ImageSection>& sections,
                  Program& out)
{
    const bool is64 = layout.is64;
    // The whole program header table must fit. If it does not, the image comes from the allocated
    // sections instead.
    if (layout.phoff != 0 && layout.phentsize >= layout.phSize &&
        in.Has(layout.phoff, uint64_t(layout.phnum) * layout.phentsize)) {
        for (uint16_t i = 0; i < layout.phnum; ++i) {
            size_t at = static_cast<size_t>(layout.phoff + uint64_t(i) * layout.phentsize);
            uint64_t vaddr = is64 ? in.U64(at + 16) : in.U32(at + 8);
            uint64_t memsz = is64 ? in.U64(at + 40) : in.U32(at + 20);
            // Type 1 is a load segment. memsz counts the zero-filled tail beyond the file bytes,
            // so the range end is vaddr + memsz, exclusive.
            if (in.U32(at) == 1 && memsz > 0)
                out.image.push_back({vaddr, vaddr + memsz});
        }
        // When the program headers are usable, sections add nothing to the image.
        return;
    }
    for (const ImageSection& s : sections)
        if ((s.flags & 0x2) && s.size > 0)   // SHF_ALLOC
            out.image.push_back({s.address, s.address + s.size});
}

// The executable sections to scan, and the symbols of .symtab and .dynsym.
void ReadElfCodeSections(const ProgramBytes& in, const ElfLayout& layout, const std::vector<ImageSection>& sections,
                         const std::string& fileName, Program& out)
{
    uint32_t shstrndx = in.U16(layout.is64 ? 62 : 50);
    // 0xFFFF means the real index did not fit in 16 bits and sits in the link field of section 0.
    // This function runs only when sections is non-empty.
    if (shstrndx == 0xFFFF)
        shstrndx = sections[0].link;
    // If the index is out of range or unreadable, names is null and every section gets a numbered
    // name.
    const ImageSection* names = shstrndx < sections.size() && sections[shstrndx].readable ? &sections[shstrndx] : nullptr;
    for (size_t i = 0; i < sections.size(); ++i) {
        const ImageSection& s = sections[i];
        if (!(s.flags & kElfSectionExecutable) || s.type == kElfSectionNobits || s.size == 0)
            continue;
        std::string name;
        // For example, section 5 with no readable name becomes "#5".
        if (names == nullptr || !in.String(names->offset + s.name, names->offset + names->size, name))
            name = "#" + std::to_string(i);
        name = Printable(name);
        // Executable sections whose bytes are cut short are noted and skipped, not treated as
        // errors.
        if (!s.readable) {
            out.notes.push_back(fileName + ": section " + name + ": its data (offset " + std::to_string(s.offset) +
                                ", " + std::to_string(s.size) + " bytes) runs past the end of the file; it is not scanned");
            continue;
        }
        ProgramSection section;
        section.name = name;
        section.address = s.address;
        // These casts cannot truncate, because a readable section lies within the file.
        section.offset = static_cast<size_t>(s.offset);
        section.size = static_cast<size_t>(s.size);
        out.sections.push_back(section);
    }
    // Every table of either type is read, so a file with both .symtab and .dynsym can add the same
    // name twice.
    for (const ImageSection& s : sections)
        if (s.type == kElfSectionSymbolTable || s.type == kElfSectionDynamicSymbols)
            ReadElfSymbols(in, layout.is64, out.machine, sections, s, fileName, out);
}

// No section headers (they were cut away): the executable load segments.
bool ReadElfCodeSegments(const ProgramBytes& in, const ElfLayout& layout, const std::string& fileName, Program& out,
                         std::string& error)
{
    const bool is64 = layout.is64;
    const uint64_t phoff = layout.phoff;
    // This runs only when no section header was read, so the program headers are the only source
    // of code.
    if (phoff == 0 || layout.phnum == 0)
        return Fail(fileName, 0, "an ELF program with neither section headers nor program headers", error);
    // The check on phoff avoids an underflow when phoff is past the end. For example, a 4096-byte
    // file with phoff 64 and phentsize 56 allows at most 72 headers.
    if (layout.phentsize < layout.phSize ||
        layout.phnum > (in.Has(phoff, 0) ? (in.size - phoff) / layout.phentsize : 0))
        return Fail(fileName, phoff, "the program headers (" + std::to_string(layout.phnum) +
                                         ") run past the end of the file", error);
    for (uint16_t i = 0; i < layout.phnum; ++i) {
        size_t at = static_cast<size_t>(phoff + uint64_t(i) * layout.phentsize);
        uint32_t ptype = in.U32(at);
        // In ELF64, p_flags directly follows p_type. In ELF32 it comes after the sizes. Bit 1
        // marks an executable segment.
        uint32_t pflags = is64 ? in.U32(at + 4) : in.U32(at + 24);
        uint64_t offset = is64 ? in.U64(at + 8) : in.U32(at + 4);
        uint64_t vaddr = is64 ? in.U64(at + 16) : in.U32(at + 8);
        // filesz is used rather than memsz, because only bytes stored in the file can be scanned.
        uint64_t filesz = is64 ? in.U64(at + 32) : in.U32(at + 16);
        if (ptype != 1 || !(pflags & 1) || filesz == 0)
            continue;
        if (!in.Has(offset, filesz)) {
            out.notes.push_back(fileName + ": load segment " + std::to_string(i) +
                                " runs past the end of the file; it is not scanned");
            continue;
        }
        ProgramSection section;
        // Without section names, segments are named by their index, for example "segment 2".
        section.name = "segment " + std::to_string(i);
        section.address = vaddr;
        section.offset = static_cast<size_t>(offset);
        section.size = static_cast<size_t>(filesz);
        out.sections.push_back(section);
    }
    return true;
}

}  // namespace

// The order is header, then section table, then image, then code. Code comes from the sections
// when there are any, and otherwise from the load segments.
bool ReadElfProgram(const ProgramBytes& raw, const std::string& fileName, Program& out, std::string& error)
{
    // This starts as a copy of raw. ReadElfHeader then rebuilds it with the file's byte order.
    ProgramBytes in = raw;
    ElfLayout layout;
    std::vector<ImageSection> sections;
    // On failure, error is set, but out may already hold what the header gave (format, byte order,
    // pointer size).
    if (!ReadElfHeader(raw, fileName, in, layout, out, error) ||
        !ReadElfSectionTable(in, layout, fileName, sections, error))
        return false;
    ReadElfImage(in, layout, sections, out);
    // sections is empty when shoff is 0 or when the resolved section count is 0.
    if (sections.empty())
        return ReadElfCodeSegments(in, layout, fileName, out, error);
    ReadElfCodeSections(in, layout, sections, fileName, out);
    return true;
}

}  // namespace flair
