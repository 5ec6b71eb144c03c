// The Mach-O program reader: programs lld links here (x86_64 and arm64 executables, a universal
// one, a dylib and a bundle), judged by the linker's map; the slice of a universal file each
// choice reads; i386 and ARM programs, which nothing here links, written by hand; and damage.
#include "machotestsupport.h"

#include "programs/program.h"

#include <cstring>
#include <functional>

namespace macho_test {

namespace {

const flair::ProgramSymbol* FindSymbol(const flair::Program& program, const std::string& name)
{
    // A linear search that returns the first symbol with this name, or nullptr when there is none.
    for (const flair::ProgramSymbol& s : program.symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool ReadProgramFile(const std::string& path, std::string& data, flair::Program& program, std::string& error,
                     const flair::ProgramChoice& choice = flair::ProgramChoice())
{
    // A file that cannot be read gets its own message and is never passed to the parser; data
    // keeps the file's bytes so the callers can compare against them.
    if (!machotest::ReadBytes(path, data)) {
        error = "cannot read " + path;
        return false;
    }
    return flair::ReadProgram(machotest::Bytes(data), data.size(), path, program, error, choice);
}

TEST(MachProgramTest, ExecutablesAsTheLinkerLaidThemOut)
{
    // The same checks run on the lld-linked program for each of the two machines, each against its
    // own map.
    for (const char* machine : {"x86_64", "arm64"}) {
        SCOPED_TRACE(machine);
        const std::string path = machotest::FixturePath(std::string("program-") + machine);
        machotest::LinkMap map;
        if (!machotest::ReadLinkMap(path + ".map", map)) {
            MACHO_FIXTURE_MISSING(path + ".map");
        }
        std::string data, error;
        flair::Program program;
        ASSERT_TRUE(ReadProgramFile(path, data, program, error)) << error;
        EXPECT_EQ(program.format, "Mach-O 64");
        EXPECT_EQ(program.architecture, machine);
        EXPECT_EQ(program.machine, std::string(machine) == "x86_64" ? flair::Machine::Amd64 : flair::Machine::Arm64);
        EXPECT_EQ(program.pointerSize, 8u);
        EXPECT_TRUE(program.notes.empty()) << program.notes.front();
        // The code sections are the map's sections of instructions, bytes and all.
        std::vector<std::string> code;
        for (const flair::ProgramSection& s : program.sections) {
            code.push_back(s.name);
            // FileOffsetOf finds where the section's address range lies in the file, judged from
            // the file's own bytes; the reader's offset must agree with it.
            const long long at = machotest::FileOffsetOf(data, s.address, s.size);
            EXPECT_EQ(at, static_cast<long long>(s.offset)) << s.name;
        }
        // Exactly these three code sections are expected, in this order.
        EXPECT_EQ(code, (std::vector<std::string>{"__TEXT,__text", "__TEXT,__stubs", "__TEXT,__stub_helper"}));

        // The program's functions where the map puts them; the stubs and pointer slots the linker
        // made for the imports, named after them.
        for (const machotest::MapSymbol& symbol : map.symbols) {
            const bool own = symbol.name == "_program_square" || symbol.name == "_program_sum" || symbol.name == "_main";
            // Only the _printf and _atoi entries whose file field is 0 are taken as imports.
            const bool import = (symbol.name == "_printf" || symbol.name == "_atoi") && symbol.file == 0;
            if (!own && !import)
                continue;
            const flair::ProgramSymbol* found = nullptr;
            // Matching uses both name and address, because one import name can stand at more than
            // one address; when several match, the last one is kept.
            for (const flair::ProgramSymbol& s : program.symbols)
                if (s.name == symbol.name && s.address == symbol.address)
                    found = &s;
            ASSERT_NE(found, nullptr) << symbol.name << " at " << flair::Hex(symbol.address);
            // The program's own functions must be marked as functions, and the import entries must
            // not be.
            EXPECT_EQ(found->function, own) << symbol.name;
        }
        ASSERT_NE(FindSymbol(program, "_program_sum"), nullptr);
        EXPECT_TRUE(FindSymbol(program, "_program_sum")->function);

        // Stripped: no function is left, the imports still name their stubs.
        flair::Program stripped;
        // data is reused for the stripped file; program still holds the unstripped result for the
        // comparison below.
        ASSERT_TRUE(ReadProgramFile(path + "-stripped", data, stripped, error)) << error;
        EXPECT_EQ(FindSymbol(stripped, "_program_sum"), nullptr);
        const flair::ProgramSymbol* printfStub = FindSymbol(stripped, "_printf");
        ASSERT_NE(printfStub, nullptr);
        EXPECT_FALSE(printfStub->function);
        // The stub keeps the same address in the stripped file as in the unstripped one.
        EXPECT_EQ(printfStub->address, FindSymbol(program, "_printf")->address);
    }
}

TEST(MachProgramTest, DylibsAndBundles)
{
    for (const char* name : {"libprogram-x86_64.dylib", "program-x86_64.bundle"}) {
        SCOPED_TRACE(name);
        const std::string path = machotest::FixturePath(name);
        std::string data, error;
        flair::Program program;
        if (!machotest::ReadBytes(path, data)) {
            MACHO_FIXTURE_MISSING(path);
        }
        ASSERT_TRUE(flair::ReadProgram(machotest::Bytes(data), data.size(), path, program, error)) << error;
        EXPECT_EQ(program.machine, flair::Machine::Amd64);
        const flair::ProgramSymbol* sum = FindSymbol(program, "_program_sum");
        ASSERT_NE(sum, nullptr);
        EXPECT_TRUE(sum->function);
        EXPECT_FALSE(program.sections.empty());
    }
}

TEST(MachProgramTest, WhichSliceOfAUniversalProgram)
{
    const std::string path = machotest::FixturePath("program-universal");
    std::string data, error;
    if (!machotest::ReadBytes(path, data)) {
        MACHO_FIXTURE_MISSING(path);
    }
    struct Case {
        const char* name;
        flair::ProgramChoice choice;
        const char* architecture;   // "" : an error
    };
    // The named architecture decides when one is given; otherwise the number picks a slice, as the
    // case names say, and when no slice fits, the first one is read.
    const Case cases[] = {
        {"no choice: the first", {}, "x86_64"},
        {"an x86 signature", {"", 0}, "x86_64"},
        {"an ARM signature", {"", 13}, "arm64"},
        {"a MIPS signature: none fits, the first", {"", 12}, "x86_64"},
        {"-A arm64", {"arm64", 0}, "arm64"},
        {"-A armv7: not there", {"armv7", -1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flair::Program program;
        const bool ok = flair::ReadProgram(machotest::Bytes(data), data.size(), path, program, error, c.choice);
        if (c.architecture[0] == '\0') {
            EXPECT_FALSE(ok);
            // The error lists every slice the file holds, in file order.
            EXPECT_EQ(error, path + ": no armv7 slice (the universal file holds x86_64, arm64)");
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(program.architecture, c.architecture);
        const std::string other = std::string(c.architecture) == "x86_64" ? "arm64" : "x86_64";
        ASSERT_EQ(program.notes.size(), 1u);
        // Each successful read of a universal file leaves exactly one note, naming the slice that
        // was read and the other one.
        EXPECT_EQ(program.notes[0], path + ": universal file: its " + c.architecture + " slice is read; -A picks another (" + other + ")");
        // Sections point into the file: the slice's offset is added.
        ASSERT_FALSE(program.sections.empty());
        const flair::ProgramSection& text = program.sections.front();
        std::string thin;
        ASSERT_TRUE(machotest::ReadBytes(machotest::FixturePath(std::string("program-") + c.architecture), thin));
        const long long at = machotest::FileOffsetOf(thin, text.address, text.size);
        ASSERT_GE(at, 0);
        // The section's offset counts from the start of the universal file, so its bytes must
        // equal the same section in the thin program of that architecture.
        EXPECT_EQ(std::memcmp(data.data() + text.offset, thin.data() + at, text.size), 0);
    }

    // A thin program of another architecture than -A names.
    flair::Program program;
    const std::string thin = machotest::FixturePath("program-x86_64");
    // Naming an architecture fails on a thin file of another machine, instead of falling back to
    // the code that is there.
    EXPECT_FALSE(ReadProgramFile(thin, data, program, error, {"arm64", -1}));
    EXPECT_EQ(error, thin + ": no arm64 code: a program for x86_64 only");
}

// A 32-bit executable by hand: one __TEXT segment with __text (instructions, 16 bytes at
// 0x1000, file offset 0x100) and a symbol table of one symbol, _entry at 0x1004.
std::vector<uint8_t> Program32(uint32_t cpuType, uint32_t subtype, uint16_t desc)
{
    std::vector<uint8_t> out(0x140, 0);
    // Writes a 32-bit little-endian value.
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, 0xFEEDFACE);
    put(4, cpuType);
    put(8, subtype);
    put(12, 2);                       // MH_EXECUTE
    put(16, 2);
    // The total size of the load commands: a 56-byte segment command with one 68-byte section,
    // plus a 24-byte symbol table command, 148 bytes in all.
    put(20, 56 + 68 + 24);
    put(28, 0x1);                     // LC_SEGMENT
    put(32, 56 + 68);
    std::memcpy(&out[36], "__TEXT", 6);
    put(52, 0x1000);
    put(56, 0x1000);
    put(68, 5);
    put(72, 5);
    // One section, whose header follows the segment command directly at 28 + 56.
    put(76, 1);
    const size_t h = 28 + 56;
    std::memcpy(&out[h], "__text", 6);
    std::memcpy(&out[h + 16], "__TEXT", 6);
    put(h + 32, 0x1000);
    put(h + 36, 16);
    put(h + 40, 0x100);
    put(h + 56, 0x80000400);
    const size_t symtab = h + 68;
    // Symbol table command: 24 bytes long, one symbol at 0x110, 16 bytes of strings at 0x120.
    put(symtab, 0x2);
    put(symtab + 4, 24);
    put(symtab + 8, 0x110);
    put(symtab + 12, 1);
    put(symtab + 16, 0x120);
    put(symtab + 20, 16);
    for (int i = 0; i < 16; ++i)
        out[0x100 + i] = static_cast<uint8_t>(0x90 + i);
    // The name starts at byte 1 of the string table (0x121), where "_entry" is written; byte 0x120
    // stays zero.
    put(0x110, 1);
    out[0x114] = 0x0F;               // N_SECT | N_EXT
    out[0x115] = 1;
    out[0x116] = static_cast<uint8_t>(desc);
    out[0x117] = static_cast<uint8_t>(desc >> 8);
    // With a nonzero desc the stored value gets bit 0 set (0x1005), as for a Thumb function; the
    // reader must still give 0x1004.
    put(0x118, 0x1004 | (desc != 0 ? 1 : 0));
    std::memcpy(&out[0x121], "_entry", 6);
    return out;
}

TEST(MachProgramTest, ThirtyTwoBitProgramsWrittenByHand)
{
    struct Case {
        const char* name;
        uint32_t cpuType, subtype;
        uint16_t desc;
        flair::Machine machine;
        const char* architecture;
    };
    const Case cases[] = {
        {"i386", 7, 3, 0, flair::Machine::I386, "i386"},
        {"armv7, a Thumb function", 12, 9, 0x0008, flair::Machine::Arm, "armv7"},
        {"armv7s", 12, 11, 0, flair::Machine::Arm, "armv7s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Program32(c.cpuType, c.subtype, c.desc);
        flair::Program program;
        std::string error;
        ASSERT_TRUE(flair::ReadProgram(bytes.data(), bytes.size(), "p", program, error)) << error;
        EXPECT_EQ(program.format, "Mach-O 32");
        EXPECT_EQ(program.machine, c.machine);
        EXPECT_EQ(program.architecture, c.architecture);
        EXPECT_EQ(program.pointerSize, 4u);
        ASSERT_EQ(program.sections.size(), 1u);
        EXPECT_EQ(program.sections[0].address, 0x1000u);
        EXPECT_EQ(program.sections[0].offset, 0x100u);
        EXPECT_EQ(program.sections[0].size, 16u);
        ASSERT_EQ(program.symbols.size(), 1u);
        EXPECT_EQ(program.symbols[0].name, "_entry");
        EXPECT_EQ(program.symbols[0].address, 0x1004u);   // a Thumb function's bit 0 cleared
        EXPECT_TRUE(program.symbols[0].function);
        // The image covers the whole 0x1000-byte segment, 0x1000 to 0x2000, even though the
        // section holds only 16 bytes.
        EXPECT_EQ(program.image, (std::vector<std::pair<uint64_t, uint64_t>>{{0x1000, 0x2000}}));
    }
}

TEST(MachProgramTest, DamageCostsItsPartOrIsOneLine)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* error;   // the whole message, or "" when the program is read
        const char* note;    // the note, when read
    };
    auto put = [](std::vector<uint8_t>& b, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // Each case changes one field of the i386 program: the load-command size, the first command's
    // size (0x200 exceeds 148), the section count (7 × 68 does not fit the segment), the file
    // type, the CPU type, the section's file offset (0x1000 is past the 0x140-byte file) and the
    // symbol count.
    const Case cases[] = {
        {"load commands past the end", [&](std::vector<uint8_t>& b) { put(b, 20, 0x10000); },
         "p: offset 20: load commands of 65536 bytes run past the end of the file", ""},
        {"a load command past the others", [&](std::vector<uint8_t>& b) { put(b, 32, 0x200); },
         "p: offset 28: load command 0 does not fit the load commands", ""},
        {"sections past the segment", [&](std::vector<uint8_t>& b) { put(b, 76, 7); },
         "p: offset 28: a segment command whose sections do not fit it", ""},
        {"a relocatable object", [&](std::vector<uint8_t>& b) { put(b, 12, 1); },
         "p: offset 12: a Mach-O relocatable object, not a program (pcf reads objects)", ""},
        {"PowerPC", [&](std::vector<uint8_t>& b) { put(b, 4, 18); },
         "p: offset 4: Mach-O machine ppc is not one sigscan reads (x86_64, arm64, arm64e, ARM, i386)", ""},
        {"code past the end", [&](std::vector<uint8_t>& b) { put(b, 28 + 56 + 40, 0x1000); }, "",
         "p: section __TEXT,__text: its data (offset 4096, 16 bytes) runs past the end of the file; it is not scanned"},
        {"symbols past the end", [&](std::vector<uint8_t>& b) { put(b, 28 + 56 + 68 + 12, 0x100000); }, "",
         "p: the symbol table or its strings lie outside the file; its names are not used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Program32(7, 3, 0);
        c.damage(bytes);
        flair::Program program;
        std::string error;
        const bool ok = flair::ReadProgram(bytes.data(), bytes.size(), "p", program, error);
        // A refusal is checked word for word and must leave no sections; a read must leave exactly
        // the expected note.
        if (c.error[0] != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(program.sections.empty());
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(program.notes, std::vector<std::string>{c.note});
        }
    }
}

}  // namespace

}  // namespace macho_test
