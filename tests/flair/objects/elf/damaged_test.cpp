// Damaged ELF input: each case breaks one field of a small valid object (two code sections, a
// relocation table for the first, a symbol table) and says what it costs. Damage in a code
// section's data or relocations costs that section, with a note; damage in the tables the whole
// object depends on costs the object (an error for a lone object, a note and the member skipped
// in an archive). Messages name the file, the member, the byte offset of the bad field and what
// is wrong.
#include "elftestsupport.h"

#include "objects/elf/elf.h"
#include "patterns/inputfile.h"

#include <cstring>
#include <functional>

namespace elf_damaged_test {

namespace {

std::string Hex(uint64_t value)
{
    return flair::Hex(value);
}

// A little-endian ELF64 x86-64 object, or a big-endian ELF32 PowerPC one:
//   1 .text        40 bytes, sample_function at 0, a relocation at 0x22 to external_name
//   2 .text.other  40 bytes, other_function at 0
//   3 .rela.text   one record
//   4 .symtab      null, section symbol of .text, sample_function, external_name, other_function
//   5 .strtab      6 .shstrtab
struct Layout {
    // Byte offsets, from the object's start, of the parts BuildObject lays down, so a damage case
    // can find the field it breaks; sectionHeaders is where header 0 starts. For ELF64 they come
    // to text 64, relocations 144, symbols 168, strings 288, sectionNames 336, sectionHeaders 392.
    size_t text = 0, relocations = 0, symbols = 0, strings = 0, sectionNames = 0, sectionHeaders = 0;
    // 64 for ELF64, 40 for ELF32; the ELF header itself (64 or 52 bytes) is not recorded here.
    size_t headerSize = 0;   // of one section header
};

// Builds the object in a byte vector, writing multi-byte fields in the byte order the object
// declares.
struct Writer {
    bool is64 = true;
    bool big = false;
    std::vector<uint8_t> out;

    // Overwrites width bytes starting at at, so the vector must already reach at + width.
    // Little-endian puts the low byte first, big-endian the high byte: Put(16, 1, 2) gives 01 00
    // or 00 01.
    void Put(size_t at, uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i) {
            int shift = big ? 8 * (width - 1 - i) : 8 * i;
            out[at + i] = static_cast<uint8_t>(value >> shift);
        }
    }
    // Appends a block, then pads with zeros to a multiple of 8 and returns where the block starts.
    // The ELF32 header is 52 bytes, so its .text starts at 52, but every later block starts on a
    // multiple of 8.
    size_t Append(const void* data, size_t size)
    {
        size_t at = out.size();
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + size);
        while (out.size() % 8 != 0)
            out.push_back(0);
        return at;
    }
};

// Writes the header, the two code blocks, the relocation, symbol and string tables, then the seven
// section headers, filling layout as it goes; the header's section-table fields come last, once
// their offset is known.
std::vector<uint8_t> BuildObject(bool is64, bool big, Layout& layout)
{
    Writer w;
    w.is64 = is64;
    w.big = big;
    const size_t headerSize = is64 ? 64 : 52;
    w.out.assign(headerSize, 0);
    // Magic, then class (2 for 64-bit, 1 for 32), data encoding (1 little-endian, 2 big) and
    // version 1; the rest of e_ident stays zero.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', uint8_t(is64 ? 2 : 1), uint8_t(big ? 2 : 1), 1};
    std::memcpy(w.out.data(), ident, sizeof ident);
    w.Put(16, 1, 2);                        // ET_REL
    w.Put(18, is64 ? 62 : 20, 2);           // EM_X86_64 / EM_PPC
    // e_version, 1.
    w.Put(20, 1, 4);

    uint8_t code[40];
    // The bytes 0x40 to 0x67 differ at each position, so every byte of a pattern line can be told
    // apart; both code sections get the same bytes.
    for (int i = 0; i < 40; ++i)
        code[i] = static_cast<uint8_t>(0x40 + i);
    layout.text = w.Append(code, sizeof code);
    const size_t other = w.Append(code, sizeof code);

    // One RELA record: offset 0x22, symbol 3, R_X86_64_PC32 (2) / R_PPC_ADDR32 (1).
    const size_t relaSize = is64 ? 24 : 12;
    std::vector<uint8_t> rela(relaSize, 0);
    layout.relocations = w.Append(rela.data(), rela.size());
    // r_offset is the first word in both classes; r_info follows and packs the symbol index above
    // the type, shifted 32 in ELF64 and 8 in ELF32. The addend stays zero.
    w.Put(layout.relocations, 0x22, is64 ? 8 : 4);
    if (is64)
        w.Put(layout.relocations + 8, (uint64_t(3) << 32) | 2, 8);
    else
        w.Put(layout.relocations + 4, (3u << 8) | 1, 4);

    // The explicit length keeps the embedded NULs. Names start at sample_function 1, external_name
    // 17 (1 + 15 + 1) and other_function 31 (17 + 13 + 1); byte 45 is the final NUL one damage
    // case overwrites.
    const std::string strings = std::string("\0sample_function\0external_name\0other_function\0", 46);
    const uint32_t sampleName = 1, externalName = 17, otherName = 31;
    // Names start at 1, 7, 19, 30, 38 and 46, the sh_name values passed below.
    const std::string sectionNames = std::string("\0.text\0.text.other\0.rela.text\0.symtab\0.strtab\0.shstrtab\0", 56);

    const size_t symbolSize = is64 ? 24 : 16;
    // Five zeroed entries; entry 0 is left all zero as the null symbol.
    std::vector<uint8_t> symbols(5 * symbolSize, 0);
    layout.symbols = w.Append(symbols.data(), symbols.size());
    // Sets a symbol's name, st_info and st_shndx. ELF64 has st_info at 4 and the section at 6;
    // ELF32 puts value and size first, hence 12 and 14. Value and size stay zero.
    auto symbol = [&](int index, uint32_t name, uint8_t info, uint16_t section) {
        const size_t at = layout.symbols + index * symbolSize;
        w.Put(at, name, 4);
        w.out[at + (is64 ? 4 : 12)] = info;
        w.Put(at + (is64 ? 6 : 14), section, 2);
    };
    // st_info holds the binding in the high nibble and the type in the low: 0x12 is global (1)
    // function (2), 0x10 global with no type, 0x03 local section.
    symbol(1, 0, 0x03, 1);                  // STT_SECTION, local, .text
    symbol(2, sampleName, 0x12, 1);         // global FUNC in .text
    symbol(3, externalName, 0x10, 0);       // global, undefined
    symbol(4, otherName, 0x12, 2);          // global FUNC in .text.other
    layout.strings = w.Append(strings.data(), strings.size());
    layout.sectionNames = w.Append(sectionNames.data(), sectionNames.size());

    // ELF64 keeps sh_flags, sh_offset, sh_size and sh_entsize in 8-byte words and ELF32 in 4-byte
    // ones, hence the two sets of offsets in section below.
    layout.headerSize = is64 ? 64 : 40;
    layout.sectionHeaders = w.out.size();
    // Seven headers: index 0 stays all zero as the null section, and 1 to 6 are filled below.
    w.out.resize(w.out.size() + 7 * layout.headerSize, 0);
    // Writes one header; sh_addr and sh_addralign stay zero.
    auto section = [&](int index, uint32_t name, uint32_t type, uint64_t flags, size_t offset, size_t size, uint32_t link,
                       uint32_t info, uint64_t entrySize) {
        const size_t at = layout.sectionHeaders + index * layout.headerSize;
        const int word = is64 ? 8 : 4;
        w.Put(at, name, 4);
        w.Put(at + 4, type, 4);
        w.Put(at + 8, flags, word);
        w.Put(at + (is64 ? 24 : 16), offset, word);
        w.Put(at + (is64 ? 32 : 20), size, word);
        w.Put(at + (is64 ? 40 : 24), link, 4);
        w.Put(at + (is64 ? 44 : 28), info, 4);
        w.Put(at + (is64 ? 56 : 36), entrySize, word);
    };
    section(1, 1, 1, 0x6, layout.text, 40, 0, 0, 0);              // .text: PROGBITS, alloc + exec
    section(2, 7, 1, 0x6, other, 40, 0, 0, 0);                    // .text.other
    // Type 4 is RELA; link 4 names .symtab, info 1 names .text, the section its records patch, and
    // flag 0x40 says info is a section index.
    section(3, 19, 4, 0x40, layout.relocations, relaSize, 4, 1, relaSize);   // .rela.text
    section(4, 30, 2, 0, layout.symbols, symbols.size(), 5, 3, symbolSize);  // .symtab
    section(5, 38, 3, 0, layout.strings, strings.size(), 0, 0, 0);
    section(6, 46, 3, 0, layout.sectionNames, sectionNames.size(), 0, 0, 0);
    // e_shoff, then e_ehsize, e_shentsize, e_shnum (7) and e_shstrndx (6, .shstrtab).
    w.Put(is64 ? 40 : 32, layout.sectionHeaders, is64 ? 8 : 4);   // e_shoff
    w.Put(is64 ? 52 : 40, headerSize, 2);
    w.Put(is64 ? 58 : 46, layout.headerSize, 2);
    w.Put(is64 ? 60 : 48, 7, 2);
    w.Put(is64 ? 62 : 50, 6, 2);
    return w.out;
}

// The object as the only member of a GNU archive, at the returned data offset.
// A GNU archive of the object as "sample.o", and of a second one as "other.o" where given.
std::vector<uint8_t> InArchive(const std::vector<uint8_t>& object, size_t& dataOffset, const std::vector<uint8_t>& second = {})
{
    // The 60-byte member header: name 16, date 12, owner 6, group 6, mode 8, size 10, then the
    // two-byte end mark. The buffer has a 61st byte for snprintf's NUL, which the returned string
    // leaves out.
    auto header = [](const char* name, size_t size) {
        char text[61];
        std::snprintf(text, sizeof text, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name, "0", "0", "0", "644", size);
        return std::string(text, 60);
    };
    std::string out = std::string("!<arch>\n") + header("sample.o/", object.size());
    // The 8-byte magic plus one 60-byte header puts the object's data at 68; archive messages add
    // this to offsets inside the object.
    dataOffset = out.size();
    out.append(object.begin(), object.end());
    if (!second.empty()) {
        // Members start on even offsets, so an odd-sized first member gets a newline before the
        // next header.
        if (out.size() % 2 != 0)
            out += '\n';
        out += header("other.o/", second.size());
        out.append(second.begin(), second.end());
    }
    return std::vector<uint8_t>(out.begin(), out.end());
}

// Writes little-endian regardless of any Writer setting; the damage cases apply it only to the
// ELF64 little-endian object.
void PutLittle(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One broken field: apply changes the built bytes, offset gives the byte the message must name,
// and reason is a substring the message must hold.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    std::function<size_t(const Layout&)> offset;   // the byte offset the message names, in the object
    const char* reason;
    bool costsObject;                              // else only .text, .text.other stays
};

// 2^32 is 4294967296; adding it to a sound offset or size leaves the low 32 bits unchanged.
const uint64_t kFourGiB = uint64_t(1) << 32;

// The written offsets are ELF64 ones: 40 is e_shoff, 60 e_shnum, +24 and +32 in a section header
// sh_offset and sh_size, +6 in a 24-byte symbol st_shndx. Worked values: 0x7000 is 28672 headers,
// 999 is 0x3E7, 5000 is 0x1388, 2^32 + 40 is 4294967336, and a relocation at 0x26 needs bytes 38
// to 41 of a 40-byte section, where 0x22 covers 34 to 37.
std::vector<Damage> Cases()
{
    return {
        {"section header table out of bounds",
         [](std::vector<uint8_t>& b, const Layout&) { PutLittle(b, 40, 0x7FFFFFF0, 8); },
         [](const Layout&) { return size_t(40); }, "section header table at 0x7FFFFFF0 runs past the end of the object", true},
        {"section count past the end",
         [](std::vector<uint8_t>& b, const Layout&) { PutLittle(b, 60, 0x7000, 2); },
         [](const Layout&) { return size_t(40); }, "28672 section headers at", true},
        {"symbol string table without its final NUL",
         [](std::vector<uint8_t>& b, const Layout& l) { b[l.strings + 45] = 'x'; },
         [](const Layout& l) { return l.strings + 45; }, "symbol string table (section 5) does not end with a NUL byte", true},
        {"section name past the section name table",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.sectionHeaders + 2 * l.headerSize, 999, 4); },
         [](const Layout& l) { return l.sectionHeaders + 2 * l.headerSize; }, "section 2 names offset 0x3E7, past the section name table", true},
        {"symbol in a section that does not exist",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.symbols + 2 * 24 + 6, 40, 2); },
         [](const Layout& l) { return l.symbols + 2 * 24; }, "symbol 2 (sample_function) is in section 40, but the object has 7", true},
        {"symbol name past the string table",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.symbols + 4 * 24, 5000, 4); },
         [](const Layout& l) { return l.symbols + 4 * 24; }, "symbol 4 names string table offset 0x1388, past its end (46 bytes)", true},
        {"relocation table out of bounds",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.sectionHeaders + 3 * l.headerSize + 24, 0x100000, 8); },
         [](const Layout& l) { return l.sectionHeaders + 3 * l.headerSize; },
         "relocation table (section 3) of section 1 (.text): 24 bytes at 0x100000 run past the end of the object", false},
        {"unknown relocation type",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.relocations + 8, (uint64_t(3) << 32) | 200, 8); },
         [](const Layout& l) { return l.relocations; }, "section 1 (.text): relocation 0 has type 200, unknown for x86-64", false},
        {"bad symbol index",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.relocations + 8, (uint64_t(77) << 32) | 2, 8); },
         [](const Layout& l) { return l.relocations; }, "section 1 (.text): relocation 0 refers to symbol 77, but the symbol table has 5", false},
        {"relocation past the end of its section",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.relocations, 0x26, 8); },
         [](const Layout& l) { return l.relocations; }, "section 1 (.text): relocation 0 patches 4 bytes at 0x26, past the end of its section (40 bytes)", false},
        {"code section data out of bounds",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.sectionHeaders + 1 * l.headerSize + 24, 0x100000, 8); },
         [](const Layout& l) { return l.sectionHeaders + 1 * l.headerSize; },
         "section 1 (.text): data (40 bytes at 0x100000) runs past the end of the object", false},
        // Offsets and sizes of ELF64 beyond 4 GiB whose low 32 bits are the sound values: a
        // 32-bit build that cut them to its size_t would read the sound object.
        {"section header table 4 GiB on",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, 40, kFourGiB + l.sectionHeaders, 8); },
         [](const Layout&) { return size_t(40); }, "runs past the end of the object", true},
        {"symbol table 4 GiB on",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.sectionHeaders + 4 * l.headerSize + 24, kFourGiB + l.symbols, 8); },
         [](const Layout& l) { return l.sectionHeaders + 4 * l.headerSize; }, "symbol table (section 4, 120 bytes at 0x1", true},
        {"code section data 4 GiB on",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.sectionHeaders + 1 * l.headerSize + 24, kFourGiB + l.text, 8); },
         [](const Layout& l) { return l.sectionHeaders + 1 * l.headerSize; }, "section 1 (.text): data (40 bytes at 0x1", false},
        {"code section 4 GiB longer",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.sectionHeaders + 1 * l.headerSize + 32, kFourGiB + 40, 8); },
         [](const Layout& l) { return l.sectionHeaders + 1 * l.headerSize; }, "section 1 (.text): data (4294967336 bytes at", false},
        {"relocation table 4 GiB on",
         [](std::vector<uint8_t>& b, const Layout& l) {
             // sh_offset of .rela.text gets 2^32 added, so the message shows an offset starting
             // 0x1 above the sound one.
             PutLittle(b, l.sectionHeaders + 3 * l.headerSize + 24, kFourGiB + l.relocations, 8);
         },
         [](const Layout& l) { return l.sectionHeaders + 3 * l.headerSize; }, "relocation table (section 3) of section 1 (.text): 24 bytes at 0x1",
         false},
        {"relocation 4 GiB on",
         [](std::vector<uint8_t>& b, const Layout& l) { PutLittle(b, l.relocations, kFourGiB + 0x22, 8); },
         [](const Layout& l) { return l.relocations; }, "section 1 (.text): relocation 0 patches 4 bytes at 0x100000022, past the end", false},
    };
}

// The modules' first names.
std::vector<std::string> Names(const std::vector<flair::PatModule>& modules)
{
    // A module with no names shows as "?", so it still holds its place in the compared list.
    std::vector<std::string> names;
    for (const flair::PatModule& module : modules)
        names.push_back(module.names.empty() ? "?" : module.names.front().name);
    return names;
}

TEST(DamagedElfTest, SoundObjectGivesBothModules)
{
    // The cases below start from these bytes: both byte orders and classes read, both code
    // sections become modules, and the relocation makes its field variable and a reference.
    for (bool is64 : {true, false}) {
        SCOPED_TRACE(is64 ? "ELF64 little-endian" : "ELF32 big-endian");
        Layout layout;
        // ELF64 is built little-endian and ELF32 big-endian, so the two passes cover both classes
        // and both byte orders.
        std::vector<uint8_t> object = BuildObject(is64, !is64, layout);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(flair::ModulesFromFile(object.data(), object.size(), "t.o", modules, notes, error)) << error;
        EXPECT_TRUE(notes.empty()) << notes.front();
        ASSERT_EQ(Names(modules), (std::vector<std::string>{"sample_function", "other_function"}));
        const flair::PatModule& sample = modules[0];
        EXPECT_EQ(sample.length, 40u);
        ASSERT_EQ(sample.refs.size(), 1u);
        EXPECT_EQ(sample.refs[0].offset, 0x22);
        EXPECT_EQ(sample.refs[0].name, "external_name");
        EXPECT_EQ(sample.crcLength, 2);   // fixed bytes 0x20 and 0x21, then the field
        // Length 40 is 32 pattern bytes, 2 CRC bytes and a tail of 40 - 32 - 2 = 6 bytes, 0x22 to
        // 0x27; the relocation field at 0x22 to 0x25 makes its first four variable.
        EXPECT_EQ(sample.tailVariable, (std::vector<bool>{true, true, true, true, false, false}));
    }
}

TEST(DamagedElfTest, EachDamageCostsOnlyItsPart)
{
    for (const Damage& c : Cases()) {
        SCOPED_TRACE(c.name);
        Layout layout;
        // Each case starts from a fresh ELF64 little-endian object, the one the case offsets and
        // PutLittle assume.
        std::vector<uint8_t> object = BuildObject(true, false, layout);
        c.apply(object, layout);
        // Each expected message starts with the file name (and member), then this prefix with the
        // damaged field's offset.
        const std::string where = "byte offset " + Hex(c.offset(layout)) + ": ";

        // Alone.
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        const bool ok = flair::ModulesFromFile(object.data(), object.size(), "t.o", modules, notes, error);
        // Damage in the shared tables loses the whole object, so a lone object is an error; damage
        // in .text or its relocations loses that section only, leaving other_function and one
        // note.
        if (c.costsObject) {
            EXPECT_FALSE(ok);
            // rfind from position 0 can only match at the start, so this tests that the error
            // starts with the prefix.
            EXPECT_EQ(error.rfind("t.o: " + where, 0), 0u) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(Names(modules), std::vector<std::string>{"other_function"});
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].rfind("t.o: " + where, 0), 0u) << notes[0];
            EXPECT_NE(notes[0].find(c.reason), std::string::npos) << notes[0];
            const std::string skipped = " (section skipped)";
            // Tests that the note ends with the suffix; std::min keeps the start position from
            // wrapping below zero on a shorter note.
            EXPECT_EQ(notes[0].substr(notes[0].size() - std::min(notes[0].size(), skipped.size())), skipped);
        }

        // In an archive, offsets count from the archive's start and a damaged object is a note,
        // where another object can be read.
        size_t dataOffset = 0;
        Layout healthyLayout;
        // A healthy second member keeps the archive readable, so the damaged member shows as a
        // note with its offset moved by dataOffset.
        std::vector<uint8_t> archive = InArchive(object, dataOffset, BuildObject(true, false, healthyLayout));
        modules.clear();
        notes.clear();
        ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error)) << error;
        ASSERT_EQ(notes.size(), 1u);
        const std::string archiveWhere = "t.a: member \"sample.o\": byte offset " + Hex(dataOffset + c.offset(layout)) + ": ";
        EXPECT_EQ(notes[0].rfind(archiveWhere, 0), 0u) << notes[0];
        EXPECT_NE(notes[0].find(c.costsObject ? " (member skipped)" : " (section skipped)"), std::string::npos) << notes[0];
        // 2 when the damaged member is skipped, leaving the healthy member's two modules; 3 when
        // it still gives other_function.
        EXPECT_EQ(modules.size(), c.costsObject ? 2u : 3u);

        // A library none of whose objects can be read gives nothing: an error with the reason.
        archive = InArchive(object, dataOffset);
        modules.clear();
        notes.clear();
        const bool read = flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error);
        EXPECT_EQ(read, !c.costsObject) << error;
        if (c.costsObject) {
            EXPECT_EQ(error.rfind(archiveWhere, 0), 0u) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

TEST(DamagedElfTest, ObjectsThatHoldNoPatternsAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> apply;
        size_t offset;
        const char* reason;
    };
    // Each case breaks one header field of a sound object. Setting the class byte to 1 keeps
    // machine 62, so the error points at the machine field, 18; resizing to 40 bytes leaves less
    // than the 64 an ELF64 header needs.
    const std::vector<Case> cases = {
        {"executable", [](std::vector<uint8_t>& b) { PutLittle(b, 16, 2, 2); }, 16, "ELF file of type 2, not a relocatable object"},
        {"SPARC object", [](std::vector<uint8_t>& b) { PutLittle(b, 18, 2, 2); }, 18, "unsupported ELF machine 2 (SPARC)"},
        {"x32 object", [](std::vector<uint8_t>& b) { b[4] = 1; }, 18, "unsupported ELF machine 62 (x86-64, ELF32: the x32 ABI)"},
        {"unknown class", [](std::vector<uint8_t>& b) { b[4] = 7; }, 4, "unknown ELF class 7"},
        {"truncated header", [](std::vector<uint8_t>& b) { b.resize(40); }, 0, "too short for an ELF header (40 bytes, it needs 64)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        std::vector<uint8_t> object = BuildObject(true, false, layout);
        c.apply(object);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        EXPECT_FALSE(flair::ModulesFromFile(object.data(), object.size(), "t.o", modules, notes, error));
        EXPECT_EQ(error.rfind("t.o: byte offset " + Hex(c.offset) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(DamagedElfTest, LinkerScriptIsNamedForWhatItIs)
{
    // Debian's x86-64 libm.a is such a script; the code is in the archives it names.
    const std::string script = "/* GNU ld script\n*/\nOUTPUT_FORMAT(elf64-x86-64)\nGROUP ( /usr/lib/x86_64-linux-gnu/libm-2.36.a )\n";
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    // The text begins with a comment and names other archives; the reader's whole error is fixed
    // text naming it a linker script.
    EXPECT_FALSE(flair::ModulesFromFile(reinterpret_cast<const uint8_t*>(script.data()), script.size(), "libm.a", modules, notes, error));
    EXPECT_EQ(error, "libm.a: byte offset 0x0: a text file, a linker script naming other libraries: give pcf those libraries");
}

TEST(DamagedElfTest, BsdLongNamesAreRead)
{
    // "#1/<length>": the name leads the member's data. A length past the member costs it alone.
    Layout layout;
    const std::vector<uint8_t> object = BuildObject(true, false, layout);
    // A BSD member: the name field holds "#1/" and the name's length, the name leads the data, the
    // size field counts both, and odd totals get a newline to keep members even.
    auto member = [](const std::string& field, const std::string& name, const std::vector<uint8_t>& data) {
        char header[61];
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", field.c_str(), "0", "0", "0", "644",
                      name.size() + data.size());
        std::string out = std::string(header, 60) + name;
        out.append(data.begin(), data.end());
        if (out.size() % 2 != 0)
            out += '\n';
        return out;
    };
    const std::string longName = "a_rather_long_object_name.o";
    // A 20-byte symbol table member padded with NULs, the object under a 27-byte long name, and a
    // member claiming a 999-byte name in 4 bytes of data; only that last one gives a note.
    std::string archive = "!<arch>\n" + member("#1/20", std::string("__.SYMDEF SORTED\0\0\0\0", 20), {0, 0, 0, 0}) +
                          member("#1/" + std::to_string(longName.size()), longName, object) +
                          member("#1/999", "", {1, 2, 3, 4});
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(flair::ModulesFromFile(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), "bsd.a", modules, notes,
                                       error)) << error;
    // Only the long-named object gives modules: the symbol table member adds none and the last
    // member is skipped.
    EXPECT_EQ(Names(modules), (std::vector<std::string>{"sample_function", "other_function"}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("BSD long member name of 999 bytes is longer than the member (4 bytes) (member skipped)"), std::string::npos)
        << notes[0];

    // A damaged member of it names the member by its long name.
    std::vector<uint8_t> damaged = object;
    // Byte 45 of the symbol string table is its final NUL; an 'x' there costs the whole member,
    // which the note must name by its long name.
    damaged[layout.strings + 45] = 'x';
    // other.o is a sound copy, so the archive still reads and the damaged member comes out as a
    // note rather than an error.
    archive = "!<arch>\n" + member("#1/" + std::to_string(longName.size()), longName, damaged) + member("#1/8", std::string("other.o\0", 8), object);
    notes.clear();
    modules.clear();
    ASSERT_TRUE(flair::ModulesFromFile(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), "bsd.a", modules, notes,
                                       error)) << error;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("bsd.a: member \"" + longName + "\": byte offset ", 0), 0u) << notes[0];
}

}  // namespace

}  // namespace elf_damaged_test
