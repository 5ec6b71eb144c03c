// Damaged Mach-O input: each case breaks one field of a small valid object, or of a universal
// file, and says what it costs. Damage in a code section's data or relocations costs that
// section, with a note; damage in the tables the whole object depends on (header, load
// commands, symbol table, hints) costs the object: an error for a lone object, a note and the
// member skipped in an archive. A universal file's slice that cannot be trusted costs that
// slice. Messages name the file, the member or slice, the byte offset of the bad field and what
// is wrong.
#include "machotestsupport.h"

#include "objects/macho/macho.h"
#include "objects/macho/universal.h"
#include "patterns/inputfile.h"

#include <cstring>
#include <functional>

namespace macho_damaged_test {

namespace {

using flair::Hex;

// Writes the low `width` bytes of `value` at `at`, least significant first unless `big` is set.
// For example, 0xFEEDFACF with width 4 gives CF FA ED FE. `out` must already hold at + width
// bytes, because nothing is resized, and higher bits than `width` covers are dropped.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, int width, bool big = false)
{
    // In big-endian order, byte i takes bits 8*(width-1-i), so 0x12345678 at width 4 comes out as
    // 12 34 56 78.
    for (int i = 0; i < width; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (big ? 8 * (width - 1 - i) : 8 * i));
}

// Where the writer put things.
struct Layout {
    // 32 is the size of the 64-bit Mach-O header, so the load commands start right after it.
    size_t commands = 32;          // the first load command (the segment)
    // The segment command's own 72 bytes come before its section headers, so the first header sits
    // at 104 and the second at 184.
    size_t sections = 32 + 72;     // the first section header; the second follows 80 bytes later
    // Offset of the symbol table command. BuildObject sets it to 32 + 232 = 264.
    size_t symbolCommand = 0;
    // Set only for arm64 objects. On x86_64 it stays 0.
    size_t hintCommand = 0;
    // File offsets of the blocks that `append` places after the load commands, each one starting
    // 8-aligned.
    size_t text = 0, other = 0, relocations = 0, symbols = 0, strings = 0, hints = 0;
};

// A 64-bit MH_OBJECT with MH_SUBSECTIONS_VIA_SYMBOLS, x86_64 or arm64:
//   section 1 __TEXT,__text        40 bytes at address 0, _sample_function at 0; one relocation,
//                                  a BRANCH at 0x20 to _external
//   section 2 __TEXT,__StaticInit  40 bytes at address 0x28, _other_function at its start
//   symbols   _sample_function, _other_function, _external (undefined)
//   arm64:    a linker optimisation hint (AdrpAdd) naming 0x8 and 0xC of section 1
std::vector<uint8_t> BuildObject(bool arm64, Layout& layout)
{
    // The header is zeroed first. sizeofcmds is filled in later, once the load commands have their
    // size.
    std::vector<uint8_t> out(32, 0);
    Put(out, 0, 0xFEEDFACF, 4);
    Put(out, 4, arm64 ? flair::kMachCpuArm64 : flair::kMachCpuX86_64, 4);
    // cpusubtype.
    Put(out, 8, arm64 ? 0 : 3, 4);
    Put(out, 12, 1, 4);                              // MH_OBJECT
    // The segment and the symbol table, plus the hint command on arm64.
    Put(out, 16, arm64 ? 3 : 2, 4);                  // ncmds
    Put(out, 24, flair::kMachSubsectionsViaSymbols, 4);
    // 72 + 2 * 80 = 232, the size the "more sections than the segment holds" case quotes.
    const size_t segmentSize = 72 + 2 * 80;
    // Makes room for every load command: 232 + 24 symbol table bytes, plus 16 hint bytes on arm64.
    // That makes the object 288 bytes on x86_64 and 304 on arm64.
    out.resize(out.size() + segmentSize + 24 + (arm64 ? 16 : 0), 0);
    // This must come after the resize. Everything past the 32-byte header is load commands: 256
    // bytes on x86_64 and 272 on arm64.
    Put(out, 20, out.size() - 32, 4);                // sizeofcmds
    // Command 0x19 with its cmdsize. The segment's addresses and sizes are left zero.
    Put(out, 32, 0x19, 4);
    Put(out, 36, segmentSize, 4);
    Put(out, 32 + 64, 2, 4);                         // nsects
    layout.symbolCommand = 32 + segmentSize;
    // Command 0x2, 24 bytes long. Its offsets and counts are written once the symbols and strings
    // have been placed.
    Put(out, layout.symbolCommand, 0x2, 4);
    Put(out, layout.symbolCommand + 4, 24, 4);
    if (arm64) {
        layout.hintCommand = layout.symbolCommand + 24;
        // Command 0x2E, 16 bytes long. Its data offset and size are written at the end.
        Put(out, layout.hintCommand, 0x2E, 4);
        Put(out, layout.hintCommand + 4, 16, 4);
    }

    // Places `bytes` at the current end, pads to a multiple of 8 and returns where they start. For
    // example, 40 bytes placed at 288 end at 328, which needs no padding.
    auto append = [&](const std::vector<uint8_t>& bytes) {
        const size_t at = out.size();
        out.insert(out.end(), bytes.begin(), bytes.end());
        while (out.size() % 8 != 0)
            out.push_back(0);
        return at;
    };
    // 40 distinct bytes, 0x40 to 0x67. Both sections share the same code.
    std::vector<uint8_t> code(40);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(0x40 + i);
    // On x86_64 this lands at 288, right after the load commands, and the second copy at 328. On
    // arm64 they land at 304 and 344.
    layout.text = append(code);
    layout.other = append(code);
    // Fills in section header `index`: its name, the segment name, address, a size of 40, data
    // offset, relocation offset and count, and flags.
    auto section = [&](int index, const char* name, uint64_t address, size_t offset, uint32_t relocations, uint32_t count) {
        const size_t h = layout.sections + 80 * index;
        std::memcpy(&out[h], name, std::strlen(name));
        std::memcpy(&out[h + 16], "__TEXT", 6);
        Put(out, h + 32, address, 8);
        Put(out, h + 40, 40, 8);
        Put(out, h + 48, offset, 4);
        Put(out, h + 56, relocations, 4);
        Put(out, h + 60, count, 4);
        Put(out, h + 64, 0x80000400, 4);            // instructions
    };
    // Eight zero bytes are placed first so the entry gets an aligned offset. They are then filled
    // in place.
    std::vector<uint8_t> relocation(8, 0);
    layout.relocations = append(relocation);
    // The entry patches bytes 0x20 to 0x23 of the 40-byte section. Moving it to 0x26 would end at
    // 0x2A, past 0x28.
    Put(out, layout.relocations, 0x20, 4);
    // The packed word is 0x2D000002, and its top byte sits at offset +7. A case that overwrites
    // that byte changes the type nibble: 0xFA gives type 15 and 0x5A gives type 5.
    Put(out, layout.relocations + 4, 2u | (1u << 24) | (2u << 25) | (1u << 27) | (2u << 28), 4);   // symbol 2, pc-relative, 4 bytes, external, BRANCH
    section(0, "__text", 0, layout.text, static_cast<uint32_t>(layout.relocations), 1);
    section(1, "__StaticInit", 0x28, layout.other, 0, 0);

    // The explicit length keeps the embedded NULs and takes in the literal's terminator too. Names
    // start at offsets 2, 19 and 35, and the table is 46 bytes.
    const std::string strings = std::string(" \0_sample_function\0_other_function\0_external\0", 46);
    // Three zeroed 16-byte entries, filled in below.
    layout.symbols = append(std::vector<uint8_t>(3 * 16, 0));
    // Writes the name offset at +0, the type at +4, the 1-based section at +5 and the value at +8.
    // The two bytes at +6 stay zero.
    auto symbol = [&](int index, uint32_t name, uint8_t type, uint8_t sectionIndex, uint64_t value) {
        const size_t at = layout.symbols + 16 * index;
        Put(out, at, name, 4);
        out[at + 4] = type;
        out[at + 5] = sectionIndex;
        Put(out, at + 8, value, 8);
    };
    symbol(0, 2, 0x0F, 1, 0);        // N_SECT | N_EXT
    // The value 0x28 equals section 2's address, so the symbol sits at that section's start.
    symbol(1, 19, 0x0F, 2, 0x28);
    // Index 2 is the symbol the BRANCH relocation names. Being undefined, it names no module.
    symbol(2, 35, 0x01, 0, 0);       // N_UNDF | N_EXT
    layout.strings = append(std::vector<uint8_t>(strings.begin(), strings.end()));
    // The symbol table's offset and count, then the string table's offset and size.
    Put(out, layout.symbolCommand + 8, layout.symbols, 4);
    Put(out, layout.symbolCommand + 12, 3, 4);
    Put(out, layout.symbolCommand + 16, layout.strings, 4);
    Put(out, layout.symbolCommand + 20, strings.size(), 4);
    if (arm64) {
        // Kind 7 with two addresses, 0x08 and 0x0C, each one byte. The "hint cut short" case sets
        // the size to 3, which ends the data after 0x08.
        layout.hints = append({7, 2, 0x08, 0x0C, 0, 0, 0, 0});
        Put(out, layout.hintCommand + 8, layout.hints, 4);
        // Eight bytes: the four hint bytes and the four zeros that `append` padded on.
        Put(out, layout.hintCommand + 12, 8, 4);
    }
    return out;
}

// Flattens every module's names in order. The tests compare this list to see which functions
// survived.
std::vector<std::string> Names(const std::vector<flair::PatModule>& modules)
{
    std::vector<std::string> names;
    for (const flair::PatModule& module : modules)
        for (const flair::PatName& name : module.names)
            names.push_back(name.name);
    return names;
}

// A BSD archive of the object as "sample.o" (data 8-aligned after its name), and of a second
// one as "other.o" where given.
std::vector<uint8_t> InArchive(const std::vector<uint8_t>& object, size_t& dataOffset, const std::vector<uint8_t>& second = {})
{
    // Writes a 60-byte header in the "#1/<length>" form: the name follows the header and counts
    // toward the size field. snprintf also writes a NUL, hence 61 bytes.
    auto member = [](const std::string& name, const std::vector<uint8_t>& data) {
        char header[61];
        std::snprintf(header, sizeof header, "#1/%-13zu%-12s%-6s%-6s%-8s%-10zu`\n", name.size(), "0", "0", "0", "644",
                      name.size() + data.size());
        std::string text = std::string(header, 60) + name;
        text.append(data.begin(), data.end());
        return text;
    };
    // The first member is "__.SYMDEF SORTED", padded to 20 bytes, with eight zero bytes as its
    // data.
    std::string out = "!<arch>\n" + member(std::string("__.SYMDEF SORTED\0\0\0\0", 20), {0, 0, 0, 0, 0, 0, 0, 0});
    // This must be computed before sample.o is added: 8 + 60 + 20 + 8 = 96, and 96 + 60 + 12 =
    // 168, a multiple of 8.
    dataOffset = out.size() + 60 + 12;
    // The name is padded with NULs to 12 bytes so the object's data starts 8-aligned, at 168.
    out += member(std::string("sample.o\0\0\0\0", 12), object);
    if (!second.empty())
        out += member(std::string("other.o\0", 8), second);
    return std::vector<uint8_t>(out.begin(), out.end());
}

struct Damage {
    const char* name;
    bool arm64;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    std::function<size_t(const Layout&)> offset;   // the byte offset the message names, in the object
    const char* reason;
    // Object means the object is refused. Section means that section is lost and its note ends
    // "(section skipped)". Symbol means only that symbol or hint is dropped.
    enum { Object, Section, Symbol } costs;
};

std::vector<Damage> Cases()
{
    using L = const Layout&;
    using B = std::vector<uint8_t>&;
    // Reasons are matched as substrings, and some are cut before the part that holds an offset.
    // The figures are derived from the damage: 0x10000 is 65536, 0x1000 is 4096, and section 9
    // exceeds the object's 2 sections. Cases marked arm64 need the hint command, which only the
    // arm64 build has.
    return {
        {"load commands past the end", false, [](B b, L) { Put(b, 20, 0x10000, 4); }, [](L) { return size_t(20); },
         "load commands of 65536 bytes run past the end of the object", Damage::Object},
        {"truncated load command", false, [](B b, L l) { Put(b, l.symbolCommand + 4, 0x1000, 4); }, [](L l) { return l.symbolCommand + 4; },
         "load command 1 (0x2) of 4096 bytes does not fit the load commands", Damage::Object},
        {"more sections than the segment holds", false, [](B b, L) { Put(b, 32 + 64, 9, 4); }, [](L) { return size_t(32); },
         "segment command claims 9 sections, more than its 232 bytes hold", Damage::Object},
        {"symbol table past the end", false, [](B b, L l) { Put(b, l.symbolCommand + 12, 0x1000000, 4); },
         [](L l) { return l.symbolCommand + 8; }, "symbol table (16777216 symbols at", Damage::Object},
        {"symbol name past the string table", false, [](B b, L l) { Put(b, l.symbols + 16, 0x5000, 4); }, [](L l) { return l.symbols + 16; },
         "symbol 1 names string table offset 0x5000, past its end (46 bytes)", Damage::Object},
        {"symbol in a section that does not exist", false, [](B b, L l) { b[l.symbols + 16 + 5] = 9; },
         [](L l) { return l.symbols + 16 + 5; }, "symbol 1 (_other_function) is in section 9, but the object has 2", Damage::Object},
        {"hints past the end", true, [](B b, L l) { Put(b, l.hintCommand + 12, 0x100000, 4); }, [](L l) { return l.hintCommand + 8; },
         "linker optimisation hints (1048576 bytes at", Damage::Object},
        {"hint cut short", true, [](B b, L l) { Put(b, l.hintCommand + 12, 3, 4); }, [](L l) { return l.hints; },
         "linker optimisation hint cut short", Damage::Object},
        {"section data past the end", false, [](B b, L l) { Put(b, l.sections + 48, 0x100000, 4); }, [](L l) { return l.sections; },
         "section 1 (__TEXT,__text): data (40 bytes at 0x100000) runs past the end of the object", Damage::Section},
        {"relocations past the end", false, [](B b, L l) { Put(b, l.sections + 56, 0xFFFFFF00, 4); }, [](L l) { return l.sections; },
         "section 1 (__TEXT,__text): relocations (1 at 0xFFFFFF00) run past the end of the object", Damage::Section},
        {"relocation past its section", false, [](B b, L l) { Put(b, l.relocations, 0x26, 4); }, [](L l) { return l.relocations; },
         "section 1 (__TEXT,__text): relocation 0 patches 4 bytes at 0x26, past the end of its section (40 bytes)", Damage::Section},
        {"bad symbol index", false, [](B b, L l) { b[l.relocations + 4] = 9; }, [](L l) { return l.relocations; },
         "section 1 (__TEXT,__text): relocation 0 refers to symbol 9, but the symbol table has 3", Damage::Section},
        {"unknown relocation type", false, [](B b, L l) { b[l.relocations + 7] = 0xFA; }, [](L l) { return l.relocations; },
         "section 1 (__TEXT,__text): relocation 0 has type 15, which x86_64 code does not take there", Damage::Section},
        {"pair cut short", false, [](B b, L l) { b[l.relocations + 7] = 0x5A; }, [](L l) { return l.relocations; },
         "section 1 (__TEXT,__text): the last relocation lacks the pair it takes", Damage::Section},
        {"symbol outside its section", false, [](B b, L l) { Put(b, l.symbols + 8, 0x1000, 8); }, [](L l) { return l.symbols + 8; },
         "symbol 0 (_sample_function) at 0x1000 lies outside its section 1 (__TEXT,__text) (symbol ignored)", Damage::Symbol},
        {"hint outside the code", true, [](B b, L l) { b[l.hints + 3] = 0x7F; }, [](L l) { return l.hints; },
         "linker optimisation hint names 0x7F, in no code section (hint ignored)", Damage::Symbol},
    };
}

TEST(DamagedMachTest, EachDamageCostsOnlyItsPart)
{
    for (const Damage& c : Cases()) {
        SCOPED_TRACE(c.name);
        Layout layout;
        // Each case starts from a fresh object, so one case's damage never reaches another.
        std::vector<uint8_t> object = BuildObject(c.arm64, layout);
        {
            // The object as built is sound.
            std::vector<flair::PatModule> modules;
            std::vector<std::string> notes;
            std::string error;
            // First checks that the undamaged object reads cleanly. _external is undefined, so
            // only two names come back.
            ASSERT_TRUE(flair::ModulesFromFile(object.data(), object.size(), "t.o", modules, notes, error)) << error;
            ASSERT_TRUE(notes.empty()) << notes.front();
            ASSERT_EQ(Names(modules), (std::vector<std::string>{"_sample_function", "_other_function"}));
        }
        // An undamaged copy is kept to sit beside the damaged one in the archive.
        const std::vector<uint8_t> healthy = object;
        c.apply(object, layout);
        // The offset counts from the object's start. In the archive, dataOffset is added to it.
        const std::string where = "byte offset " + Hex(c.offset(layout)) + ": ";

        // Alone.
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        const bool ok = flair::ModulesFromFile(object.data(), object.size(), "t.o", modules, notes, error);
        if (c.costs == Damage::Object) {
            EXPECT_FALSE(ok);
            // An rfind at position 0 that returns 0 means `error` starts with this prefix.
            EXPECT_EQ(error.rfind("t.o: " + where, 0), 0u) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        } else {
            ASSERT_TRUE(ok) << error;
            // The damaged section, or the symbol, is lost (a hint only itself); the other function stays.
            const std::vector<std::string> left = c.arm64 ? std::vector<std::string>{"_sample_function", "_other_function"}
                                                          : std::vector<std::string>{"_other_function"};
            EXPECT_EQ(Names(modules), left);
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].rfind("t.o: " + where, 0), 0u) << notes[0];
            EXPECT_NE(notes[0].find(c.reason), std::string::npos) << notes[0];
            if (c.costs == Damage::Section) {
                // 18 is the length of " (section skipped)".
                EXPECT_EQ(notes[0].substr(notes[0].size() - 18), " (section skipped)") << notes[0];
            }
        }

        // In an archive beside a sound object, offsets count from the archive's start and the
        // damage is a note.
        size_t dataOffset = 0;
        // The damaged object is sample.o and the sound copy is other.o.
        std::vector<uint8_t> archive = InArchive(object, dataOffset, healthy);
        modules.clear();
        notes.clear();
        // Reading the archive succeeds even when sample.o is refused, because other.o still yields
        // modules.
        ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error)) << error;
        ASSERT_EQ(notes.size(), 1u);
        // For example, damage at byte 20 of the x86_64 object is reported at 168 + 20 = 0xBC.
        const std::string archiveWhere = "t.a: member \"sample.o\": byte offset " + Hex(dataOffset + c.offset(layout)) + ": ";
        EXPECT_EQ(notes[0].rfind(archiveWhere, 0), 0u) << notes[0];
        if (c.costs == Damage::Object) {
            EXPECT_EQ(notes[0].substr(notes[0].size() - 17), " (member skipped)") << notes[0];
        }
        // A refused member leaves other.o's 2 modules. Otherwise the damaged member adds 1 on
        // x86_64, or 2 on arm64.
        EXPECT_EQ(modules.size(), c.costs == Damage::Object ? 2u : c.arm64 ? 4u : 3u);
    }
}

TEST(DamagedMachTest, ObjectsThatHoldNoPatternsAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> apply;
        size_t offset;
        const char* reason;
    };
    // Type 2 is not MH_OBJECT. The cputypes 18 and 0x0200000C are named by their expected reasons.
    // The big-endian case writes the 32-bit magic and the cputype high byte first. 30 bytes fall
    // short of the 32-byte header.
    const std::vector<Case> cases = {
        {"executable", [](std::vector<uint8_t>& b) { Put(b, 12, 2, 4); }, 12, "Mach-O file of type 2, not a relocatable object"},
        {"PowerPC object", [](std::vector<uint8_t>& b) { Put(b, 4, 18, 4); }, 4, "unsupported Mach-O machine PowerPC (cputype 0x12"},
        {"arm64_32 object", [](std::vector<uint8_t>& b) { Put(b, 4, 0x0200000C, 4); }, 4, "unsupported Mach-O machine arm64_32"},
        {"big-endian object", [](std::vector<uint8_t>& b) { Put(b, 0, 0xFEEDFACE, 4, true); Put(b, 4, 18, 4, true); }, 0,
         "unsupported Mach-O machine PowerPC (cputype 0x12, big-endian)"},
        {"truncated header", [](std::vector<uint8_t>& b) { b.resize(30); }, 0, "too short for a 64-bit Mach-O header (30 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        std::vector<uint8_t> object = BuildObject(false, layout);
        c.apply(object);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        EXPECT_FALSE(flair::ModulesFromFile(object.data(), object.size(), "t.o", modules, notes, error));
        EXPECT_EQ(error.rfind("t.o: byte offset " + Hex(c.offset) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;

        // A library of only such objects gives nothing: an error that says why.
        size_t dataOffset = 0;
        // With no second member, the archive holds only the refused object, so the whole read
        // fails.
        const std::vector<uint8_t> archive = InArchive(object, dataOffset);
        EXPECT_FALSE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error));
        EXPECT_EQ(error.rfind("t.a: member \"sample.o\": byte offset " + Hex(dataOffset + c.offset) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find("; the library holds no other object"), std::string::npos) << error;
    }
}

// A universal file of the objects given (each a slice): x86_64 and arm64 as built, at 0x1000 apart.
std::vector<uint8_t> Universal(const std::vector<std::vector<uint8_t>>& slices, std::vector<size_t>& entries)
{
    std::vector<uint8_t> out(8 + 20 * slices.size(), 0);
    Put(out, 0, 0xCAFEBABE, 4, true);
    Put(out, 4, slices.size(), 4, true);
    for (size_t i = 0; i < slices.size(); ++i) {
        // Rounds up to the next 0x1000 before each slice. The 68-byte header puts the first slice
        // at 0x1000, and each object, being under 0x1000, puts the next one a page further on.
        out.resize((out.size() + 0xFFF) & ~size_t(0xFFF), 0);
        const size_t entry = 8 + 20 * i;
        entries.push_back(entry);
        // Copies the slice's own little-endian cputype and cpusubtype into the entry, big-endian.
        Put(out, entry, flair::ReadLittle32(slices[i].data() + 4), 4, true);
        Put(out, entry + 4, flair::ReadLittle32(slices[i].data() + 8), 4, true);
        Put(out, entry + 8, out.size(), 4, true);
        Put(out, entry + 12, slices[i].size(), 4, true);
        // An alignment of 2^12, matching the 0x1000 spacing.
        Put(out, entry + 16, 12, 4, true);
        out.insert(out.end(), slices[i].begin(), slices[i].end());
    }
    return out;
}

TEST(DamagedMachTest, UniversalSlicesThatCannotBeTrustedCostThemselves)
{
    Layout layout;
    // `layout` is only a sink here. The cases use the entry offsets instead.
    const std::vector<uint8_t> x86 = BuildObject(false, layout), arm = BuildObject(true, layout);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&, const std::vector<size_t>&)> apply;
        // How many slices yield modules. Each sound slice gives its two functions.
        size_t slicesRead;
        const char* note;   // the first note, after "u.a: " (empty: none)
    };
    // The slices are x86_64 at 0x1000, arm64 at 0x2000 and x86_64 at 0x3000. Moving slice 1 to
    // 0x1010 overlaps slice 0, and moving slice 2 to 0x10 puts it inside the header. 0x2000 + 20
    // is the arm64 slice's sizeofcmds, and its note gives that offset from the file's start.
    const std::vector<Case> cases = {
        {"sound", [](auto&, auto&) {}, 3, ""},
        {"slice past the end", [](std::vector<uint8_t>& b, const std::vector<size_t>& e) { Put(b, e[1] + 12, 0x100000, 4, true); }, 2,
         "byte offset 0x1C: slice 1 (arm64, 1048576 bytes at 0x2000) runs past the end of the file"},
        {"slices that overlap", [](std::vector<uint8_t>& b, const std::vector<size_t>& e) { Put(b, e[1] + 8, 0x1010, 4, true); }, 1,
         "byte offset 0x8: slice x86_64 ("},
        {"slice over the header", [](std::vector<uint8_t>& b, const std::vector<size_t>& e) { Put(b, e[2] + 8, 0x10, 4, true); }, 2,
         "byte offset 0x30: slice 2 (x86_64, "},
        {"damaged object in a slice", [](std::vector<uint8_t>& b, const std::vector<size_t>&) { Put(b, 0x2000 + 20, 0x10000, 4); }, 2,
         "arm64 slice: byte offset 0x2014: load commands of 65536 bytes run past the end of the object ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> entries;
        std::vector<uint8_t> file = Universal({x86, arm, x86}, entries);
        c.apply(file, entries);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(flair::ModulesFromFile(file.data(), file.size(), "u.a", modules, notes, error)) << error;
        EXPECT_EQ(modules.size(), 2 * c.slicesRead);
        // An empty note string means no note is expected.
        if (c.note[0] == '\0') {
            EXPECT_TRUE(notes.empty()) << notes.front();
        } else {
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(notes[0].rfind(std::string("u.a: ") + c.note, 0), 0u) << notes[0];
            // 16 is the length of " (slice skipped)".
            EXPECT_EQ(notes[0].substr(notes[0].size() - 16), " (slice skipped)") << notes[0];
        }
    }

    // A header that claims more slices than the file holds: nothing can be found.
    std::vector<size_t> entries;
    std::vector<uint8_t> file = Universal({x86}, entries);
    // 40 entries would need 8 + 40 * 20 = 808 bytes, but the resize below leaves 512 and drops the
    // slice at 0x1000 as well.
    Put(file, 4, 40, 4, true);
    file.resize(0x200);
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    EXPECT_FALSE(flair::ModulesFromFile(file.data(), file.size(), "u.a", modules, notes, error));
    EXPECT_EQ(error, "u.a: byte offset 0x4: the universal header claims 40 slices, more than the file (512 bytes) holds");

    // No slice that can be trusted: nothing is written, and the first reason is given.
    entries.clear();
    file = Universal({x86}, entries);
    // With its only slice running past the end, nothing can be read, so the read ends in an error
    // rather than a note.
    Put(file, entries[0] + 12, 0x100000, 4, true);
    EXPECT_FALSE(flair::ModulesFromFile(file.data(), file.size(), "u.a", modules, notes, error));
    EXPECT_EQ(error.rfind("u.a: byte offset 0x8: slice 0 (x86_64, 1048576 bytes at 0x1000) runs past the end of the file (", 0), 0u) << error;
    // 22 is the length of "; no slice can be read".
    EXPECT_EQ(error.substr(error.size() - 22), "; no slice can be read") << error;
}

}  // namespace

}  // namespace macho_damaged_test
