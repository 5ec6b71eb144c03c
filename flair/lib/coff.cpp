/*
 * Reads a COFF object, regular or bigobj, from a byte range and sorts it into a real object, an
 * import member, a member without machine code or one for an unread machine. ParseCoff checks
 * every header and table against the bytes present, then fills CoffObject with symbols, sections
 * and relocations. Symbols are read before sections, so that each relocation can be checked
 * against them. RelocationWidth gives the bytes a relocation type patches; ParseCoff uses it to
 * reject unknown types and out-of-range patches and stores it in each relocation. Every error
 * names the absolute byte offset, baseOffset plus the position inside the object.
 */
#include "coff.h"

#include "armrules.h"
#include "readbytes.h"

#include <cstring>

namespace flair {

namespace {

// Sizes of the on-disk records; a symbol record is 18 or 20 bytes by header kind, chosen in
// ParseCoff.
const size_t kFileHeaderSize = 20;
const size_t kBigobjHeaderSize = 56;
const size_t kSectionHeaderSize = 40;
const size_t kRelocationSize = 10;

// {D1BAA1C7-BAEE-4BA9-AF20-FAF66AA4DCB8}, as stored.
const uint8_t kBigobjClassId[16] = {0xC7, 0xA1, 0xBA, 0xD1, 0xEE, 0xBA, 0xA9, 0x4B,
                                    0xAF, 0x20, 0xFA, 0xF6, 0x6A, 0xA4, 0xDC, 0xB8};

bool IsReadMachine(uint16_t machine)
{
    return machine == kMachineI386 || machine == kMachineAmd64 || IsArmMachine(machine);
}

// Always returns false, so a caller can return Fail(...) directly; the offset is shown in hex.
bool Fail(std::string& error, uint64_t offset, const std::string& what)
{
    error = "byte offset " + Hex(offset) + ": " + what;
    return false;
}

// The ELF and LLVM bitcode signatures are tested first, because such a file's first two bytes
// would otherwise be read as some machine number; for example machine 0x0200 gives "unsupported
// machine" with its hex value, then " (IA-64)" and the list of machines read.
std::string MachineDescription(const uint8_t* data, size_t size, uint16_t machine)
{
    if (size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0)
        return "an ELF object, not COFF";
    if (size >= 4 && std::memcmp(data, "BC\xC0\xDE", 4) == 0)
        return "LLVM bitcode, not a COFF object";
    const char* known = nullptr;
    switch (machine) {
    case 0x01C0: known = "ARM"; break;
    case 0x01C2: known = "ARM Thumb"; break;
    case 0x01C4: known = "ARMv7 Thumb-2"; break;
    case 0xAA64: known = "ARM64"; break;
    case 0xA641: known = "ARM64EC"; break;
    case 0xA64E: known = "ARM64X"; break;
    case 0x0200: known = "IA-64"; break;
    case 0x0166: known = "MIPS"; break;
    case 0x01F0: known = "PowerPC"; break;
    case 0x5064: known = "RISC-V 64"; break;
    default: break;
    }
    std::string text = "unsupported machine " + Hex(machine);
    if (known != nullptr)
        text += std::string(" (") + known + ")";
    return text + "; only i386, AMD64, ARM Thumb-2 and ARM64 objects are read";
}

// Field widths from the PE/COFF relocation types.
int I386Width(uint16_t type)
{
    switch (type) {
    case 0x0000: return 0;   // ABSOLUTE: no-op
    case 0x0001:             // DIR16
    case 0x0002:             // REL16
    case 0x0009:             // SEG12
    case 0x000A: return 2;   // SECTION
    case 0x0006:             // DIR32
    case 0x0007:             // DIR32NB
    case 0x000B:             // SECREL
    case 0x000C:             // TOKEN
    case 0x0014: return 4;   // REL32
    case 0x000D: return 1;   // SECREL7
    default: return -1;
    }
}

int Amd64Width(uint16_t type)
{
    switch (type) {
    case 0x0000: return 0;   // ABSOLUTE: no-op
    case 0x0001: return 8;   // ADDR64
    case 0x0002:             // ADDR32
    case 0x0003:             // ADDR32NB
    case 0x0004: case 0x0005: case 0x0006: case 0x0007: case 0x0008: case 0x0009:   // REL32, REL32_1..5
    case 0x000B:             // SECREL
    case 0x000D:             // TOKEN
    case 0x000E:             // SREL32
    case 0x0010: return 4;   // SSPAN32
    case 0x000A: return 2;   // SECTION
    case 0x000C: return 1;   // SECREL7
    case 0x000F: return 0;   // PAIR: carries a displacement for the SSPAN32 before it, patches nothing
    default: return -1;
    }
}

// "//" section names carry the string table offset in base64 (A-Z a-z 0-9 + /), big-endian.
bool DecodeBase64Offset(const uint8_t* text, size_t length, uint64_t& value)
{
    value = 0;
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        int digit;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        else return false;
        value = value * 64 + digit;   // at most 6 digits: no overflow
    }
    return true;
}

// Because size counts the 4-byte size field, a name can only start at offset 4 or later; a size of
// 0 makes every lookup fail.
struct StringTable {
    const uint8_t* data = nullptr;
    uint32_t size = 0;   // including the 4-byte size field; 0 when absent
};

// Looks up a NUL-terminated name at `offset` in the string table.
bool TableName(const StringTable& table, uint64_t offset, std::string_view& name)
{
    // Offsets below 4 would fall inside the size field.
    if (offset < 4 || offset >= table.size)
        return false;
    const char* start = reinterpret_cast<const char*>(table.data + offset);
    // The search is bounded by the table's end, so a name without a NUL inside the table fails
    // instead of reading past it.
    const void* nul = std::memchr(start, 0, table.size - offset);
    if (nul == nullptr)
        return false;
    name = std::string_view(start, static_cast<const char*>(nul) - start);
    return true;
}

// The 8-byte name field is NUL-padded; an 8-character name has no NUL, so the length stops at 8.
// The view points into the input bytes, which must outlive any name taken from it.
std::string_view FixedName(const uint8_t* field)
{
    const char* start = reinterpret_cast<const char*>(field);
    size_t length = 0;
    while (length < 8 && start[length] != '\0')
        ++length;
    return std::string_view(start, length);
}

// Leaves an empty result, so a failed or code-free parse carries nothing from the object or from
// an earlier call.
void Reset(CoffObject& object)
{
    object.machine = 0;
    object.bigobj = false;
    object.sections.clear();
    object.symbols.clear();
    object.relocations.clear();
}

// Sections are numbered from 1 in messages, as COFF symbols count them.
std::string SectionLabel(size_t index, std::string_view name)
{
    return "section " + std::to_string(index + 1) + " (" + Printable(name) + ")";
}

}  // namespace

// Any machine other than i386, AMD64 or an ARM one gets -1.
int RelocationWidth(uint16_t machine, uint16_t type)
{
    if (machine == kMachineI386)
        return I386Width(type);
    if (machine == kMachineAmd64)
        return Amd64Width(type);
    if (IsArmMachine(machine))
        return ArmRelocationWidth(machine, type);
    return -1;
}

// Returns false only for a malformed object. An object for an unread machine returns true with
// kind UnsupportedMachine and error set; otherwise error is left as it was on success.
bool ParseCoff(const uint8_t* data, size_t size, uint64_t baseOffset, CoffObject& out, CoffKind& kind, std::string& error)
{
    Reset(out);
    kind = CoffKind::Object;
    if (size < 4)
        return Fail(error, baseOffset, "too short for a COFF header (" + std::to_string(size) + " bytes)");

    uint16_t machine = ReadLittle16(data);
    uint64_t sectionCount, symbolTableOffset, symbolCount, sectionHeadersOffset;
    size_t symbolSize;

    // Machine 0 followed by 0xFFFF marks an import or extended header, whose version is at byte 4;
    // version 0 is an import member, which has nothing more to read.
    if (machine == 0 && ReadLittle16(data + 2) == 0xFFFF) {
        if (size < 6)
            return Fail(error, baseOffset, "too short for an import or extended object header");
        uint16_t version = ReadLittle16(data + 4);
        if (version == 0) {
            kind = CoffKind::ImportMember;
            return true;
        }
        // Any one of these three tests failing makes the member NoCode.
        if (version < 2 || size < kBigobjHeaderSize || std::memcmp(data + 12, kBigobjClassId, 16) != 0) {
            kind = CoffKind::NoCode;   // link-time code generation object: intermediate code only
            return true;
        }
        out.bigobj = true;
        // In the bigobj header the machine is at 6, the section count at 44, the symbol table
        // offset at 48 and its count at 52; section headers follow the 56-byte header directly,
        // and symbol records are 20 bytes because their section number is 32-bit.
        machine = ReadLittle16(data + 6);
        sectionCount = ReadLittle32(data + 44);
        symbolTableOffset = ReadLittle32(data + 48);
        symbolCount = ReadLittle32(data + 52);
        sectionHeadersOffset = kBigobjHeaderSize;
        symbolSize = 20;
    } else {
        // The error points at byte 0, where a regular header keeps its machine.
        if (machine != 0 && !IsReadMachine(machine)) {
            kind = CoffKind::UnsupportedMachine;
            error = "byte offset " + Hex(baseOffset) + ": " + MachineDescription(data, size, machine);
            return true;
        }
        if (size < kFileHeaderSize)
            return Fail(error, baseOffset, "too short for a COFF header (" + std::to_string(size) + " bytes)");
        sectionCount = ReadLittle16(data + 2);
        symbolTableOffset = ReadLittle32(data + 8);
        symbolCount = ReadLittle32(data + 12);
        // Section headers follow the optional header, whose size is stored at byte 16.
        sectionHeadersOffset = kFileHeaderSize + ReadLittle16(data + 16);
        symbolSize = 18;
    }
    // Machine-independent objects carry no machine code; their tables are still checked, so
    // that a file of garbage that happens to start with two zero bytes is not taken for one.
    const bool machineNeutral = machine == 0;
    // Reached only by a bigobj header, whose machine is at byte 6; the regular path has already
    // sorted unread machines out.
    if (!machineNeutral && !IsReadMachine(machine)) {
        kind = CoffKind::UnsupportedMachine;
        error = "byte offset " + Hex(baseOffset + 6) + ": " + MachineDescription(data, size, machine);
        return true;
    }
    out.machine = machine;

    // Tables against the bytes present; all arithmetic in 64 bits on 32-bit inputs.
    if (sectionHeadersOffset > size || sectionCount > (size - sectionHeadersOffset) / kSectionHeaderSize)
        return Fail(error, baseOffset + 2, std::to_string(sectionCount) + " section headers at " + Hex(sectionHeadersOffset) +
                    " run past the end of the object (" + std::to_string(size) + " bytes)");

    StringTable strings;
    // With no symbols and a zero offset there is no symbol table and so no string table; otherwise
    // the string table starts right after the last symbol record.
    if (symbolCount > 0 || symbolTableOffset != 0) {
        if (symbolTableOffset > size || symbolCount > (size - symbolTableOffset) / symbolSize)
            return Fail(error, baseOffset + (out.bigobj ? 48 : 8), "symbol table (" + std::to_string(symbolCount) + " records at " +
                        Hex(symbolTableOffset) + ") runs past the end of the object (" + std::to_string(size) + " bytes)");
        uint64_t stringsAt = symbolTableOffset + symbolCount * symbolSize;
        // Cannot wrap: the test above keeps stringsAt at or below size.
        uint64_t left = size - stringsAt;
        if (left >= 4) {
            uint32_t stringsSize = ReadLittle32(data + stringsAt);
            if (stringsSize > left)
                return Fail(error, baseOffset + stringsAt, "string table size " + std::to_string(stringsSize) +
                            " runs past the end of the object (" + std::to_string(left) + " bytes left)");
            // A size below 4, such as 0, is taken as no string table.
            if (stringsSize >= 4) {
                strings.data = data + stringsAt;
                strings.size = stringsSize;
            }
        } else if (left != 0) {
            return Fail(error, baseOffset + stringsAt, "string table cut short: " + std::to_string(left) + " bytes, its size field needs 4");
        }
    }

    // Symbols first: relocations are checked against them.
    out.symbols.resize(symbolCount);
    for (uint64_t i = 0; i < symbolCount; ++i) {
        const uint8_t* record = data + symbolTableOffset + i * symbolSize;
        const uint64_t recordAt = baseOffset + symbolTableOffset + i * symbolSize;
        CoffSymbol& symbol = out.symbols[i];
        // A name whose first four bytes are zero is a long name, with its string table offset in
        // bytes 4 to 7.
        if (ReadLittle32(record) == 0) {
            uint32_t nameOffset = ReadLittle32(record + 4);
            if (!TableName(strings, nameOffset, symbol.name))
                return Fail(error, recordAt + 4, "symbol " + std::to_string(i) + " names string table offset " + Hex(nameOffset) +
                            (nameOffset >= 4 && nameOffset < strings.size ? ", where no name ends inside the table"
                                                                           : ", outside the string table (" + std::to_string(strings.size) + " bytes)"));
        } else {
            symbol.name = FixedName(record);
        }
        symbol.value = ReadLittle32(record + 8);
        if (out.bigobj) {
            symbol.section = static_cast<int32_t>(ReadLittle32(record + 12));
            symbol.type = ReadLittle16(record + 16);
            symbol.storageClass = record[18];
            symbol.auxCount = record[19];
        } else {
            // The cast sign-extends, so the special negative section numbers keep their sign.
            symbol.section = static_cast<int16_t>(ReadLittle16(record + 12));
            symbol.type = ReadLittle16(record + 14);
            symbol.storageClass = record[16];
            symbol.auxCount = record[17];
        }
        // Allowed values run from -2 through sectionCount; section numbers count from 1, and 0 and
        // the negatives are special.
        if (symbol.section < -2 || (symbol.section > 0 && static_cast<uint64_t>(symbol.section) > sectionCount))
            return Fail(error, recordAt + 12, "symbol " + std::to_string(i) + " (" + Printable(symbol.name) + ") is in section " +
                        std::to_string(symbol.section) + ", but the object has " + std::to_string(sectionCount));
        // i is below symbolCount, so the right side cannot wrap; with 5 symbols, symbol 3 may have
        // at most 1 auxiliary record.
        if (symbol.auxCount > symbolCount - 1 - i)
            return Fail(error, recordAt + symbolSize - 1, "symbol " + std::to_string(i) + " has " + std::to_string(symbol.auxCount) +
                        " auxiliary records, past the end of the symbol table");
        for (uint64_t k = 1; k <= symbol.auxCount; ++k)
            out.symbols[i + k].isAux = true;
        // Skips the auxiliary records, which keep only isAux, so a relocation pointing at one is
        // refused below.
        i += symbol.auxCount;
    }

    out.sections.resize(sectionCount);
    for (uint64_t s = 0; s < sectionCount; ++s) {
        const uint64_t headerAt = sectionHeadersOffset + s * kSectionHeaderSize;
        const uint8_t* header = data + headerAt;
        CoffSection& section = out.sections[s];

        section.name = FixedName(header);
        // "/" followed by decimal digits or "//" followed by base64 gives a string table offset:
        // "/4" means offset 4. A lone "/" is kept as the name.
        if (section.name.size() > 1 && section.name[0] == '/') {
            uint64_t nameOffset = 0;
            bool valid;
            if (section.name[1] == '/') {
                valid = DecodeBase64Offset(header + 2, section.name.size() - 2, nameOffset);
            } else {
                valid = true;
                for (size_t k = 1; k < section.name.size(); ++k) {
                    char c = section.name[k];
                    valid = valid && c >= '0' && c <= '9';
                    // The value keeps accumulating after a bad character, but valid is then false
                    // and the value is discarded.
                    nameOffset = nameOffset * 10 + (c - '0');   // at most 7 digits
                }
            }
            std::string_view longName;
            if (!valid)
                return Fail(error, baseOffset + headerAt, "section " + std::to_string(s + 1) + " has the malformed long name \"" +
                            Printable(section.name) + "\"");
            if (!TableName(strings, nameOffset, longName))
                return Fail(error, baseOffset + headerAt, "section " + std::to_string(s + 1) + " name \"" + Printable(section.name) +
                            "\" points outside the string table (" + std::to_string(strings.size) + " bytes)");
            section.name = longName;
        }
        // Message parts are made only when a message is: this loop runs for every section.
        auto label = [&] { return SectionLabel(s, section.name); };

        section.characteristics = ReadLittle32(header + 36);
        uint32_t rawSize = ReadLittle32(header + 16);
        uint32_t rawOffset = ReadLittle32(header + 20);
        // Uninitialized-data sections take no bytes in the file, so their offset is not checked
        // and dataOffset and dataSize are left as they were.
        if ((section.characteristics & kSectionUninitialized) == 0 && rawSize > 0) {
            if (rawOffset > size || rawSize > size - rawOffset)
                return Fail(error, baseOffset + headerAt + 16, label() + ": data (" + std::to_string(rawSize) + " bytes at " + Hex(rawOffset) +
                            ") runs past the end of the object (" + std::to_string(size) + " bytes)");
            section.dataOffset = rawOffset;
            section.dataSize = rawSize;
        }

        uint64_t relocationsAt = ReadLittle32(header + 24);
        uint64_t relocationCount = ReadLittle16(header + 32);
        uint64_t first = 0;
        if (relocationCount == 0xFFFF && (section.characteristics & kSectionRelocOverflow) != 0) {
            // The real count sits in the first record's address field and counts that record too.
            if (relocationsAt > size || size - relocationsAt < kRelocationSize)
                return Fail(error, baseOffset + headerAt + 24, label() + ": relocation table at " + Hex(relocationsAt) + " is past the end of the object");
            relocationCount = ReadLittle32(data + relocationsAt);
            // Starting at 1 skips the record that holds the count, so a correct count is at least
            // 1.
            first = 1;
            if (relocationCount == 0)
                return Fail(error, baseOffset + relocationsAt, label() + ": extended relocation count is 0");
        }
        if (relocationCount == 0)
            continue;
        // The same overflow-free bounds test as for the section headers.
        if (relocationsAt > size || relocationCount > (size - relocationsAt) / kRelocationSize)
            return Fail(error, baseOffset + headerAt + 24, label() + ": " + std::to_string(relocationCount) + " relocations at " +
                        Hex(relocationsAt) + " run past the end of the object (" + std::to_string(size) + " bytes)");
        // Relocations of all sections share one vector; each section records where its run starts
        // and how long it is.
        section.firstRelocation = out.relocations.size();
        out.relocations.reserve(out.relocations.size() + (relocationCount - first));
        for (uint64_t r = first; r < relocationCount; ++r) {
            const uint64_t recordAt = relocationsAt + r * kRelocationSize;
            const uint8_t* record = data + recordAt;
            CoffRelocation relocation;
            relocation.offset = ReadLittle32(record);
            relocation.symbolIndex = ReadLittle32(record + 4);
            relocation.type = ReadLittle16(record + 8);
            auto which = [&] { return label() + ": relocation " + std::to_string(r); };
            if (relocation.symbolIndex >= symbolCount)
                return Fail(error, baseOffset + recordAt + 4, which() + " refers to symbol " + std::to_string(relocation.symbolIndex) +
                            ", but the symbol table has " + std::to_string(symbolCount));
            if (out.symbols[relocation.symbolIndex].isAux)
                return Fail(error, baseOffset + recordAt + 4, which() + " refers to symbol table record " +
                            std::to_string(relocation.symbolIndex) + ", an auxiliary record");
            // Machine-neutral objects give width 0 for any type: their tables are checked for
            // consistency only and discarded below.
            int width = machineNeutral ? 0 : RelocationWidth(machine, relocation.type);
            if (width < 0)
                return Fail(error, baseOffset + recordAt + 8, which() + " has unknown type " + Hex(relocation.type));
            relocation.width = static_cast<uint8_t>(width);
            // The sum is in 64 bits so it cannot wrap: 4 bytes at 0x1C fit a 0x20-byte section, 4
            // bytes at 0x1D do not.
            if (width > 0 && uint64_t(relocation.offset) + relocation.width > rawSize)
                return Fail(error, baseOffset + recordAt, which() + " patches " + std::to_string(width) + " bytes at " +
                            Hex(relocation.offset) + ", past the end of its section (" + std::to_string(rawSize) + " bytes)");
            out.relocations.push_back(relocation);
        }
        section.relocationCount = out.relocations.size() - section.firstRelocation;
    }
    // After the checks pass, a machine-neutral object is emptied, so callers see no tables for a
    // NoCode kind.
    if (machineNeutral) {
        Reset(out);
        kind = CoffKind::NoCode;
    }
    return true;
}

}  // namespace flair
