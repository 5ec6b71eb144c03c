/*
 * Parses a COFF object held in memory into a CoffObject in four steps driven by ParseCoff.
 * ReadHeader sorts the header into regular, bigobj, import member, link-time code or unsupported
 * machine, and fills a Layout with table positions. CheckTables bounds the section headers, symbol
 * table and string table against the byte count. ReadSymbols decodes the symbol records and marks
 * auxiliary ones. ReadSections then resolves section names and reads each section's data and
 * relocations into the one shared relocation list. Symbols must be read before sections because
 * every relocation is checked against them; header, table and name damage fails the whole object,
 * while damage inside one section is kept in that section's problem.
 */
#include "objects/coff/coff.h"

#include "io/readbytes.h"
#include "objects/coff/armrules.h"

#include <algorithm>
#include <cstring>

namespace flair {

namespace {

// Sizes of the fixed records. The bounds checks below divide the bytes left by these rather than
// multiply a count by them, so a huge 32-bit count cannot wrap.
const size_t kFileHeaderSize = 20;
const size_t kBigobjHeaderSize = 56;
const size_t kSectionHeaderSize = 40;
const size_t kRelocationSize = 10;

// {D1BAA1C7-BAEE-4BA9-AF20-FAF66AA4DCB8}, as stored.
const uint8_t kBigobjClassId[16] = {0xC7, 0xA1, 0xBA, 0xD1, 0xEE, 0xBA, 0xA9, 0x4B,
                                    0xAF, 0x20, 0xFA, 0xF6, 0x6A, 0xA4, 0xDC, 0xB8};

// {0CB3FE38-D9A5-4DAB-AC9B-D6B6222653C2}, as stored: the anonymous object of cl /GL.
const uint8_t kLinkTimeCodeClassId[16] = {0x38, 0xFE, 0xB3, 0x0C, 0xA5, 0xD9, 0xAB, 0x4D,
                                          0xAC, 0x9B, 0xD6, 0xB6, 0x22, 0x26, 0x53, 0xC2};
// Both the link-time-code and the bigobj tests compare 16 bytes here, so either needs at least 28
// bytes of header.
const size_t kClassIdOffset = 12;   // after Sig1, Sig2, Version, Machine, TimeDateStamp

// Shared by the bitcode and the cl /GL messages, appended after the kind of object found.
const char kLinkTimeCodeAdvice[] =
    "compiled for link-time code generation: no machine code; rebuild without /GL or -flto";

// Four bytes are required before either memcmp, so a shorter buffer is never read past its end.
bool IsBitcode(const uint8_t* data, size_t size)
{
    return size >= 4 && (std::memcmp(data, "BC\xC0\xDE", 4) == 0 || std::memcmp(data, "\xDE\xC0\x17\x0B", 4) == 0);
}

// Always returns false, so a caller can write return Fail(...). Callers pass offsets that already
// include baseOffset, so the message points into the enclosing file.
bool Fail(std::string& error, uint64_t offset, const std::string& what)
{
    error = "byte offset " + Hex(offset) + ": " + what;
    return false;
}

// Builds the message for a header whose machine is not read. It first rules out files that are not
// COFF at all, so the message says what they are instead.
std::string MachineDescription(const uint8_t* data, size_t size, uint16_t machine)
{
    if (size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0)
        return "an ELF object, not COFF";
    // Text: a GNU ld script such as Debian's libm.a ("/* GNU ld script */ GROUP ( ... )").
    const size_t head = std::min<size_t>(size, 64);
    // Only the first 64 bytes (at least 4) are tested for printable ASCII or whitespace, but the
    // keyword search that follows scans all size bytes.
    if (head >= 4 && std::all_of(data, data + head, [](uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'; })) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const bool script = text.find("GROUP") != std::string_view::npos || text.find("INPUT") != std::string_view::npos;
        return script ? "a text file, a linker script naming other libraries: give pcf those libraries"
                      : "a text file, not an object or library";
    }
    // A few other known machine values get a name in the message; any unlisted value is shown only
    // in hex.
    const char* known = nullptr;
    switch (machine) {
    case 0x01C0: known = "ARM"; break;
    case 0x01C2: known = "ARM Thumb"; break;
    case 0xA641: known = "ARM64EC"; break;
    case 0xA64E: known = "ARM64X"; break;
    case 0x0200: known = "IA-64"; break;
    case 0x0166: known = "MIPS"; break;
    case 0x01F0: known = "PowerPC"; break;
    case 0x5064: known = "RISC-V 64"; break;
    default: break;
    }
    // Example: machine 0x01C0 gives the hex value followed by " (ARM)", then the list of machines
    // that are read.
    std::string text = "unsupported machine " + Hex(machine);
    if (known != nullptr)
        text += std::string(" (") + known + ")";
    return text + "; only i386, AMD64, ARM Thumb-2 and ARM64 objects are read";
}

// Field widths from the PE/COFF relocation types.
int I386Width(uint16_t type)
{
    // A result of -1 makes CheckRelocation reject the record as an unknown type; types of width 0
    // are kept but patch nothing.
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
    // REL32_1 to REL32_5 still patch 4 bytes; the suffix counts bytes between the field and the
    // end of the instruction, not the field's width.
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
    // Digits accumulate from 0. An empty text is rejected rather than read as offset 0.
    value = 0;
    if (length == 0)
        return false;
    // Example: "BA" gives 1 * 64 + 0 = 64.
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

// data points at the size field, so name offsets count from the table's start, as symbol and
// section names give them.
struct StringTable {
    const uint8_t* data = nullptr;
    uint32_t size = 0;   // including the 4-byte size field; 0 when absent
};

// Looks up a NUL-terminated name at `offset` in the string table.
bool TableName(const StringTable& table, uint64_t offset, std::string_view& name)
{
    // Offsets 0 to 3 fall inside the size field. A size of 0 (no table) rejects every offset.
    if (offset < 4 || offset >= table.size)
        return false;
    const char* start = reinterpret_cast<const char*>(table.data + offset);
    // The NUL must lie inside the table; searching only table.size - offset bytes keeps memchr
    // within the object.
    const void* nul = std::memchr(start, 0, table.size - offset);
    if (nul == nullptr)
        return false;
    name = std::string_view(start, static_cast<const char*>(nul) - start);
    return true;
}

// An 8-byte name field is NUL-padded and has no terminator when all 8 bytes are used, so at most 8
// characters are taken.
std::string_view FixedName(const uint8_t* field)
{
    const char* start = reinterpret_cast<const char*>(field);
    size_t length = 0;
    while (length < 8 && start[length] != '\0')
        ++length;
    return std::string_view(start, length);
}

// The vectors are cleared rather than replaced, so their capacity survives when one CoffObject is
// reused.
void Reset(CoffObject& object)
{
    object.machine = 0;
    object.bigobj = false;
    object.stringTableSize = 0;
    object.sections.clear();
    object.symbols.clear();
    object.relocations.clear();
}

std::string SectionLabel(size_t index, std::string_view name)
{
    // Messages number sections from 1, as symbol section numbers count them: index 0 reads
    // "section 1 (...)".
    return "section " + std::to_string(index + 1) + " (" + Printable(name) + ")";
}

// AMD64 PAIR (after SSPAN32) and ARM PAIR records hold, where a relocation names its symbol,
// a displacement for the record before them. They patch nothing and name nothing.
bool IsPairRecord(uint16_t machine, uint16_t type)
{
    // Only these two machine and type pairs are skipped; the other machines' types are all handled
    // by the width tables.
    return (machine == kMachineAmd64 && type == 0x000F) || (machine == kMachineArmThumb2 && type == 0x0016);
}

}  // namespace

// Dispatches on machine. Any machine that is not read, 0 included, gives -1.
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

namespace {

// Where the tables are, as the file header gives them.
struct Layout {
    // Counts are held in 64 bits so their products with record sizes cannot wrap.
    uint64_t sectionCount = 0;
    uint64_t sectionHeadersOffset = 0;
    uint64_t symbolTableOffset = 0;
    uint64_t symbolCount = 0;
    // 18 for regular symbol records, 20 for bigobj ones.
    size_t symbolSize = 0;
};

// The machines whose code becomes modules.
bool IsReadMachine(uint16_t machine)
{
    // Machine 0 is not listed here; callers test it separately as the machine-neutral case.
    return machine == kMachineI386 || machine == kMachineAmd64 || IsArmMachine(machine);
}

// Step 1: which kind of header, the machine and where the tables are. Returns false on an
// error; sets kind and returns true where the object stops here (no code, other machine).
bool ReadHeader(const uint8_t* data, size_t size, uint64_t baseOffset, CoffObject& out, Layout& layout, CoffKind& kind,
                std::string& error)
{
    // Four bytes cover both bitcode magics and the two 16-bit fields that mark an anonymous
    // header.
    if (size < 4)
        return Fail(error, baseOffset, "too short for a COFF header (" + std::to_string(size) + " bytes)");
    // Bitcode is tested first, since its first bytes would otherwise be read as a machine number.
    if (IsBitcode(data, size)) {
        kind = CoffKind::LinkTimeCode;
        error = "byte offset " + Hex(baseOffset) + ": LLVM bitcode, " + kLinkTimeCodeAdvice;
        return true;
    }
    uint16_t machine = ReadLittle16(data);
    uint64_t machineAt = 0;
    // 00 00 FF FF (Sig1 0, Sig2 0xFFFF) starts import members, anonymous objects and bigobj alike.
    if (machine == 0 && ReadLittle16(data + 2) == 0xFFFF) {
        if (size < 6)
            return Fail(error, baseOffset, "too short for an import or extended object header");
        uint16_t version = ReadLittle16(data + 4);
        if (version == 0) {
            kind = CoffKind::ImportMember;
            return true;
        }
        // With fewer than 28 bytes there is no class id to compare, and the bigobj test that
        // follows then yields NoCode.
        const bool classIdPresent = size >= kClassIdOffset + 16;
        if (classIdPresent && std::memcmp(data + kClassIdOffset, kLinkTimeCodeClassId, 16) == 0) {
            kind = CoffKind::LinkTimeCode;
            error = "byte offset " + Hex(baseOffset) + ": cl /GL object, " + kLinkTimeCodeAdvice;
            return true;
        }
        // Bigobj needs version 2 or above, the full 56-byte header and its class id. Anything else
        // that starts 00 00 FF FF is taken as NoCode.
        if (version < 2 || size < kBigobjHeaderSize || std::memcmp(data + kClassIdOffset, kBigobjClassId, 16) != 0) {
            kind = CoffKind::NoCode;   // an anonymous object of another class: no machine code we know of
            return true;
        }
        out.bigobj = true;
        machine = ReadLittle16(data + 6);
        machineAt = 6;
        // Bigobj fields: NumberOfSections at 44, PointerToSymbolTable at 48, NumberOfSymbols at
        // 52. Section headers follow the 56-byte header directly.
        layout.sectionCount = ReadLittle32(data + 44);
        layout.symbolTableOffset = ReadLittle32(data + 48);
        layout.symbolCount = ReadLittle32(data + 52);
        layout.sectionHeadersOffset = kBigobjHeaderSize;
        layout.symbolSize = 20;
    } else {
        // A nonzero machine is rejected before the 20-byte size check, so a short file of another
        // kind still gets MachineDescription's message.
        if (machine != 0 && !IsReadMachine(machine)) {
            kind = CoffKind::UnsupportedMachine;
            error = "byte offset " + Hex(baseOffset) + ": " + MachineDescription(data, size, machine);
            return true;
        }
        if (size < kFileHeaderSize)
            return Fail(error, baseOffset, "too short for a COFF header (" + std::to_string(size) + " bytes)");
        layout.sectionCount = ReadLittle16(data + 2);
        layout.symbolTableOffset = ReadLittle32(data + 8);
        layout.symbolCount = ReadLittle32(data + 12);
        // Section headers follow the optional header, whose size is the 16-bit field at 16;
        // objects normally leave it 0, which gives offset 20.
        layout.sectionHeadersOffset = kFileHeaderSize + ReadLittle16(data + 16);
        layout.symbolSize = 18;
    }
    // For bigobj the machine is known only at this point; machineAt points the message at its
    // field, offset 6.
    if (machine != 0 && !IsReadMachine(machine)) {
        kind = CoffKind::UnsupportedMachine;
        error = "byte offset " + Hex(baseOffset + machineAt) + ": " + MachineDescription(data, size, machine);
        return true;
    }
    // Machine 0 is kept: ParseCoff still reads and checks such an object, then drops it as NoCode.
    out.machine = machine;
    return true;
}

// Step 2: the section header, symbol and string tables against the bytes present; all
// arithmetic in 64 bits on 32-bit inputs.
bool CheckTables(const uint8_t* data, size_t size, uint64_t baseOffset, bool bigobj, const Layout& layout, StringTable& strings,
                 std::string& error)
{
    // Example: from offset 20 in a 100-byte object, (100 - 20) / 40 = 2 headers fit, so a count of
    // 3 fails.
    if (layout.sectionHeadersOffset > size || layout.sectionCount > (size - layout.sectionHeadersOffset) / kSectionHeaderSize)
        return Fail(error, baseOffset + 2, std::to_string(layout.sectionCount) + " section headers at " + Hex(layout.sectionHeadersOffset) +
                    " run past the end of the object (" + std::to_string(size) + " bytes)");
    // With neither symbol offset nor count there is no string table either, and strings stays
    // empty.
    if (layout.symbolCount == 0 && layout.symbolTableOffset == 0)
        return true;
    if (layout.symbolTableOffset > size || layout.symbolCount > (size - layout.symbolTableOffset) / layout.symbolSize)
        return Fail(error, baseOffset + (bigobj ? 48 : 8), "symbol table (" + std::to_string(layout.symbolCount) + " records at " +
                    Hex(layout.symbolTableOffset) + ") runs past the end of the object (" + std::to_string(size) + " bytes)");
    // The string table starts right after the last symbol record; the check above keeps this
    // within size.
    uint64_t stringsAt = layout.symbolTableOffset + layout.symbolCount * layout.symbolSize;
    uint64_t left = size - stringsAt;
    // A remainder of 1 to 3 bytes cannot hold the size field; exactly 0 left means there is no
    // string table.
    if (left >= 4) {
        uint32_t stringsSize = ReadLittle32(data + stringsAt);
        if (stringsSize > left)
            return Fail(error, baseOffset + stringsAt, "string table size " + std::to_string(stringsSize) +
                        " runs past the end of the object (" + std::to_string(left) + " bytes left)");
        // A size field below 4 is treated as no table, so TableName rejects every offset.
        if (stringsSize >= 4) {
            strings.data = data + stringsAt;
            strings.size = stringsSize;
        }
    } else if (left != 0) {
        return Fail(error, baseOffset + stringsAt, "string table cut short: " + std::to_string(left) + " bytes, its size field needs 4");
    }
    return true;
}

// Step 3: every symbol record; relocations are checked against them afterwards.
bool ReadSymbols(const uint8_t* data, uint64_t baseOffset, const Layout& layout, const StringTable& strings, CoffObject& out,
                 std::string& error)
{
    const uint64_t symbolCount = layout.symbolCount;
    // Sized up front so auxiliary records get their own slots, keeping every index equal to the
    // file's.
    out.symbols.resize(symbolCount);
    for (uint64_t i = 0; i < symbolCount; ++i) {
        const uint8_t* record = data + layout.symbolTableOffset + i * layout.symbolSize;
        const uint64_t recordAt = baseOffset + layout.symbolTableOffset + i * layout.symbolSize;
        CoffSymbol& symbol = out.symbols[i];
        // First four name bytes zero: the next four bytes are an offset into the string table.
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
            // Bigobj section numbers are 32-bit; regular ones are sign-extended from 16 bits, so
            // -1 and -2 keep their meaning.
            symbol.section = static_cast<int32_t>(ReadLittle32(record + 12));
            symbol.type = ReadLittle16(record + 16);
            symbol.storageClass = record[18];
            symbol.auxCount = record[19];
        } else {
            symbol.section = static_cast<int16_t>(ReadLittle16(record + 12));
            symbol.type = ReadLittle16(record + 14);
            symbol.storageClass = record[16];
            symbol.auxCount = record[17];
        }
        // Allowed values are -2, -1, 0 and 1 up to sectionCount. Example: section 3 in an object
        // of 2 sections fails.
        if (symbol.section < -2 || (symbol.section > 0 && static_cast<uint64_t>(symbol.section) > layout.sectionCount))
            return Fail(error, recordAt + 12, "symbol " + std::to_string(i) + " (" + Printable(symbol.name) + ") is in section " +
                        std::to_string(symbol.section) + ", but the object has " + std::to_string(layout.sectionCount));
        // Measured against the records after this one. With 10 records, record 8 may have at most
        // 10 - 1 - 8 = 1; since i < symbolCount, this cannot underflow.
        if (symbol.auxCount > symbolCount - 1 - i)
            return Fail(error, recordAt + layout.symbolSize - 1, "symbol " + std::to_string(i) + " has " + std::to_string(symbol.auxCount) +
                        " auxiliary records, past the end of the symbol table");
        // Skipping the auxiliary records keeps them from being decoded as symbols, and isAux lets
        // a relocation that names one be rejected.
        for (uint64_t k = 1; k <= symbol.auxCount; ++k)
            out.symbols[i + k].isAux = true;
        i += symbol.auxCount;
    }
    return true;
}

// A section header's name, through the string table where it is long ("/123", "//BASE64").
bool ReadSectionName(const uint8_t* header, uint64_t headerAt, size_t index, const StringTable& strings, std::string_view& name,
                     std::string& error)
{
    // A name shorter than 2 characters, or one not starting with '/', is the name itself.
    name = FixedName(header);
    if (name.size() < 2 || name[0] != '/')
        return true;
    uint64_t nameOffset = 0;
    bool valid;
    // "//" means a base64 offset, a single "/" a decimal one. Example: "/4" names the first string
    // after the size field.
    if (name[1] == '/') {
        valid = DecodeBase64Offset(header + 2, name.size() - 2, nameOffset);
    } else {
        valid = true;
        for (size_t k = 1; k < name.size(); ++k) {
            char c = name[k];
            valid = valid && c >= '0' && c <= '9';
            nameOffset = nameOffset * 10 + (c - '0');   // at most 7 digits
        }
    }
    if (!valid)
        return Fail(error, headerAt, "section " + std::to_string(index + 1) + " has the malformed long name \"" + Printable(name) + "\"");
    std::string_view longName;
    // The offset is resolved by the same bounds rules as symbol names.
    if (!TableName(strings, nameOffset, longName))
        return Fail(error, headerAt, "section " + std::to_string(index + 1) + " name \"" + Printable(name) +
                    "\" points outside the string table (" + std::to_string(strings.size) + " bytes)");
    name = longName;
    return true;
}

// One relocation record against the symbols and its section's size; the record sits at
// recordAt in the file, which() names it in a message.
template <typename Which>
bool CheckRelocation(const CoffRelocation& relocation, int width, uint32_t sectionSize, const std::vector<CoffSymbol>& symbols,
                     uint64_t recordAt, Which which, std::string& problem)
{
    // The checks run in this order so the message reports the first problem: symbol index,
    // auxiliary record, type, then field range.
    if (relocation.symbolIndex >= symbols.size())
        return Fail(problem, recordAt + 4, which() + " refers to symbol " + std::to_string(relocation.symbolIndex) +
                    ", but the symbol table has " + std::to_string(symbols.size()));
    if (symbols[relocation.symbolIndex].isAux)
        return Fail(problem, recordAt + 4, which() + " refers to symbol table record " + std::to_string(relocation.symbolIndex) +
                    ", an auxiliary record");
    if (width < 0)
        return Fail(problem, recordAt + 8, which() + " has unknown type " + Hex(relocation.type));
    // Example: a 4-byte field at 0x1FC in a 0x200-byte section ends exactly at the end and passes.
    // Width 0 skips the range test.
    if (width > 0 && uint64_t(relocation.offset) + width > sectionSize)
        return Fail(problem, recordAt, which() + " patches " + std::to_string(width) + " bytes at " + Hex(relocation.offset) +
                    ", past the end of its section (" + std::to_string(sectionSize) + " bytes)");
    return true;
}

// How many relocation records a section has, all inside the object. With more than 0xFFFE the
// real count sits in the first record's address field and counts that record too: first is 1 then.
bool ReadRelocationCount(const uint8_t* data, size_t size, uint64_t baseOffset, const uint8_t* header, uint64_t headerAt,
                         size_t index, const CoffSection& section, uint64_t& relocationCount, uint64_t& first,
                         std::string& problem)
{
    auto label = [&] { return SectionLabel(index, section.name); };   // made only when a message is
    // PointerToRelocations is at 24 and NumberOfRelocations at 32 in the section header.
    uint64_t relocationsAt = ReadLittle32(header + 24);
    relocationCount = ReadLittle16(header + 32);
    first = 0;
    // 0xFFFF with the overflow flag set: the 32-bit count is in the first record's offset field,
    // which must itself lie inside the object.
    if (relocationCount == 0xFFFF && (section.characteristics & kSectionRelocOverflow) != 0) {
        if (relocationsAt > size || size - relocationsAt < kRelocationSize)
            return Fail(problem, baseOffset + headerAt + 24, label() + ": relocation table at " + Hex(relocationsAt) + " is past the end of the object");
        relocationCount = ReadLittle32(data + relocationsAt);
        first = 1;
        // The count includes the record that holds it, so 0 cannot be valid.
        if (relocationCount == 0)
            return Fail(problem, baseOffset + relocationsAt, label() + ": extended relocation count is 0");
    }
    if (relocationCount == 0)
        return true;
    // The same division guard as for section headers keeps the count times 10 from wrapping.
    if (relocationsAt > size || relocationCount > (size - relocationsAt) / kRelocationSize)
        return Fail(problem, baseOffset + headerAt + 24, label() + ": " + std::to_string(relocationCount) + " relocations at " +
                    Hex(relocationsAt) + " run past the end of the object (" + std::to_string(size) + " bytes)");
    return true;
}

// Step 4b: one section's data and relocations. A problem here concerns this section only: it
// goes into section.problem, the section keeps no relocations, and reading goes on.
bool ReadSectionContents(const uint8_t* data, size_t size, uint64_t baseOffset, const uint8_t* header, uint64_t headerAt,
                         size_t index, CoffObject& out, std::string& problem)
{
    CoffSection& section = out.sections[index];
    auto label = [&] { return SectionLabel(index, section.name); };   // made only when a message is

    // SizeOfRawData is at 16 and PointerToRawData at 20. Uninitialized sections keep dataSize 0
    // whatever these say.
    uint32_t rawSize = ReadLittle32(header + 16);
    uint32_t rawOffset = ReadLittle32(header + 20);
    if ((section.characteristics & kSectionUninitialized) == 0 && rawSize > 0) {
        if (rawOffset > size || rawSize > size - rawOffset)
            return Fail(problem, baseOffset + headerAt + 16, label() + ": data (" + std::to_string(rawSize) + " bytes at " + Hex(rawOffset) +
                        ") runs past the end of the object (" + std::to_string(size) + " bytes)");
        section.dataOffset = rawOffset;
        section.dataSize = rawSize;
    }

    // Read again here because ReadRelocationCount returns only the count and the start index.
    uint64_t relocationsAt = ReadLittle32(header + 24);
    uint64_t relocationCount = 0;
    uint64_t first = 0;
    if (!ReadRelocationCount(data, size, baseOffset, header, headerAt, index, section, relocationCount, first, problem))
        return false;
    if (relocationCount == 0)
        return true;
    // Widths are defined per machine, so a machine-0 object gets width 0 for every record and no
    // PAIR skipping; it is dropped later anyway.
    const bool machineNeutral = out.machine == 0;
    section.firstRelocation = out.relocations.size();
    // Room for this section's records; growth stays geometric, or an object of many sections
    // would copy the list once per section.
    const size_t needed = out.relocations.size() + static_cast<size_t>(relocationCount - first);
    if (needed > out.relocations.capacity())
        out.relocations.reserve(std::max(needed, 2 * out.relocations.capacity()));
    for (uint64_t r = first; r < relocationCount; ++r) {
        const uint64_t recordAt = relocationsAt + r * kRelocationSize;
        const uint8_t* record = data + recordAt;
        CoffRelocation relocation;
        relocation.offset = ReadLittle32(record);
        relocation.symbolIndex = ReadLittle32(record + 4);
        relocation.type = ReadLittle16(record + 8);
        // PAIR records are dropped before any check, so their displacement is never tested as a
        // symbol index.
        if (!machineNeutral && IsPairRecord(out.machine, relocation.type))
            continue;
        const int width = machineNeutral ? 0 : RelocationWidth(out.machine, relocation.type);
        auto which = [&] { return label() + ": relocation " + std::to_string(r); };
        // On the first bad record, the records already added for this section are removed, so the
        // shared list holds only sections that passed completely.
        if (!CheckRelocation(relocation, width, rawSize, out.symbols, baseOffset + recordAt, which, problem)) {
            out.relocations.resize(section.firstRelocation);
            section.firstRelocation = 0;
            return false;
        }
        // Width is 0 to 8 here, so the narrowing cast keeps it.
        relocation.width = static_cast<uint8_t>(width);
        out.relocations.push_back(relocation);
    }
    // Counted from the list rather than taken from the header, because PAIR records were skipped.
    section.relocationCount = out.relocations.size() - section.firstRelocation;
    return true;
}

// Step 4: the section headers. Only a name that cannot be found is an error of the object.
bool ReadSections(const uint8_t* data, size_t size, uint64_t baseOffset, const Layout& layout, const StringTable& strings,
                  CoffObject& out, std::string& error)
{
    out.sections.resize(layout.sectionCount);
    for (uint64_t s = 0; s < layout.sectionCount; ++s) {
        const uint64_t headerAt = layout.sectionHeadersOffset + s * kSectionHeaderSize;
        const uint8_t* header = data + headerAt;
        CoffSection& section = out.sections[s];
        // A name that cannot be resolved ends the whole parse; a contents problem only empties
        // this section.
        if (!ReadSectionName(header, baseOffset + headerAt, s, strings, section.name, error))
            return false;
        section.characteristics = ReadLittle32(header + 36);
        if (!ReadSectionContents(data, size, baseOffset, header, headerAt, s, out, section.problem)) {
            // The data fields may already be set when a relocation fails, so they are cleared and
            // a section with a problem shows no data.
            section.dataOffset = 0;
            section.dataSize = 0;
        }
    }
    return true;
}

}  // namespace

bool ParseCoff(const uint8_t* data, size_t size, uint64_t baseOffset, CoffObject& out, CoffKind& kind, std::string& error)
{
    // Reset first, so an early return keeps nothing from a previous object.
    Reset(out);
    kind = CoffKind::Object;
    Layout layout;
    StringTable strings;
    if (!ReadHeader(data, size, baseOffset, out, layout, kind, error))
        return false;
    // ImportMember, NoCode, LinkTimeCode and UnsupportedMachine return true here without reading
    // any table.
    if (kind != CoffKind::Object)
        return true;
    // Machine-independent objects carry no machine code; their tables are still checked, so
    // that a file of garbage that happens to start with two zero bytes is not taken for one.
    if (!CheckTables(data, size, baseOffset, out.bigobj, layout, strings, error) ||
        !ReadSymbols(data, baseOffset, layout, strings, out, error) ||
        !ReadSections(data, size, baseOffset, layout, strings, out, error))
        return false;
    out.stringTableSize = strings.size;
    // A machine-neutral object is dropped only after all its tables pass; Reset clears what was
    // read from it.
    if (out.machine == 0) {
        Reset(out);
        kind = CoffKind::NoCode;
    }
    return true;
}

}  // namespace flair
