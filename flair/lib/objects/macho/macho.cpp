/*
 * Reads a little-endian Mach-O relocatable object into a MachObject: its header, sections,
 * symbols, and for each code section the byte ranges (fixups) that relocations and arm64 linker
 * optimisation hints say a link may change. ParseMachO runs the steps in order, and each step
 * relies on the ones before it. ReadHeader and ReadCommands fill a Layout of file offsets that the
 * later steps read. Each code section's fixups gather in a vector of their own, so hints can add
 * to any section before all of them are sorted and joined into one list. Damage confined to one
 * code section costs only that section: its problem is set and its dataSize becomes 0. Damage to
 * the header, commands, symbols or hints fails the whole object.
 */
#include "objects/macho/macho.h"

#include "io/readbytes.h"
#include "objects/macho/machorules.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace flair {

namespace {

// Magic numbers as read in little-endian order; a big-endian file shows them byte-swapped.
const uint32_t kMagic32 = 0xFEEDFACE;
const uint32_t kMagic64 = 0xFEEDFACF;
const uint32_t kTypeObject = 1;   // MH_OBJECT

const uint32_t kCommandSegment = 0x1;
const uint32_t kCommandSymbolTable = 0x2;
const uint32_t kCommandSegment64 = 0x19;
const uint32_t kCommandOptimizationHints = 0x2E;   // LC_LINKER_OPTIMIZATION_HINT

// The low byte of a section's flags is its type; the higher bits are attributes such as the two
// instruction flags below.
const uint32_t kSectionTypeMask = 0xFF;
const uint32_t kSectionZeroFill = 0x1;
const uint32_t kSectionSymbolStubs = 0x8;
const uint32_t kSectionGigabyteZeroFill = 0xC;
const uint32_t kSectionThreadLocalZeroFill = 0x12;
const uint32_t kSectionPureInstructions = 0x80000000;
const uint32_t kSectionSomeInstructions = 0x400;

// In the first word of a 32-bit relocation record, this bit marks the scattered form.
const uint32_t kScattered = 0x80000000;

// Returns false so a caller can write "return Fail(...)"; where the result is dropped, it only
// records a problem, for example in a section's problem field.
bool Fail(std::string& error, uint64_t offset, const std::string& what)
{
    error = "byte offset " + Hex(offset) + ": " + what;
    return false;
}

// ParseMachO calls this first, so a MachObject reused across calls keeps none of these from an
// earlier parse.
void Reset(MachObject& object)
{
    object.cpuType = 0;
    object.cpuSubtype = 0;
    object.is64 = false;
    object.flags = 0;
    object.sections.clear();
    object.symbols.clear();
    object.fixups.clear();
    object.notes.clear();
}

// A fixed-width name field: up to the first NUL or all of it.
std::string_view FieldName(const uint8_t* p, size_t width)
{
    const char* text = reinterpret_cast<const char*>(p);
    // strnlen stops at width, so a 16-byte name with no NUL keeps all 16 bytes and never reads
    // past the field.
    return std::string_view(text, strnlen(text, width));
}

std::string SectionLabel(size_t index, const MachSection& section)
{
    // Adds one to the index because symbols and relocations number sections from 1.
    return "section " + std::to_string(index + 1) + " (" + Printable(section.segment) + "," + Printable(section.name) + ")";
}

bool IsZeroFill(uint32_t flags)
{
    const uint32_t type = flags & kSectionTypeMask;
    return type == kSectionZeroFill || type == kSectionGigabyteZeroFill || type == kSectionThreadLocalZeroFill;
}

// Code that makes modules: sections with instructions, and the coalesced and static-initialiser
// code sections of old toolchains that do not always say so. Stub sections (i386
// __IMPORT,__jump_table, ARM __picsymbolstub4) are the linker's to replace and make none.
bool IsCode(std::string_view segment, std::string_view name, uint32_t flags)
{
    // Zero-fill sections have no file bytes. Stub sections are tested before the attribute bits,
    // so they are excluded even when they carry the instruction flags.
    if (IsZeroFill(flags) || (flags & kSectionTypeMask) == kSectionSymbolStubs)
        return false;
    if ((flags & (kSectionPureInstructions | kSectionSomeInstructions)) != 0)
        return true;
    // Falls back on names for old toolchains whose code sections have neither instruction
    // attribute set.
    return segment == "__TEXT" && (name == "__text" || name == "__textcoal_nt" || name == "__StaticInit");
}

// Returns nullptr for a cputype it cannot name; Unsupported then leaves the name out. Every
// machine that IsMachMachineRead accepts has a name here, which ReadRelocations relies on when it
// builds its message.
const char* CpuName(uint32_t cpuType)
{
    switch (cpuType) {
    case kMachCpuI386: return "i386";
    case kMachCpuX86_64: return "x86_64";
    case kMachCpuArm: return "ARM";
    case kMachCpuArm64: return "arm64";
    case 0x0200000C: return "arm64_32";
    case 18: return "PowerPC";
    case 0x01000012: return "PowerPC 64";
    default: return nullptr;
    }
}

std::string Unsupported(uint32_t cpuType, const std::string& detail)
{
    std::string text = "unsupported Mach-O machine";
    if (const char* known = CpuName(cpuType))
        text += std::string(" ") + known;
    // detail is placed inside the parentheses after the cputype, e.g. ", big-endian" for a
    // byte-swapped header.
    text += " (cputype " + Hex(cpuType) + detail + "); only x86_64, arm64, arm64e, ARM and i386 objects are read";
    return text;
}

// Offsets here count from the start of data, not from baseOffset. A command offset of 0 can mean
// "absent", because the header always occupies offset 0.
struct Layout {
    uint64_t commandsEnd = 0;           // where the load commands end
    uint64_t symbolsAt = 0, symbolCount = 0, stringsAt = 0, stringsSize = 0;
    uint64_t symbolCommandAt = 0;       // 0: no LC_SYMTAB
    uint64_t hintsAt = 0, hintsSize = 0, hintCommandAt = 0;
    std::vector<uint64_t> sectionHeaders;   // where each section's header is
};

// Step 1: the header. Sets kind and returns true where the object stops here.
bool ReadHeader(const uint8_t* data, size_t size, uint64_t baseOffset, MachObject& out, Layout& layout, MachKind& kind,
                std::string& error)
{
    // 28 bytes is the 32-bit header; the 64-bit one has a 4-byte reserved field more.
    if (size < 28)
        return Fail(error, baseOffset, "too short for a Mach-O header (" + std::to_string(size) + " bytes)");
    const uint32_t magic = ReadLittle32(data);
    // IsMachO already accepted either byte order, so a mismatch here means a big-endian object.
    // Its cputype is read big-endian so the message can name it. The result is true with kind set,
    // not a failure.
    if (magic != kMagic32 && magic != kMagic64) {
        kind = MachKind::UnsupportedMachine;
        Fail(error, baseOffset, Unsupported(ReadBig32(data + 4), ", big-endian"));
        return true;
    }
    out.is64 = magic == kMagic64;
    const uint64_t headerSize = out.is64 ? 32 : 28;
    if (size < headerSize)
        return Fail(error, baseOffset, "too short for a 64-bit Mach-O header (" + std::to_string(size) + " bytes)");
    out.cpuType = ReadLittle32(data + 4);
    out.cpuSubtype = ReadLittle32(data + 8);
    const uint32_t fileType = ReadLittle32(data + 12);
    const uint32_t commandsSize = ReadLittle32(data + 20);
    out.flags = ReadLittle32(data + 24);
    // Bit 0x01000000 of cputype marks a 64-bit ABI and must match the magic. An arm64 cputype in a
    // 32-bit header is rejected, and so is arm64_32, which IsMachMachineRead does not accept.
    if (!IsMachMachineRead(out.cpuType) || out.is64 != ((out.cpuType & 0x01000000) != 0)) {
        kind = MachKind::UnsupportedMachine;
        Fail(error, baseOffset + 4, Unsupported(out.cpuType, out.is64 ? ", 64-bit header" : ""));
        return true;
    }
    if (fileType != kTypeObject)
        return Fail(error, baseOffset + 12, "Mach-O file of type " + std::to_string(fileType) +
                    ", not a relocatable object (a program or dynamic library holds no patterns)");
    // The subtraction cannot wrap because size >= headerSize was checked. From here on commandsEnd
    // <= size.
    if (commandsSize > size - headerSize)
        return Fail(error, baseOffset + 20, "load commands of " + std::to_string(commandsSize) + " bytes run past the end of the object (" +
                    std::to_string(size) + " bytes)");
    layout.commandsEnd = headerSize + commandsSize;
    return true;
}

// The sections of one LC_SEGMENT(_64) command at `at`, of cmdsize bytes.
bool ReadSegment(const uint8_t* data, uint64_t baseOffset, uint64_t at, uint64_t commandSize, MachObject& out, Layout& layout,
                 std::string& error)
{
    const bool is64 = out.is64;
    // 56 or 72 bytes of segment command come before the section headers, which are 68 or 80 bytes
    // each; nsects is at 48 or 64.
    const uint64_t fixedSize = is64 ? 72 : 56, headerSize = is64 ? 80 : 68;
    if (commandSize < fixedSize)
        return Fail(error, baseOffset + at, "segment command of " + std::to_string(commandSize) + " bytes, too short for one");
    const uint64_t count = ReadLittle32(data + at + (is64 ? 64 : 48));
    // Divides instead of multiplying, so a huge count cannot overflow. For example, a 64-bit
    // command of 232 bytes allows at most (232-72)/80 = 2 sections.
    if (count > (commandSize - fixedSize) / headerSize)
        return Fail(error, baseOffset + at, "segment command claims " + std::to_string(count) + " sections, more than its " +
                    std::to_string(commandSize) + " bytes hold");
    for (uint64_t i = 0; i < count; ++i) {
        // Sections are appended in command order, so index+1 is the section number that symbols
        // and non-external relocations use.
        const uint64_t h = at + fixedSize + i * headerSize;
        const uint8_t* p = data + h;
        MachSection section;
        section.name = FieldName(p, 16);
        section.segment = FieldName(p + 16, 16);
        // In a 32-bit header, addr, size, offset and flags sit at 32, 36, 40 and 56; in a 64-bit
        // header, at 32, 40, 48 and 64. The relocation fields between them are read later through
        // sectionHeaders.
        section.address = is64 ? ReadLittle64(p + 32) : ReadLittle32(p + 32);
        section.dataSize = is64 ? ReadLittle64(p + 40) : ReadLittle32(p + 36);
        section.dataOffset = ReadLittle32(p + (is64 ? 48 : 40));
        section.flags = ReadLittle32(p + (is64 ? 64 : 56));
        section.code = IsCode(section.segment, section.name, section.flags);
        out.sections.push_back(section);
        // Kept parallel to out.sections, so sectionHeaders[s] is the header of sections[s].
        layout.sectionHeaders.push_back(h);
    }
    return true;
}

// Step 2: the load commands, each checked to lie inside sizeofcmds.
bool ReadCommands(const uint8_t* data, uint64_t baseOffset, MachObject& out, Layout& layout, std::string& error)
{
    // ncmds is at header offset 16.
    const uint32_t count = ReadLittle32(data + 16);
    uint64_t at = out.is64 ? 32 : 28;
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes commandsEnd, because each cmdsize is checked against what remains, so
        // this subtraction cannot wrap. Eight bytes are needed for cmd and cmdsize.
        if (layout.commandsEnd - at < 8)
            return Fail(error, baseOffset + at, "load command " + std::to_string(i) + " of " + std::to_string(count) +
                        " starts past the end of the load commands");
        const uint32_t command = ReadLittle32(data + at);
        const uint64_t commandSize = ReadLittle32(data + at + 4);
        // A cmdsize below 8 is rejected too; a cmdsize of 0 would never advance at.
        if (commandSize < 8 || commandSize > layout.commandsEnd - at)
            return Fail(error, baseOffset + at + 4, "load command " + std::to_string(i) + " (" + Hex(command) + ") of " +
                        std::to_string(commandSize) + " bytes does not fit the load commands");
        if (command == kCommandSegment || command == kCommandSegment64) {
            if ((command == kCommandSegment64) != out.is64)
                return Fail(error, baseOffset + at, "a " + std::string(out.is64 ? "32" : "64") + "-bit segment command in a " +
                            (out.is64 ? "64" : "32") + "-bit object");
            if (!ReadSegment(data, baseOffset, at, commandSize, out, layout, error))
                return false;
        } else if (command == kCommandSymbolTable || command == kCommandOptimizationHints) {
            // LC_SYMTAB holds symoff, nsyms, stroff and strsize after its 8-byte head (24 bytes).
            // The hint command holds dataoff and datasize (16 bytes). A later command of the same
            // kind overwrites an earlier one. Commands of any other kind are stepped over.
            const uint64_t needed = command == kCommandSymbolTable ? 24 : 16;
            if (commandSize < needed)
                return Fail(error, baseOffset + at, "load command " + Hex(command) + " of " + std::to_string(commandSize) +
                            " bytes, too short for its fields");
            if (command == kCommandSymbolTable) {
                layout.symbolCommandAt = at;
                layout.symbolsAt = ReadLittle32(data + at + 8);
                layout.symbolCount = ReadLittle32(data + at + 12);
                layout.stringsAt = ReadLittle32(data + at + 16);
                layout.stringsSize = ReadLittle32(data + at + 20);
            } else {
                layout.hintCommandAt = at;
                layout.hintsAt = ReadLittle32(data + at + 8);
                layout.hintsSize = ReadLittle32(data + at + 12);
            }
        }
        at += commandSize;
    }
    return true;
}

// Step 3: where each section's data is. Out of bounds costs a code section, with its reason;
// other sections are not needed.
void CheckSectionData(size_t size, uint64_t baseOffset, const Layout& layout, MachObject& out)
{
    for (size_t s = 0; s < out.sections.size(); ++s) {
        MachSection& section = out.sections[s];
        // dataSize 0 is the mark, read by every later step, for "no usable bytes". A zero-fill
        // section gets it even though its header gives a size.
        if (IsZeroFill(section.flags) || section.dataSize == 0) {
            section.dataSize = 0;
            continue;
        }
        // dataOffset is compared with size first, so size - dataOffset cannot wrap. A non-code
        // section that runs out of bounds loses its bytes silently.
        if (section.dataOffset > size || section.dataSize > size - section.dataOffset) {
            if (section.code)
                Fail(section.problem, baseOffset + layout.sectionHeaders[s], SectionLabel(s, section) + ": data (" +
                     std::to_string(section.dataSize) + " bytes at " + Hex(section.dataOffset) +
                     ") runs past the end of the object (" + std::to_string(size) + " bytes)");
            section.dataSize = 0;
        } else if (section.code && section.dataSize > 0xFFFFFFFFu) {
            Fail(section.problem, baseOffset + layout.sectionHeaders[s], SectionLabel(s, section) + ": code section of " +
                 std::to_string(section.dataSize) + " bytes, too large for a module");
            section.dataSize = 0;
        }
    }
}

// Step 4: the symbol table and its strings.
bool ReadSymbols(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, MachObject& out, std::string& error)
{
    // An object without LC_SYMTAB simply has no symbols.
    if (layout.symbolCommandAt == 0)
        return true;
    const uint64_t entrySize = out.is64 ? 16 : 12;
    // The division keeps symbolCount * entrySize from overflowing.
    if (layout.symbolsAt > size || layout.symbolCount > (size - layout.symbolsAt) / entrySize)
        return Fail(error, baseOffset + layout.symbolCommandAt + 8, "symbol table (" + std::to_string(layout.symbolCount) +
                    " symbols at " + Hex(layout.symbolsAt) + ") runs past the end of the object (" + std::to_string(size) + " bytes)");
    if (layout.stringsAt > size || layout.stringsSize > size - layout.stringsAt)
        return Fail(error, baseOffset + layout.symbolCommandAt + 16, "string table (" + std::to_string(layout.stringsSize) +
                    " bytes at " + Hex(layout.stringsAt) + ") runs past the end of the object (" + std::to_string(size) + " bytes)");
    const char* strings = reinterpret_cast<const char*>(data + layout.stringsAt);
    // Sized to the full count so a relocation's symbol index maps directly to an entry, including
    // entries skipped below.
    out.symbols.resize(static_cast<size_t>(layout.symbolCount));
    for (uint64_t i = 0; i < layout.symbolCount; ++i) {
        const uint64_t at = layout.symbolsAt + i * entrySize;
        const uint8_t* p = data + at;
        MachSymbol& symbol = out.symbols[static_cast<size_t>(i)];
        // nlist layout: n_strx at 0, n_type at 4, n_sect at 5, n_desc at 6, n_value at 8 (4 or 8
        // bytes).
        const uint32_t nameOffset = ReadLittle32(p);
        symbol.type = p[4];
        const uint8_t sectionIndex = p[5];
        symbol.desc = ReadLittle16(p + 6);
        symbol.value = out.is64 ? ReadLittle64(p + 8) : ReadLittle32(p + 8);
        if (nameOffset != 0) {   // 0: no name
            if (nameOffset >= layout.stringsSize)
                return Fail(error, baseOffset + at, "symbol " + std::to_string(i) + " names string table offset " + Hex(nameOffset) +
                            ", past its end (" + std::to_string(layout.stringsSize) + " bytes)");
            const size_t length = strnlen(strings + nameOffset, static_cast<size_t>(layout.stringsSize - nameOffset));
            // strnlen is bounded by the bytes left in the table, so a length that reaches the end
            // means no NUL was found. For example, with strsize 10, offset 7 and "abc"
            // unterminated, 7+3 == 10 and the symbol fails.
            if (nameOffset + length == layout.stringsSize)
                return Fail(error, baseOffset + at, "symbol " + std::to_string(i) + " has a name that does not end inside the string table");
            symbol.name = std::string_view(strings + nameOffset, length);
        }
        // Stabs and symbols not defined in a section (undefined, absolute) skip the section checks
        // and keep their section unset.
        if ((symbol.type & kMachSymbolStab) != 0 || (symbol.type & kMachSymbolTypeMask) != kMachSymbolInSection)
            continue;
        if (sectionIndex == 0 || sectionIndex > out.sections.size())
            return Fail(error, baseOffset + at + 5, "symbol " + std::to_string(i) + " (" + Printable(symbol.name) + ") is in section " +
                        std::to_string(sectionIndex) + ", but the object has " + std::to_string(out.sections.size()));
        const MachSection& section = out.sections[sectionIndex - 1];
        // A label at the very end of its section is fine; one outside it names nothing.
        if (section.dataSize > 0 && (symbol.value < section.address || symbol.value - section.address > section.dataSize)) {
            out.notes.push_back("byte offset " + Hex(baseOffset + at + 8) + ": symbol " + std::to_string(i) + " (" + Printable(symbol.name) +
                                ") at " + Hex(symbol.value) + " lies outside its " + SectionLabel(sectionIndex - 1, section) +
                                " (symbol ignored)");
            continue;
        }
        symbol.section = sectionIndex;
    }
    return true;
}

// Normal form: word 0 is r_address; word 1 holds symbolnum (bits 0-23), pcrel (24), length
// (25-26), extern (27) and type (28-31). Scattered form: word 0 holds address (0-23), type
// (24-27), length (28-29) and pcrel (30); word 1 is a value. mayScatter is false for 64-bit
// objects, where bit 31 of word 0 belongs to the address.
MachRecord DecodeRecord(const uint8_t* p, bool mayScatter)
{
    MachRecord record;
    const uint32_t first = ReadLittle32(p);
    const uint32_t second = ReadLittle32(p + 4);
    if (mayScatter && (first & kScattered) != 0) {
        record.scattered = true;
        record.address = first & 0x00FFFFFF;
        record.type = (first >> 24) & 0xF;
        record.length = (first >> 28) & 3;
        record.pcRelative = ((first >> 30) & 1) != 0;
        record.symbolOrValue = second;
        return record;
    }
    record.address = first;
    record.symbolOrValue = second & 0x00FFFFFF;
    record.pcRelative = ((second >> 24) & 1) != 0;
    record.length = (second >> 25) & 3;
    record.external = ((second >> 27) & 1) != 0;
    record.type = static_cast<uint8_t>(second >> 28);
    return record;
}

// The fixups of one record; false (with problem set) where the record is damaged.
bool AddFixups(const MachObject& out, const MachSection& section, const MachRecord& record, const MachRule& rule,
               std::vector<MachFixup>& fixups, std::string& problem)
{
    const uint64_t size = section.dataSize;
    // address <= size is checked first, so size - address cannot wrap. A zero-width rule must
    // still point inside the section. With size 16 and width 4, address 12 passes and 13 fails.
    if (record.address > size || rule.fieldWidth > size - record.address || (rule.fieldWidth == 0 && record.address >= size)) {
        problem = "patches " + std::to_string(rule.fieldWidth) + " bytes at " + Hex(record.address) +
                  ", past the end of its section (" + std::to_string(size) + " bytes)";
        return false;
    }
    uint32_t symbol = kMachNoSymbol;
    // A scattered record's second word is a value, not an index, so it is not checked.
    if (rule.symbolField && !record.scattered) {
        if (record.external && record.symbolOrValue >= out.symbols.size()) {
            problem = "refers to symbol " + std::to_string(record.symbolOrValue) + ", but the symbol table has " +
                      std::to_string(out.symbols.size());
            return false;
        }
        // A non-external record's value is a 1-based section number; any value up to the section
        // count, including 0, is accepted.
        if (!record.external && record.symbolOrValue > out.sections.size()) {
            problem = "refers to section " + std::to_string(record.symbolOrValue) + ", but the object has " +
                      std::to_string(out.sections.size());
            return false;
        }
        if (record.external)
            symbol = record.symbolOrValue;
    }
    for (uint8_t k = 0; k < rule.spanCount; ++k) {
        // The variable range, cut to the section.
        int64_t start = int64_t(record.address) + rule.spans[k].start;
        int64_t end = start + rule.spans[k].length;
        start = std::max<int64_t>(start, 0);
        end = std::min<int64_t>(end, static_cast<int64_t>(size));
        if (end <= start)
            continue;
        MachFixup fixup;
        fixup.start = static_cast<uint32_t>(start);
        fixup.length = static_cast<uint32_t>(end - start);
        fixup.field = record.address;
        // Only the first span carries the symbol, so each relocation names its symbol once.
        fixup.symbol = k == 0 ? symbol : kMachNoSymbol;
        fixups.push_back(fixup);
    }
    return true;
}

// Step 5: the relocations of one code section. A problem costs the section.
void ReadRelocations(const uint8_t* data, size_t size, uint64_t baseOffset, uint64_t headerAt, size_t index, MachObject& out,
                     std::vector<MachFixup>& fixups)
{
    MachSection& section = out.sections[index];
    const uint8_t* h = data + headerAt;
    // reloff and nreloc sit at 48 and 52 in a 32-bit section header, and at 56 and 60 in a 64-bit
    // one.
    const uint64_t tableAt = ReadLittle32(h + (out.is64 ? 56 : 48));
    const uint64_t count = ReadLittle32(h + (out.is64 ? 60 : 52));
    // Zeroing dataSize makes ParseMachO's copy loop and ReadHints' address table skip this
    // section. Clearing fixups discards what this section gathered so far.
    auto drop = [&](uint64_t at, const std::string& what) {
        Fail(section.problem, baseOffset + at, SectionLabel(index, section) + ": " + what);
        section.dataSize = 0;
        fixups.clear();
    };
    if (count == 0)
        return;
    if (tableAt > size || count > (size - tableAt) / 8)
        return drop(headerAt, "relocations (" + std::to_string(count) + " at " + Hex(tableAt) + ") run past the end of the object (" +
                    std::to_string(size) + " bytes)");
    const bool mayScatter = !out.is64;
    const char* machine = CpuName(out.cpuType);
    MachRule pending;   // the record whose pair comes next
    bool awaitingPair = false;
    uint64_t pendingAt = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = tableAt + i * 8;
        const MachRecord record = DecodeRecord(data + at, mayScatter);
        // The record after a takesPair rule must have that rule's pairType. It is consumed without
        // fixups of its own, and the one after it is read as a new relocation.
        if (awaitingPair) {
            awaitingPair = false;
            if (record.type != pending.pairType)
                return drop(at, "relocation " + std::to_string(i) + " has type " + std::to_string(record.type) +
                            " where the one before it needs its pair (type " + std::to_string(pending.pairType) + ")");
            continue;
        }
        MachRule rule;
        if (!MachRelocationRule(out.cpuType, record, rule))
            return drop(at, "relocation " + std::to_string(i) + " has type " + std::to_string(record.type) +
                        (record.scattered ? " (scattered)" : "") + ", which " + machine + " code does not take there");
        std::string problem;
        if (!AddFixups(out, section, record, rule, fixups, problem))
            return drop(at, "relocation " + std::to_string(i) + " " + problem);
        if (rule.takesPair) {
            awaitingPair = true;
            pending = rule;
            pendingAt = at;
        }
    }
    // A table that ends while still awaiting a pair also costs the section.
    if (awaitingPair)
        drop(pendingAt, "the last relocation lacks the pair it takes");
}

// Decodes ULEB128 and advances p. ok is only ever set to false, so callers start it at true. Input
// that ends before a byte without the high bit, or that carries nonzero bits past 64, fails. For
// example, E5 8E 26 gives 0x65 + (0x0E<<7) + (0x26<<14) = 624485.
uint64_t ReadUleb(const uint8_t*& p, const uint8_t* end, bool& ok)
{
    uint64_t value = 0;
    for (unsigned shift = 0; p < end; shift += 7) {
        const uint8_t byte = *p++;
        if (shift < 64)
            value |= uint64_t(byte & 0x7F) << shift;
        else if ((byte & 0x7F) != 0)
            break;
        if ((byte & 0x80) == 0)
            return value;
    }
    ok = false;
    return 0;
}

// The code section with bytes that holds address, or -1: sections sorted by address.
int64_t CodeSectionAt(const MachObject& object, const std::vector<std::pair<uint64_t, size_t>>& byAddress, uint64_t address)
{
    // upper_bound with the largest index finds the first section starting above address; the one
    // before it is the last start <= address. With sections at 0 (size 0x40) and 0x40 (size 0x20),
    // address 0x48 gives offset 8 in the second section, and 0x60 gives -1 because 0x20 is not <
    // 0x20.
    auto after = std::upper_bound(byAddress.begin(), byAddress.end(), std::make_pair(address, ~size_t(0)));
    if (after == byAddress.begin())
        return -1;
    const size_t s = std::prev(after)->second;
    return address - object.sections[s].address < object.sections[s].dataSize ? static_cast<int64_t>(s) : -1;
}

// Step 6: the linker optimisation hints (arm64). Every instruction a hint names may be rewritten.
bool ReadHints(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, MachObject& out,
               std::vector<std::vector<MachFixup>>& fixups, std::string& error)
{
    if (layout.hintCommandAt == 0 || layout.hintsSize == 0)
        return true;
    if (layout.hintsAt > size || layout.hintsSize > size - layout.hintsAt)
        return Fail(error, baseOffset + layout.hintCommandAt + 8, "linker optimisation hints (" + std::to_string(layout.hintsSize) +
                    " bytes at " + Hex(layout.hintsAt) + ") run past the end of the object (" + std::to_string(size) + " bytes)");
    std::vector<std::pair<uint64_t, size_t>> byAddress;
    // When a section was dropped, a hint pointing into it looks stray, so the note at the end is
    // suppressed rather than misleading.
    bool damagedCode = false;   // a hint may name code of a section that could not be read
    for (size_t s = 0; s < out.sections.size(); ++s) {
        damagedCode = damagedCode || !out.sections[s].problem.empty();
        // ParseMachO runs this after the relocations, so sections they dropped, with dataSize 0,
        // are left out of the lookup.
        if (out.sections[s].code && out.sections[s].dataSize > 0)
            byAddress.emplace_back(out.sections[s].address, s);
    }
    std::sort(byAddress.begin(), byAddress.end());
    const uint8_t* p = data + layout.hintsAt;
    const uint8_t* end = p + layout.hintsSize;
    uint64_t strays = 0, strayAt = 0, strayAddress = 0;
    while (p < end) {
        const uint64_t at = baseOffset + static_cast<uint64_t>(p - data);
        bool ok = true;
        // Each hint is a ULEB128 kind, a count, then count addresses. Kind 0 ends the list and
        // whatever follows is padding.
        const uint64_t kind = ReadUleb(p, end, ok);
        if (ok && kind == 0)
            break;   // the end, then padding
        const uint64_t count = ok ? ReadUleb(p, end, ok) : 0;
        // Each address takes at least one byte, so a count above the bytes left is damage. This
        // also keeps a huge count from looping.
        if (!ok || count > static_cast<uint64_t>(end - p))
            return Fail(error, at, "linker optimisation hint cut short");
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t address = ReadUleb(p, end, ok);
            if (!ok)
                return Fail(error, at, "linker optimisation hint cut short");
            const int64_t s = CodeSectionAt(out, byAddress, address);
            if (s < 0) {
                if (strays++ == 0) {
                    strayAt = at;
                    strayAddress = address;
                }
                continue;
            }
            const uint64_t offset = address - out.sections[s].address;
            MachFixup fixup;
            fixup.start = static_cast<uint32_t>(offset);
            // Covers one 4-byte arm64 instruction, cut at the section's end; an address 2 bytes
            // before the end gives length 2.
            fixup.length = static_cast<uint32_t>(std::min<uint64_t>(4, out.sections[s].dataSize - offset));
            fixup.field = fixup.start;
            fixups[s].push_back(fixup);
        }
    }
    // A single note covers all stray addresses, citing the first.
    if (strays > 0 && !damagedCode)
        out.notes.push_back("byte offset " + Hex(strayAt) + ": linker optimisation hint names " + Hex(strayAddress) +
                            ", in no code section (" + (strays == 1 ? std::string("hint") : std::to_string(strays) + " such addresses") +
                            " ignored)");
    return true;
}

}  // namespace

// Sends the record to its machine's rule table; false for any other machine, or when that table
// rejects the record.
bool MachRelocationRule(uint32_t cpuType, const MachRecord& record, MachRule& out)
{
    switch (cpuType) {
    case kMachCpuX86_64: return MachX86_64Rule(record, out);
    case kMachCpuArm64: return MachArm64Rule(record, out);
    case kMachCpuI386: return MachI386Rule(record, out);
    case kMachCpuArm: return MachArmRule(record, out);
    default: return false;
    }
}

bool IsMachMachineRead(uint32_t cpuType)
{
    return cpuType == kMachCpuI386 || cpuType == kMachCpuX86_64 || cpuType == kMachCpuArm || cpuType == kMachCpuArm64;
}

// Accepts both byte orders, so a big-endian object reaches ReadHeader and is reported as an
// unsupported machine rather than as not Mach-O.
bool IsMachO(const uint8_t* data, size_t size)
{
    if (size < 4)
        return false;
    const uint32_t little = ReadLittle32(data), big = ReadBig32(data);
    return little == kMagic32 || little == kMagic64 || big == kMagic32 || big == kMagic64;
}

std::string MachArchitectureName(uint32_t cpuType, uint32_t cpuSubtype)
{
    // For example, arm64 subtype 0x80000002 masks to 2 and gives "arm64e".
    const uint32_t subtype = cpuSubtype & 0x00FFFFFF;   // without the capability bits
    switch (cpuType) {
    case kMachCpuI386:
        return "i386";
    case kMachCpuX86_64:
        return subtype == 8 ? "x86_64h" : "x86_64";
    case kMachCpuArm64:
        return subtype == 2 ? "arm64e" : "arm64";
    case 0x0200000C:
        return "arm64_32";
    case kMachCpuArm:
        switch (subtype) {
        case 5: return "armv4t";
        case 6: return "armv6";
        case 7: return "armv5";
        case 9: return "armv7";
        case 10: return "armv7f";
        case 11: return "armv7s";
        case 12: return "armv7k";
        case 13: return "armv8";
        case 14: return "armv6m";
        case 15: return "armv7m";
        case 16: return "armv7em";
        default: return "arm";
        }
    case 18:
        return "ppc";
    case 0x01000012:
        return "ppc64";
    default:
        return "cputype " + Hex(cpuType) + ", subtype " + Hex(cpuSubtype);
    }
}

// Returns false with error set when the object cannot be read at all. Returns true with kind
// UnsupportedMachine and error set for a machine it does not read. Otherwise returns true with
// kind Object, where a code section that failed has its problem set and dataSize 0.
bool ParseMachO(const uint8_t* data, size_t size, uint64_t baseOffset, MachObject& out, MachKind& kind, std::string& error)
{
    Reset(out);
    kind = MachKind::Object;
    if (!IsMachO(data, size))
        return Fail(error, baseOffset, "not a Mach-O object (no 0xFEEDFACE or 0xFEEDFACF signature)");
    Layout layout;
    if (!ReadHeader(data, size, baseOffset, out, layout, kind, error))
        return false;
    if (kind != MachKind::Object)
        return true;
    if (!ReadCommands(data, baseOffset, out, layout, error))
        return false;
    CheckSectionData(size, baseOffset, layout, out);
    if (!ReadSymbols(data, size, baseOffset, layout, out, error))
        return false;
    // One vector per section, indexed like out.sections, so hints can add to any section after its
    // relocations.
    std::vector<std::vector<MachFixup>> fixups(out.sections.size());
    for (size_t s = 0; s < out.sections.size(); ++s) {
        if (out.sections[s].code && out.sections[s].dataSize > 0)
            ReadRelocations(data, size, baseOffset, layout.sectionHeaders[s], s, out, fixups[s]);
    }
    if (out.cpuType == kMachCpuArm64 && !ReadHints(data, size, baseOffset, layout, out, fixups, error))
        return false;
    for (size_t s = 0; s < out.sections.size(); ++s) {
        MachSection& section = out.sections[s];
        // firstFixup is set even for empty sections, so it always indexes into the single list.
        section.firstFixup = out.fixups.size();
        if (section.dataSize == 0)
            continue;
        // Relocation order and hint order interleave, so each section's fixups are sorted by start
        // before they are joined.
        std::sort(fixups[s].begin(), fixups[s].end(), [](const MachFixup& a, const MachFixup& b) { return a.start < b.start; });
        out.fixups.insert(out.fixups.end(), fixups[s].begin(), fixups[s].end());
        section.fixupCount = fixups[s].size();
    }
    return true;
}

}  // namespace flair
