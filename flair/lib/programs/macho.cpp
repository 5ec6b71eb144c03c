// Mach-O programs: executables, dynamic libraries and bundles, 32 and 64 bits (x86_64, arm64 and
// arm64e, ARM, i386), thin or in a universal file. The code is the sections with instructions;
// the names are the symbol table's defined symbols, and the imports each stub and pointer slot
// stands for (through the indirect symbol table), which a stripped program keeps for dyld.
#include "programs/programbytes.h"

#include "objects/macho/macho.h"
#include "objects/macho/universal.h"

namespace flair {

namespace {

// The load command numbers ReadCommands acts on; every other command is stepped over by its size.
// A 32-bit file's segments are read only under kCommandSegment, and a 64-bit file's only under
// kCommandSegment64.
const uint32_t kCommandSegment = 0x1;
const uint32_t kCommandSymbolTable = 0x2;
const uint32_t kCommandDynamicSymbols = 0xB;
const uint32_t kCommandSegment64 = 0x19;

// The low byte of a section's flags is its type; the types below pick the sections whose entries
// ReadIndirectSymbols names through the indirect symbol table.
const uint32_t kSectionTypeMask = 0xFF;
const uint32_t kNonLazyPointers = 0x6;
const uint32_t kLazyPointers = 0x7;
const uint32_t kSymbolStubs = 0x8;
const uint32_t kLazyDylibPointers = 0x10;
const uint32_t kThreadLocalPointers = 0x14;
// Either attribute bit is enough for IsCode to count a section as holding instructions.
const uint32_t kInstructions = 0x80000000 | 0x400;   // S_ATTR_PURE_INSTRUCTIONS, S_ATTR_SOME_INSTRUCTIONS

// An indirect table entry with either of these high bits set names no symbol, and
// ReadIndirectSymbols skips it.
const uint32_t kIndirectLocal = 0x80000000;   // INDIRECT_SYMBOL_LOCAL
const uint32_t kIndirectAbsolute = 0x40000000;

// One section header as ReadSegment reads it. Sections are kept in the order of their headers
// across all segments, so a symbol's 1-based section number indexes Tables::sections directly.
struct ImageSection {
    std::string name;   // "__TEXT,__text"
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t offset = 0;      // in the slice
    uint32_t flags = 0;
    uint32_t reserved1 = 0;   // stubs and pointers: their first entry in the indirect symbol table
    uint32_t reserved2 = 0;   // stubs: the size of one
};

// What the load commands give the later passes: every section, and the file offsets and counts of
// the symbol, string and indirect symbol tables. The have flags stay false when the command is
// absent. The offsets are not checked here; ReadThin and ReadIndirectSymbols check them against
// the slice before any read.
struct Tables {
    std::vector<ImageSection> sections;
    uint64_t symbolsAt = 0, symbolCount = 0, stringsAt = 0, stringsSize = 0;
    bool haveSymbols = false;
    uint64_t indirectAt = 0, indirectCount = 0;
    bool haveIndirect = false;
};

// Needs both an instruction attribute and a type other than the zero-fill ones, whose bytes are
// not in the file. Stub sections pass this test, so callers that want functions exclude
// kSymbolStubs themselves.
bool IsCode(const ImageSection& s)
{
    const uint32_t type = s.flags & kSectionTypeMask;
    return (s.flags & kInstructions) != 0 && type != 1 && type != 0xC && type != 0x12;   // not zero-fill
}

// Only the CPU type is compared, so every subtype of a listed type (arm64e under arm64) maps to
// the same Machine; other types give false and leave machine unset.
bool MachineOf(uint32_t cpuType, Machine& machine)
{
    switch (cpuType) {
    case kMachCpuI386: machine = Machine::I386; return true;
    case kMachCpuX86_64: machine = Machine::Amd64; return true;
    case kMachCpuArm: machine = Machine::Arm; return true;
    case kMachCpuArm64: machine = Machine::Arm64; return true;
    default: return false;
    }
}

// Whether a slice holds code for IDA's processor of a signature.
bool FitsProcessor(uint32_t cpuType, int processor)
{
    Machine machine;
    return MachineOf(cpuType, machine) && IdaProcessor(machine) == processor;
}

// One segment command's sections, and the segment's place in memory.
bool ReadSegment(const ProgramBytes& in, uint64_t at, uint64_t commandSize, bool is64, Tables& tables, Program& out)
{
    // fixedSize is the segment command without its section headers, and headerSize is one section
    // header: 56 and 68 bytes for 32 bits, 72 and 80 for 64.
    const uint64_t fixedSize = is64 ? 72 : 56, headerSize = is64 ? 80 : 68;
    if (commandSize < fixedSize)
        return false;
    const uint64_t vmaddr = is64 ? in.U64(at + 24) : in.U32(at + 24);
    const uint64_t vmsize = is64 ? in.U64(at + 32) : in.U32(at + 28);
    const uint32_t maxprot = in.U32(at + (is64 ? 56 : 40)), initprot = in.U32(at + (is64 ? 60 : 44));
    const uint64_t count = in.U32(at + (is64 ? 64 : 48));
    // Every header read below must lie inside the command; for example, a 64-bit command of 232
    // bytes has room for (232 - 72) / 80 = 2 sections, so a count of 3 fails.
    if (count > (commandSize - fixedSize) / headerSize)
        return false;
    // A segment with no size, or with no protection at all, adds no range to the image.
    if (vmsize > 0 && (maxprot | initprot) != 0)   // not __PAGEZERO
        out.image.push_back({vmaddr, vmaddr + vmsize});
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t h = at + fixedSize + i * headerSize;
        const char* text = reinterpret_cast<const char*>(in.data + h);
        ImageSection s;
        // The segment name is at 16 and the section name at 0, each up to 16 bytes and not always
        // NUL-terminated, hence strnlen; the result reads "segment,section".
        s.name = Printable(std::string(text + 16, strnlen(text + 16, 16))) + "," + Printable(std::string(text, strnlen(text, 16)));
        s.address = is64 ? in.U64(h + 32) : in.U32(h + 32);
        s.size = is64 ? in.U64(h + 40) : in.U32(h + 36);
        // The file offset is 32 bits in both layouts and counts from the start of the slice;
        // AddCodeSections adds the slice's base.
        s.offset = in.U32(h + (is64 ? 48 : 40));
        s.flags = in.U32(h + (is64 ? 64 : 56));
        s.reserved1 = in.U32(h + (is64 ? 68 : 60));
        s.reserved2 = in.U32(h + (is64 ? 72 : 64));
        tables.sections.push_back(s);
    }
    return true;
}

// The load commands; false (with error) where they do not fit or a segment's sections do not.
bool ReadCommands(const ProgramBytes& in, bool is64, const std::string& fileName, Tables& tables, Program& out, std::string& error)
{
    // The 64-bit header carries 4 more bytes than the 28-byte one. ncmds is at 16 and sizeofcmds
    // at 20.
    const uint64_t headerSize = is64 ? 32 : 28;
    const uint32_t count = in.U32(16);
    const uint64_t commandsSize = in.U32(20);
    // ReadThin has already checked that the header fits, so in.size - headerSize cannot wrap.
    if (commandsSize > in.size - headerSize) {
        error = fileName + ": offset 20: load commands of " + std::to_string(commandsSize) + " bytes run past the end of the file";
        return false;
    }
    const uint64_t end = headerSize + commandsSize;
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < count; ++i) {
        // With fewer than 8 bytes left, cmdsize cannot be read, and 0 makes the check below fail.
        // Each command must be at least 8 bytes and end inside the load commands, so at only moves
        // forward and never passes end.
        const uint64_t commandSize = end - at >= 8 ? in.U32(at + 4) : 0;
        if (commandSize < 8 || commandSize > end - at) {
            error = fileName + ": offset " + std::to_string(at) + ": load command " + std::to_string(i) + " does not fit the load commands";
            return false;
        }
        const uint32_t command = in.U32(at);
        // A segment command of the other width falls through to the end and is stepped over like
        // an unknown command.
        if ((command == kCommandSegment && !is64) || (command == kCommandSegment64 && is64)) {
            if (!ReadSegment(in, at, commandSize, is64, tables, out)) {
                error = fileName + ": offset " + std::to_string(at) + ": a segment command whose sections do not fit it";
                return false;
            }
        } else if (command == kCommandSymbolTable && commandSize >= 24) {
            tables.haveSymbols = true;
            tables.symbolsAt = in.U32(at + 8);
            tables.symbolCount = in.U32(at + 12);
            tables.stringsAt = in.U32(at + 16);
            tables.stringsSize = in.U32(at + 20);
        } else if (command == kCommandDynamicSymbols && commandSize >= 80) {
            tables.haveIndirect = true;
            tables.indirectAt = in.U32(at + 56);
            tables.indirectCount = in.U32(at + 60);
        }
        at += commandSize;
    }
    return true;
}

// The name of symbol index, "" where it has none that can be read.
std::string SymbolName(const ProgramBytes& in, const Tables& tables, bool is64, uint64_t index)
{
    // Relies on ReadThin having checked that the whole symbol table lies in the file. A string
    // offset of 0 means no name. A name that String cannot read within the string table also gives
    // "", and callers skip "".
    std::string name;
    if (index >= tables.symbolCount)
        return name;
    // n_strx is the first field of both entry sizes, 12 bytes for 32-bit entries and 16 for 64-bit
    // ones.
    const uint32_t nameOffset = in.U32(tables.symbolsAt + index * (is64 ? 16 : 12));
    if (nameOffset == 0 || !in.String(tables.stringsAt + nameOffset, tables.stringsAt + tables.stringsSize, name))
        name.clear();
    return name;
}

// Keeps defined symbols only. It skips stab (debugging) entries, undefined or absolute ones, and
// those whose 1-based section number is out of range. n_type is at 4, n_sect at 5, n_desc at 6 and
// n_value at 8.
void ReadSymbols(const ProgramBytes& in, bool is64, const Tables& tables, Program& out)
{
    const uint64_t entrySize = is64 ? 16 : 12;
    for (uint64_t i = 0; i < tables.symbolCount; ++i) {
        const uint64_t at = tables.symbolsAt + i * entrySize;
        const uint8_t type = in.U8(at + 4);
        const uint8_t section = in.U8(at + 5);
        if ((type & kMachSymbolStab) != 0 || (type & kMachSymbolTypeMask) != kMachSymbolInSection || section == 0 ||
            section > tables.sections.size())
            continue;
        ProgramSymbol symbol;
        symbol.name = SymbolName(in, tables, is64, i);
        if (symbol.name.empty())
            continue;
        symbol.address = is64 ? in.U64(at + 8) : in.U32(at + 8);
        // Section numbers count from 1 over all segments in load command order, which is the order
        // ReadSegment appended them.
        const ImageSection& s = tables.sections[section - 1];
        // A function: a name in a code section (not a stub), where its value lies inside it.
        symbol.function = IsCode(s) && (s.flags & kSectionTypeMask) != kSymbolStubs && symbol.address >= s.address &&
                          symbol.address - s.address < s.size;
        // Clearing the low bit of a Thumb definition gives the address of its first instruction.
        if (out.machine == Machine::Arm && (in.U16(at + 6) & kMachThumbDefinition) != 0)
            symbol.address &= ~uint64_t(1);
        out.symbols.push_back(std::move(symbol));
    }
}

// Each stub and pointer slot is named after the symbol it stands for: the places a library
// function's references point to in a program linked with it.
void ReadIndirectSymbols(const ProgramBytes& in, bool is64, const Tables& tables, const std::string& fileName, Program& out)
{
    // Called only after the symbol table has passed ReadThin's bounds check, since every name
    // comes from it.
    if (!tables.haveIndirect || tables.indirectCount == 0)
        return;
    // Each entry is 4 bytes, and indirectCount came from a 32-bit field, so the product cannot
    // overflow.
    if (!in.Has(tables.indirectAt, tables.indirectCount * 4)) {
        out.notes.push_back(fileName + ": the indirect symbol table lies outside the file; stubs and imports are not named");
        return;
    }
    for (const ImageSection& s : tables.sections) {
        const uint32_t type = s.flags & kSectionTypeMask;
        uint64_t entrySize = 0;
        // reserved2 holds a stub's size, and a size of 0 leaves the section unnamed. Each pointer
        // section holds one pointer per entry.
        if (type == kSymbolStubs)
            entrySize = s.reserved2;
        else if (type == kNonLazyPointers || type == kLazyPointers || type == kLazyDylibPointers || type == kThreadLocalPointers)
            entrySize = is64 ? 8 : 4;
        if (entrySize == 0)
            continue;
        // Entry k of a section is named by indirect entry reserved1 + k. For example, 6-byte stubs
        // at 0x100003F80 with reserved1 5: stub 2 at 0x100003F8C takes indirect entry 7. The loop
        // stops at the table's end.
        const uint64_t entries = s.size / entrySize;
        for (uint64_t k = 0; k < entries && s.reserved1 + k < tables.indirectCount; ++k) {
            const uint32_t index = in.U32(tables.indirectAt + (s.reserved1 + k) * 4);
            if ((index & (kIndirectLocal | kIndirectAbsolute)) != 0)
                continue;
            ProgramSymbol symbol;
            symbol.name = SymbolName(in, tables, is64, index);
            if (symbol.name.empty())
                continue;
            // The name is placed at the slot's own address, which is where the program's
            // references to the import point; function stays false.
            symbol.address = s.address + k * entrySize;
            out.symbols.push_back(std::move(symbol));
        }
    }
}

// The sections with instructions, whose bytes lie in the file; base is where the slice lies.
void AddCodeSections(const ProgramBytes& in, uint64_t base, const Tables& tables, const std::string& fileName, Program& out)
{
    for (const ImageSection& s : tables.sections) {
        if (!IsCode(s) || s.size == 0)
            continue;
        // in is the slice, so the check is relative to it, while the note gives base + offset, the
        // offset in the file actually read.
        if (!in.Has(s.offset, s.size)) {
            out.notes.push_back(fileName + ": section " + s.name + ": its data (offset " + std::to_string(base + s.offset) + ", " +
                                std::to_string(s.size) + " bytes) runs past the end of the file; it is not scanned");
            continue;
        }
        ProgramSection section;
        section.name = s.name;
        section.address = s.address;
        // ProgramSection offsets count from the start of the file read, so a universal slice's
        // base is added here.
        section.offset = static_cast<size_t>(base + s.offset);
        section.size = static_cast<size_t>(s.size);
        out.sections.push_back(section);
    }
}

// A thin program at in[0, in.size); base is where it lies in the file read.
bool ReadThin(const ProgramBytes& in, uint64_t base, const std::string& fileName, Program& out, std::string& error)
{
    // 28 bytes covers the 32-bit header; the 64-bit header's extra 4 bytes are checked once the
    // magic is known.
    if (!in.Has(0, 28)) {
        error = fileName + ": offset 0: a Mach-O header cut short";
        return false;
    }
    const uint32_t magic = in.U32(0);
    // Only the two little-endian magics are read; any other value, byte-swapped or not, gets this
    // error.
    if (magic != 0xFEEDFACE && magic != 0xFEEDFACF) {
        error = fileName + ": offset 0: a big-endian Mach-O program (PowerPC), which sigscan does not read";
        return false;
    }
    const bool is64 = magic == 0xFEEDFACF;
    const uint32_t cpuType = in.U32(4), fileType = in.U32(12);
    if (!in.Has(0, is64 ? 32 : 28)) {
        error = fileName + ": offset 0: a Mach-O header cut short";
        return false;
    }
    // The 64-bit ABI bit 0x01000000 of the CPU type must agree with the magic; for example, arm64
    // under the 32-bit magic is refused.
    if (!MachineOf(cpuType, out.machine) || is64 != ((cpuType & 0x01000000) != 0)) {
        error = fileName + ": offset 4: Mach-O machine " + MachArchitectureName(cpuType, in.U32(8)) +
                " is not one sigscan reads (x86_64, arm64, arm64e, ARM, i386)";
        return false;
    }
    // Relocatable objects get their own message. Only the five types below are accepted, and every
    // other type is refused.
    if (fileType == 1) {
        error = fileName + ": offset 12: a Mach-O relocatable object, not a program (pcf reads objects)";
        return false;
    }
    if (fileType != 2 && fileType != 6 && fileType != 7 && fileType != 8 && fileType != 0xB) {
        error = fileName + ": offset 12: Mach-O file type " + std::to_string(fileType) + " is not an executable, dynamic library or bundle";
        return false;
    }
    out.format = is64 ? "Mach-O 64" : "Mach-O 32";
    out.pointerSize = is64 ? 8 : 4;
    out.architecture = MachArchitectureName(cpuType, in.U32(8));
    // The load commands must come first: they fill the sections that code scanning and symbol
    // section numbers both depend on, and the table offsets the names need.
    Tables tables;
    if (!ReadCommands(in, is64, fileName, tables, out, error))
        return false;
    AddCodeSections(in, base, tables, fileName, out);
    if (tables.haveSymbols) {
        const uint64_t entrySize = is64 ? 16 : 12;
        // Checked by division so that symbolCount * entrySize cannot overflow; for example, 100
        // bytes after symbolsAt hold 6 64-bit entries. Indirect symbols are named through this
        // table, so they are read only when it passes.
        if (tables.symbolsAt > in.size || tables.symbolCount > (in.size - tables.symbolsAt) / entrySize ||
            !in.Has(tables.stringsAt, tables.stringsSize)) {
            out.notes.push_back(fileName + ": the symbol table or its strings lie outside the file; its names are not used");
        } else {
            ReadSymbols(in, is64, tables, out);
            ReadIndirectSymbols(in, is64, tables, fileName, out);
        }
    }
    return true;
}

// The architectures of every slice except index except, separated by commas; passing slices.size()
// lists them all.
std::string SliceList(const std::vector<UniversalSlice>& slices, size_t except)
{
    std::string list;
    for (size_t i = 0; i < slices.size(); ++i)
        if (i != except)
            list += (list.empty() ? "" : ", ") + slices[i].architecture;
    return list;
}

}  // namespace

// A thin file is read whole and must match the requested architecture if one is given. For a
// universal file, one slice is chosen and read as a thin program, with the universal reader's
// notes kept.
bool ReadMachOProgram(const ProgramBytes& in, const std::string& fileName, const ProgramChoice& choice, Program& out,
                      std::string& error)
{
    if (!IsUniversal(in.data, in.size)) {
        if (!ReadThin(in, 0, fileName, out, error))
            return false;
        if (!choice.architecture.empty() && choice.architecture != out.architecture) {
            error = fileName + ": no " + choice.architecture + " code: a program for " + out.architecture + " only";
            return false;
        }
        return true;
    }
    std::vector<UniversalSlice> slices;
    std::vector<std::string> notes;
    std::string message;
    if (!ReadUniversal(in.data, in.size, slices, notes, message)) {
        error = fileName + ": " + message;
        return false;
    }
    for (const std::string& note : notes)
        out.notes.push_back(fileName + ": " + note);
    if (slices.empty()) {
        error = fileName + ": a universal file without a slice that can be read";
        return false;
    }
    // -A names the slice; else the first for the signature's processor; else the first.
    size_t chosen = slices.size();
    // The loop stops at the first match, because chosen leaves slices.size(). For example, with
    // slices x86_64 and arm64, no -A, and an arm64 signature processor, chosen is 1.
    for (size_t i = 0; i < slices.size() && chosen == slices.size(); ++i) {
        if (choice.architecture.empty() ? FitsProcessor(slices[i].cpuType, choice.processor) : slices[i].architecture == choice.architecture)
            chosen = i;
    }
    if (chosen == slices.size()) {
        if (!choice.architecture.empty()) {
            error = fileName + ": no " + choice.architecture + " slice (the universal file holds " + SliceList(slices, slices.size()) + ")";
            return false;
        }
        chosen = 0;
    }
    const UniversalSlice& slice = slices[chosen];
    // sliceBytes views only the slice, so the offsets in its load commands count from the slice's
    // start, and slice.offset becomes ReadThin's base.
    const ProgramBytes sliceBytes{in.data + slice.offset, static_cast<size_t>(slice.size), false};
    if (!ReadThin(sliceBytes, slice.offset, fileName, out, error))
        return false;
    // The note lists the other slices, and only when there are any.
    if (slices.size() > 1)
        out.notes.push_back(fileName + ": universal file: its " + slice.architecture + " slice is read; -A picks another (" +
                            SliceList(slices, chosen) + ")");
    return true;
}

}  // namespace flair
