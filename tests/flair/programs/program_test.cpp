// The program readers: real ELF programs of every machine a compiler is installed for (static,
// dynamic, a shared object; both byte orders), named by a signature of their own functions once
// stripped; PE and ELF headers damaged one field at a time; and sigscan's one-line errors.
#include "commands/sigscan.h"
#include "io/files.h"
#include "scantestsupport.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace program_test {

namespace {

using scantest::Bytes;

// Views a string's bytes as unsigned bytes for the readers; the pointer stays valid only while the
// string is left unchanged.
const uint8_t* Data(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// One fixture per row: the machine, byte order and format string the reader must report for it,
// and whether its absence counts as a failure.
struct ElfCase {
    const char* name;          // in sigscan-fixtures/: NAME (stripped) and NAME-symbols
    flair::Machine machine;
    bool bigEndian;
    const char* format;
    bool host;                 // built wherever the tests are (Linux on x86-64); the rest need cross compilers
};

// Rows whose name holds ".so" are shared objects and keep exported names after stripping; only
// rows whose name holds "static" go through the signature test below.
const ElfCase kElfPrograms[] = {
    {"elf-x86_64-linux-gnu-static", flair::Machine::Amd64, false, "ELF64", true},
    {"elf-x86_64-dynamic", flair::Machine::Amd64, false, "ELF64", true},
    {"libelfdemo-x86_64.so", flair::Machine::Amd64, false, "ELF64", true},
    {"elf-i686-linux-gnu-static", flair::Machine::I386, false, "ELF32", false},
    {"elf-aarch64-linux-gnu-static", flair::Machine::Arm64, false, "ELF64", false},
    {"elf-arm-linux-gnueabihf-static", flair::Machine::Arm, false, "ELF32", false},
    {"elf-mips-linux-gnu-static", flair::Machine::Mips, true, "ELF32", false},
    {"elf-mipsel-linux-gnu-static", flair::Machine::Mips, false, "ELF32", false},
    {"elf-powerpc-linux-gnu-static", flair::Machine::PowerPc, true, "ELF32", false},
};

// True only when compiled for Linux on x86-64, the one place a missing host fixture is reported as
// a failure rather than passed over.
bool HostBuildsElf()
{
#if defined(__linux__) && defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

// Linear search returning the first symbol with that name, or null; the pointer points into
// program.symbols and lasts only while that vector is unchanged.
const flair::ProgramSymbol* FindSymbol(const flair::Program& program, const std::string& name)
{
    for (const flair::ProgramSymbol& s : program.symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Half-open test written as address - s.address < s.size, so address + size is never formed and
// cannot wrap. Example: a section at 0x1000 of 0x40 bytes holds 0x103F but not 0x1040; a zero-size
// section holds nothing.
bool InSections(const flair::Program& program, uint64_t address)
{
    for (const flair::ProgramSection& s : program.sections)
        if (address >= s.address && address - s.address < s.size)
            return true;
    return false;
}

TEST(SigscanPrograms, ElfProgramsOfEachMachineRead)
{
    // Counts fixtures actually found, so a machine with none of them ends in a skip rather than an
    // empty pass.
    size_t read = 0;
    for (const ElfCase& c : kElfPrograms) {
        SCOPED_TRACE(c.name);
        std::string stripped = scantest::ProgramPath(c.name), unstripped = stripped + "-symbols";
        // Cross-built fixtures are optional everywhere; a host fixture is required only where
        // HostBuildsElf says this machine builds it.
        if (!scantest::Exists(stripped)) {
            if (c.host && HostBuildsElf())
                ADD_FAILURE() << stripped << " was not built";
            continue;
        }
        ++read;
        // The "-symbols" copy carries the full symbol table the checks below rely on.
        std::string data = scantest::ReadFile(unstripped), error;
        flair::Program program;
        ASSERT_TRUE(flair::ReadProgram(Data(data), data.size(), unstripped, program, error)) << error;
        EXPECT_EQ(program.machine, c.machine);
        EXPECT_EQ(program.bigEndian, c.bigEndian);
        EXPECT_EQ(program.format, c.format);
        // The streamed note is only evaluated when the expectation fails, so front() is reached
        // only when notes is not empty.
        EXPECT_TRUE(program.notes.empty()) << program.notes.front();
        EXPECT_TRUE(std::any_of(program.sections.begin(), program.sections.end(),
                                [](const flair::ProgramSection& s) { return s.name == ".text"; }));
        // Both demo functions must be typed as functions with a nonzero size and must lie in a
        // section as well as in the reader's own image.
        for (const char* name : {"demo_sum", "demo_scale"}) {
            const flair::ProgramSymbol* symbol = FindSymbol(program, name);
            ASSERT_NE(symbol, nullptr) << name;
            EXPECT_TRUE(symbol->function);
            EXPECT_GT(symbol->size, 0u);
            // A Thumb function's symbol has its low bit set; the function starts one byte lower.
            EXPECT_EQ(symbol->address % flair::CodeAlignment(c.machine), 0u) << name;
            // InSections checks the section table directly while flair::InImage checks the
            // reader's view, so the two must agree on every symbol address.
            EXPECT_TRUE(InSections(program, symbol->address)) << name;
            EXPECT_TRUE(flair::InImage(program, symbol->address)) << name;
        }
        // A data symbol: the reader must not mark every named symbol as a function.
        const flair::ProgramSymbol* counter = FindSymbol(program, "demo_counter");
        ASSERT_NE(counter, nullptr);
        EXPECT_FALSE(counter->function);

        // Stripped: the same code; a shared object keeps its exported names in .dynsym.
        std::string strippedData = scantest::ReadFile(stripped);
        // The stripped copy is read separately; it is the one sigscan would really be given.
        flair::Program strippedProgram;
        ASSERT_TRUE(flair::ReadProgram(Data(strippedData), strippedData.size(), stripped, strippedProgram, error))
            << error;
        // Stripping must keep the same sections in the same order, since they are compared index
        // by index.
        ASSERT_EQ(strippedProgram.sections.size(), program.sections.size());
        for (size_t i = 0; i < program.sections.size(); ++i) {
            EXPECT_EQ(strippedProgram.sections[i].address, program.sections[i].address);
            // Each copy is indexed by its own section offsets, which may differ between the files,
            // while addresses and contents must not.
            EXPECT_EQ(0, std::memcmp(Data(strippedData) + strippedProgram.sections[i].offset,
                                     Data(data) + program.sections[i].offset, program.sections[i].size));
        }
        // Being a shared object is decided from the fixture name alone.
        bool shared = std::string(c.name).find(".so") != std::string::npos;
        // Only the shared object keeps demo_sum once stripped, through .dynsym; for executables
        // the stripped reader must find no such name.
        EXPECT_EQ(FindSymbol(strippedProgram, "demo_sum") != nullptr, shared);
    }
    if (read == 0)
        GTEST_SKIP() << "no ELF program was built here";
}

// A signature made of the unstripped program's own functions (their linked bytes, all fixed),
// applied to the stripped copy: every machine's alignment, byte order and Thumb bit must line
// up for its names to land where the symbols say.
TEST(SigscanPrograms, StrippedElfProgramsAreNamedBySignaturesOfTheirOwnFunctions)
{
    // Counts static fixtures present; none at all ends in a skip.
    size_t scanned = 0;
    for (const ElfCase& c : kElfPrograms) {
        // Only static programs link their own code; dynamic ones and the shared object are passed
        // over.
        if (std::string(c.name).find("static") == std::string::npos)
            continue;
        SCOPED_TRACE(c.name);
        std::string stripped = scantest::ProgramPath(c.name), unstripped = stripped + "-symbols";
        if (!scantest::Exists(stripped))
            continue;
        ++scanned;
        std::string data = scantest::ReadFile(unstripped), strippedData = scantest::ReadFile(stripped), error;
        flair::Program program, strippedProgram;
        ASSERT_TRUE(flair::ReadProgram(Data(data), data.size(), unstripped, program, error)) << error;
        ASSERT_TRUE(flair::ReadProgram(Data(strippedData), strippedData.size(), stripped, strippedProgram, error))
            << error;

        // One module per function of 5 bytes or more whose bytes no other function shares.
        std::map<Bytes, std::vector<const flair::ProgramSymbol*>> byBytes;
        // Addresses already taken: aliases of one function are keyed once, by the first symbol met
        // at that address.
        std::set<uint64_t> seen;
        for (const flair::ProgramSymbol& s : program.symbols) {
            // Functions under 5 bytes are too short to name; a second symbol at a taken address is
            // dropped here.
            if (!s.function || s.size < 5 || !seen.insert(s.address).second)
                continue;
            for (const flair::ProgramSection& section : program.sections) {
                // The whole function must fit inside one section. Example: section at 0x401000 of
                // 0x100 bytes, function at 0x4010F0: 0xF0 + 0x10 = 0x100 fits, 0x11 bytes would
                // not.
                if (s.address >= section.address && s.address - section.address + s.size <= section.size) {
                    // File position is the section's offset plus the function's distance from the
                    // section start.
                    const uint8_t* p = Data(data) + section.offset + (s.address - section.address);
                    // Keyed by the exact linked bytes, so functions with identical bodies fall
                    // into one entry.
                    byBytes[Bytes(p, p + s.size)].push_back(&s);
                }
            }
        }
        std::vector<flair::PatModule> modules;
        // Only byte patterns held by a single function become modules, each naming its function at
        // offset 0.
        for (const auto& entry : byBytes)
            if (entry.second.size() == 1)
                modules.push_back(scantest::Module(entry.first, {{0, entry.second[0]->name}}));
        // Functions that nothing but their length tells apart collide; leave them out.
        for (int round = 0; round < 4; ++round) {
            flair::BuildResult built;
            // Each round builds the signature afresh from the modules left; the loop ends as soon
            // as a build reports no collisions.
            flair::BuildSignature(modules, {}, 9, built);
            if (built.collisions.empty())
                break;
            // Every name in every collision group is dropped, and all of them leave in the same
            // round.
            std::set<std::string> colliding;
            for (const auto& group : built.collisions)
                for (const flair::ExcEntry& e : group)
                    colliding.insert(e.name);
            // Modules carry one name each, so names[0] identifies the module to remove.
            modules.erase(std::remove_if(modules.begin(), modules.end(),
                                         [&](const flair::PatModule& m) { return colliding.count(m.names[0].name) > 0; }),
                          modules.end());
        }
        // The kept names are the library functions the score counts; names outside this set are
        // not held against the scan.
        std::set<std::string> names;
        for (const flair::PatModule& m : modules)
            names.insert(m.names[0].name);
        // More than 20 named functions, so alignment or byte-order faults cannot hide in a handful
        // of cases.
        ASSERT_GT(names.size(), 20u);
        std::vector<flair::ScanSignature> sigs;
        sigs.push_back(scantest::Signature(modules));
        flair::ScanResult result;
        // The signature is applied to the stripped bytes, whose sections were shown above to match
        // the unstripped ones.
        flair::ScanProgram(Data(strippedData), strippedProgram, sigs, result);
        // Truth comes from the unstripped symbol table; the predicate limits scoring to the
        // functions the signature holds.
        flair::Score score = flair::ScoreScan(
            result, sigs, flair::TruthFromProgram(program), [&](const std::string& n) { return names.count(n) > 0; },
            Data(strippedData), strippedProgram);
        std::string details;
        for (const std::string& line : score.details)
            details += line + "\n";
        // Any name placed where the symbols put a different function is a failure, with the
        // per-function details printed.
        EXPECT_EQ(score.wrong, 0u) << details;
        // A miss can only be a function whose bytes begin another's (both match there, under
        // different names); a fault in alignment, byte order or addresses would miss nearly all.
        EXPECT_GE(score.namedLibrary * 100, score.libraryFunctions * 90) << details;
        // Printed so each machine's results show in the test log.
        std::printf("[ figures  ] %s: %zu functions in the signature, right %zu, wrong %zu, missed %zu\n", c.name,
                    score.libraryFunctions, score.right, score.wrong, score.missed);
    }
    if (scanned == 0)
        GTEST_SKIP() << "no static ELF program was built here";
}

// ---- Damaged headers -------------------------------------------------------------------------

void Put16(Bytes& b, size_t at, uint32_t v)
{
    // Little-endian, low byte first; at() throws std::out_of_range rather than writing past the
    // buffer, and only the low 16 bits of v are kept.
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v)
{
    // Little-endian 32-bit write; byte i takes bits 8i to 8i+7, each through bounds-checked at().
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A PE32 program: headers, one code section of 0x40 bytes at RVA 0x1000 (file offset 0x200),
// image base 0x400000, and a COFF symbol table naming the function at its start.
//   0x3C e_lfanew = 0x80; 0x84 machine; 0x86 section count; 0x8C symbol table; 0x90 symbol count;
//   0x98 optional header (magic); 0x178 section table (.text: 0x180 virtual size ... 0x19C flags)
Bytes MinimalPe()
{
    // Zero-filled, so every header field not set below reads as 0; the buffer is cut to its final
    // length at the end.
    Bytes b(0x260, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x80);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    // 0x14C is the PE machine value for i386, and 0xE0 bytes is the size a PE32 optional header
    // takes.
    Put16(b, 0x84, 0x014C);
    Put16(b, 0x86, 1);
    Put32(b, 0x8C, 0x240);
    Put32(b, 0x90, 1);
    Put16(b, 0x94, 0xE0);
    // 0x10B marks PE32; the base at +28 is 0x400000, the image size at +56 is 0x2000, and +92
    // holds the count of 16 data directories.
    Put16(b, 0x98, 0x10B);
    Put32(b, 0x98 + 28, 0x400000);
    Put32(b, 0x98 + 56, 0x2000);
    Put32(b, 0x98 + 92, 16);
    std::memcpy(&b[0x178], ".text", 5);
    // Section header fields: virtual size +8, RVA +12, raw size +16, raw file offset +20, and
    // characteristics +36 with code, execute and read set.
    Put32(b, 0x178 + 8, 0x40);
    Put32(b, 0x178 + 12, 0x1000);
    Put32(b, 0x178 + 16, 0x40);
    Put32(b, 0x178 + 20, 0x200);
    Put32(b, 0x178 + 36, 0x60000020);
    // The 0x40 code bytes fill the section's raw data at offset 0x200, ending just at the symbol
    // table at 0x240.
    Bytes code = scantest::Body(7, 0x40);
    std::copy(code.begin(), code.end(), b.begin() + 0x200);
    std::memcpy(&b[0x240], "_entry", 6);   // symbol: value 0, section 1, type 0x20, external
    // In the 18-byte COFF symbol record, +12 is the section number, +14 the type and +16 the
    // storage class.
    Put16(b, 0x240 + 12, 1);
    Put16(b, 0x240 + 14, 0x20);
    b[0x240 + 16] = 2;
    // The string table begins right after the 18-byte symbol (0x240 + 0x12 = 0x252); a size of 4
    // counts only the size field itself.
    Put32(b, 0x252, 4);                      // string table: just its size
    // Cut to 0x256, four bytes past 0x252, so the file ends exactly at the string table's end.
    b.resize(0x256);
    return b;
}

TEST(SigscanPrograms, DamagedPeHeadersAreRefusedOrCostTheirPart)
{
    struct PeCase {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* error;   // "" when the program still reads
        const char* note;    // what the reader notes, "" for nothing
        // Sections the reader must keep: 0 when refused or when the only section is dropped, 1
        // when the loss is elsewhere.
        size_t sections;
    };
    const PeCase cases[] = {
        {"intact", [](Bytes&) {}, "", "", 1},
        {"cut inside the DOS header", [](Bytes& b) { b.resize(0x10); }, "offset 0: a DOS header cut short", "", 0},
        // No PE header: read as a DOS program, whose header gives no load module.
        {"e_lfanew past the end", [](Bytes& b) { Put32(b, 0x3C, 0x10000); }, "a DOS program whose load module is empty", "", 0},
        {"a machine not read", [](Bytes& b) { Put16(b, 0x84, 0x0166); }, "machine 0x166 is not one", "", 0},
        {"an optional header of neither kind", [](Bytes& b) { Put16(b, 0x98, 0x107); }, "neither PE32 nor PE32+", "", 0},
        {"the optional header past the end", [](Bytes& b) { Put16(b, 0x94, 0xF000); }, "optional header runs past", "", 0},
        {"the section table past the end", [](Bytes& b) { Put16(b, 0x86, 40); }, "the section table (40 sections)", "", 0},
        {"code past the end of the file", [](Bytes& b) { Put32(b, 0x178 + 20, 0x7FFFFFF0); }, "",
         "section .text: its data (offset 2147483632, 64 bytes) runs past the end", 0},
        {"a symbol table past the end", [](Bytes& b) { Put32(b, 0x90, 0x1000000); }, "",
         "the COFF symbol table runs past the end", 1},
    };
    for (const PeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so one case's damage never carries into the next.
        Bytes b = MinimalPe();
        c.damage(b);
        flair::Program program;
        std::string error;
        bool ok = flair::ReadProgram(b.data(), b.size(), "p.exe", program, error);
        // An expected error means refusal, and the message must lead with the path it was given.
        if (*c.error != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find("p.exe: "), 0u) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(program.sections.size(), c.sections);
        // With no note expected the program must read as intact: the section at image base plus
        // RVA, 0x400000 + 0x1000 = 0x401000, and _entry named there as a function.
        if (*c.note == '\0') {
            EXPECT_TRUE(program.notes.empty()) << program.notes.front();
            ASSERT_EQ(program.sections.size(), 1u);
            EXPECT_EQ(program.sections[0].address, 0x401000u);
            EXPECT_EQ(program.sections[0].size, 0x40u);
            const flair::ProgramSymbol* entry = FindSymbol(program, "_entry");
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->address, 0x401000u);
            EXPECT_TRUE(entry->function);
        } else {
            // A damaged part costs exactly one note naming what was lost.
            ASSERT_EQ(program.notes.size(), 1u);
            EXPECT_NE(program.notes[0].find(c.note), std::string::npos) << program.notes[0];
        }
    }
}

TEST(SigscanPrograms, DamagedElfHeadersAreRefusedOrCostTheirPart)
{
    // The x86-64 dynamic fixture is damaged here because it is built on the host and its header
    // offsets below are the ELF64 little-endian ones.
    const std::string path = scantest::ProgramPath("elf-x86_64-dynamic-symbols");
    if (!scantest::Exists(path))
        GTEST_SKIP() << path << " was not built";
    const std::string original = scantest::ReadFile(path);
    // Little-endian 64-bit read from the undamaged file, assembled from the highest byte down.
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(original[at + i]);
        return v;
    };
    // Little-endian 64-bit write, low byte first, into a case's copy.
    auto put64 = [](std::string& s, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            s[at + i] = static_cast<char>(v >> (8 * i));
    };
    // e_shoff sits at 0x28 and e_shnum at 0x3C in an ELF64 header.
    const uint64_t shoff = u64(0x28);
    const uint16_t shnum = static_cast<uint16_t>(static_cast<uint8_t>(original[0x3C]) | (uint8_t(original[0x3D]) << 8));
    // The .text header: the executable section with the most bytes.
    size_t text = 0;
    uint64_t largest = 0;
    for (size_t i = 0; i < shnum; ++i) {
        // ELF64 section headers are 64 bytes each; sh_flags is at +8 with bit 4 marking executable
        // code, and sh_size is at +32.
        size_t at = static_cast<size_t>(shoff + 64 * i);
        if ((u64(at + 8) & 4) && u64(at + 32) > largest) {
            largest = u64(at + 32);
            text = at;
        }
    }
    // Offset 0 holds the ELF header itself, so 0 here means no executable section was found.
    ASSERT_NE(text, 0u);

    struct ElfDamage {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* error;
        const char* note;
    };
    const ElfDamage cases[] = {
        {"cut inside the identification", [](std::string& s) { s.resize(10); }, "identification cut short", ""},
        {"class 3", [](std::string& s) { s[4] = 3; }, "ELF class 3", ""},
        {"a relocatable object", [](std::string& s) { s[16] = 1; }, "relocatable object, not a program", ""},
        {"a machine not read", [](std::string& s) { s[18] = 2; }, "ELF machine 2 is not one", ""},
        {"section headers past the end", [&](std::string& s) { put64(s, 0x28, s.size() - 10); }, "do not fit the file", ""},
        {"too many section headers", [](std::string& s) { s[0x3C] = 0; s[0x3D] = 0x70; }, "runs past the end of the file", ""},
        {"code past the end of the file", [&](std::string& s) { put64(s, text + 24, 0x7FFFFFFF0000ull); }, "",
         "runs past the end of the file; it is not scanned"},
        // Beyond 4 GiB, with the sound values in the low 32 bits: a 32-bit build that cut them to
        // its size_t would read the sound program.
        {"section headers 4 GiB on", [&](std::string& s) { put64(s, 0x28, shoff + (uint64_t(1) << 32)); }, "do not fit the file", ""},
        {"code 4 GiB on", [&](std::string& s) { put64(s, text + 24, u64(text + 24) + (uint64_t(1) << 32)); }, "",
         "runs past the end of the file; it is not scanned"},
        {"code 4 GiB longer", [&](std::string& s) { put64(s, text + 32, largest + (uint64_t(1) << 32)); }, "",
         "runs past the end of the file; it is not scanned"},
        {"a symbol table whose strings are lost", [&](std::string& s) {
             for (size_t i = 0; i < shnum; ++i) {
                 // sh_type is read at +4 and sh_link at +40; only the low two bytes of sh_link are
                 // overwritten.
                 size_t at = static_cast<size_t>(shoff + 64 * i);
                 if (s[at + 4] == 2)   // SHT_SYMTAB: its string table index made wrong
                     s[at + 40] = static_cast<char>(0xEE), s[at + 41] = static_cast<char>(0xEE);
             }
         }, "", "a symbol table or its strings lie outside the file"},
    };
    for (const ElfDamage& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the undamaged bytes.
        std::string data = original;
        c.damage(data);
        flair::Program program;
        std::string error;
        bool ok = flair::ReadProgram(Data(data), data.size(), "p.elf", program, error);
        if (*c.error != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        // At least one note is required and the first must name the loss; unlike the PE cases,
        // further notes are allowed.
        ASSERT_FALSE(program.notes.empty());
        EXPECT_NE(program.notes[0].find(c.note), std::string::npos) << program.notes[0];
    }
}

// ---- The command's errors: one line, exit status 2 -------------------------------------------

TEST(SigscanCommand, BadInputGivesOneLineAndExitStatus2)
{
    scantest::TempDir dir;
    // A single module named "f" over 48 bytes from scantest::Body; the program built further down
    // carries the same bytes so the good scan can name it.
    std::vector<flair::PatModule> modules = {scantest::Module(scantest::Body(1, 48), {{0, "f"}})};
    flair::ScanSignature prepared = scantest::Signature(modules);
    std::string sig, error;
    // The prepared signature is written out in the file format so the command reads it exactly as
    // it would any other signature file.
    ASSERT_TRUE(flair::FormatSig(prepared.file, sig, error)) << error;
    scantest::WriteFile(dir / "good.sig", sig);
    // Dropping the last five bytes makes the reader run out mid-file.
    scantest::WriteFile(dir / "cut.sig", sig.substr(0, sig.size() - 5));
    std::string damaged = sig;
    ASSERT_EQ(damaged.substr(0x2B, 4), "test");   // version 9: the name, then the tree
    damaged[0x30] = static_cast<char>(0x7F);       // the root's first edge: 127 bytes long
    scantest::WriteFile(dir / "tree.sig", damaged);
    // Plain text, used both where a signature is expected and where a program is expected.
    scantest::WriteFile(dir / "text.txt", "hello\n");
    Bytes pe = MinimalPe();
    scantest::WriteFile(dir / "p.exe", std::string(pe.begin(), pe.end()));
    Bytes noTable = pe;
    // Forty sections cannot fit in this file, so the program is refused.
    Put16(noTable, 0x86, 40);
    scantest::WriteFile(dir / "table.exe", std::string(noTable.begin(), noTable.end()));
    Bytes noSymbols = pe;
    // With a symbol count of 0 the program still reads, but has no symbols to serve as truth.
    Put32(noSymbols, 0x90, 0);
    scantest::WriteFile(dir / "nosymbols.exe", std::string(noSymbols.begin(), noSymbols.end()));

    // A folder named like a signature file, holding nothing, used as signature, program and truth.
    std::filesystem::create_directory(dir / "folder.sig");

    struct CommandCase {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<CommandCase> cases = {
        {"no such signature", {dir / "none.sig", dir / "p.exe"}, "none.sig"},
        {"no signature at all", {dir / "text.txt", dir / "p.exe"}, "not a signature file"},
        {"a signature cut short", {dir / "cut.sig", dir / "p.exe"}, "cut.sig: offset"},
        {"a damaged tree", {dir / "tree.sig", dir / "p.exe"}, "tree.sig: offset"},
        {"no program we read", {dir / "good.sig", dir / "text.txt"}, "not a program sigscan reads"},
        {"a section table out of bounds", {dir / "good.sig", dir / "table.exe"}, "the section table (40 sections)"},
        {"a damaged truth program", {"--truth", dir / "table.exe", dir / "good.sig", dir / "p.exe"}, "table.exe: offset"},
        {"a truth without symbols", {"--truth", dir / "nosymbols.exe", dir / "good.sig", dir / "p.exe"},
         "nosymbols.exe: no function symbols"},
        {"a bad truth file", {"--truth-file", dir / "text.txt", dir / "good.sig", dir / "p.exe"}, "text.txt:1:"},
        {"a bad regular expression", {"--truth-match", "(", dir / "good.sig", dir / "p.exe"}, "not a regular expression"},
        {"a bad base", {"-bxyz", dir / "good.sig", dir / "p.exe"}, "-b needs a hex base"},
        {"an unknown switch", {"-q", dir / "good.sig", dir / "p.exe"}, "unknown switch -q"},
        {"no program after the signature", {dir / "good.sig"}, "give one or more signatures, then the program"},
        {"a folder of no signatures in place of signatures", {dir / "folder.sig", dir / "p.exe"},
         "folder.sig: a folder with no .sig file in it or its folders"},
        {"a folder as program", {dir / "good.sig", dir / "folder.sig"}, "folder.sig: not an ordinary file (a folder)"},
        {"a folder as truth program", {"--truth", dir / "folder.sig", dir / "good.sig", dir / "p.exe"},
         "folder.sig: not an ordinary file (a folder)"},
        {"a folder as truth file", {"--truth-file", dir / "folder.sig", dir / "good.sig", dir / "p.exe"},
         "folder.sig: not an ordinary file (a folder)"},
        {"a file where the program's folder should be", {dir / "good.sig", dir / "p.exe/p.exe"}, "p.exe/p.exe: cannot open ("},
    };
#ifndef _WIN32
    // Read, a device never ends.
    const std::string zero = "/dev/zero: not an ordinary file (a device)";
    // Devices are tried only off Windows; each must be refused by kind rather than read.
    cases.push_back({"a device as signature", {"/dev/zero", dir / "p.exe"}, zero});
    cases.push_back({"a device as program", {dir / "good.sig", "/dev/zero"}, zero});
    cases.push_back({"a device as raw program", {"-b1000", dir / "good.sig", "/dev/zero"}, zero});
    cases.push_back({"a device as truth program", {"--truth", "/dev/zero", dir / "good.sig", dir / "p.exe"}, zero});
    cases.push_back({"a device as truth file", {"--truth-file", "/dev/zero", dir / "good.sig", dir / "p.exe"}, zero});
#endif
    // Every bad input must give the error status, nothing on standard output, and one line on
    // standard error that starts with "sigscan: ".
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        EXPECT_EQ(flair::RunSigscan(c.args, out, err), flair::kSigscanError);
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_EQ(err.find("sigscan: "), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }

    // The good pair scans: the function at the section start is named, the summary follows.
    std::string out, err;
    // The signature's own 48 bytes placed at the section start, so "f" lands at 0x401000.
    Bytes code = scantest::Body(1, 48);
    std::copy(code.begin(), code.end(), pe.begin() + 0x200);
    scantest::WriteFile(dir / "p.exe", std::string(pe.begin(), pe.end()));
    ASSERT_EQ(flair::RunSigscan({dir / "good.sig", dir / "p.exe"}, out, err), flair::kSigscanOk) << err;
    EXPECT_EQ(out, "401000 f\n");
    // The summary goes to standard error, keeping standard output to the names alone.
    EXPECT_NE(err.find("1 code section, 64 bytes scanned"), std::string::npos) << err;
    out.clear();
    // The JSON form adds the library name, the module's address and length, and whether the name
    // is local.
    ASSERT_EQ(flair::RunSigscan({"--json", dir / "good.sig", dir / "p.exe"}, out, err), flair::kSigscanOk) << err;
    EXPECT_EQ(out, "[\n  {\"address\": \"401000\", \"name\": \"f\", \"library\": \"test\", \"module_address\": \"401000\", "
                   "\"module_length\": 48, \"local\": false}\n]\n");
    // The same bytes as a raw blob at another base.
    scantest::WriteFile(dir / "blob.bin", std::string(code.begin(), code.end()));
    out.clear();
    // A raw blob has no headers, so -b gives its load address; as the later uses show, the base is
    // read as hex with or without "0x".
    ASSERT_EQ(flair::RunSigscan({"-b0x10000", dir / "good.sig", dir / "blob.bin"}, out, err), flair::kSigscanOk) << err;
    EXPECT_EQ(out, "10000 f\n");
#ifndef _WIN32
    // Signature and program from pipes, as a shell's "<(...)" gives them: read as streams.
    {
        // Pipes give no file size up front, so the command must read them as streams to their end.
        testfiles::PipeInput sigPipe(sig), programPipe(std::string(pe.begin(), pe.end()));
        ASSERT_TRUE(sigPipe.Valid() && programPipe.Valid());
        out.clear();
        ASSERT_EQ(flair::RunSigscan({sigPipe.Path(), programPipe.Path()}, out, err), flair::kSigscanOk) << err;
        EXPECT_EQ(out, "401000 f\n");
    }
#endif
    // A truth file that calls the function something else: one wrong.
    scantest::WriteFile(dir / "truth.txt", "# address name\n0x10000 g\n10030 h\n");
    out.clear();
    err.clear();
    // -v prints the score summary and a line for each wrong name to standard error.
    ASSERT_EQ(flair::RunSigscan({"-v", "--truth-file", dir / "truth.txt", "-b10000", dir / "good.sig", dir / "blob.bin"},
                                out, err),
              flair::kSigscanOk)
        << err;
    EXPECT_NE(err.find("right 0, wrong 1, missed 0"), std::string::npos) << err;
    // The wrong line gives the name found, where its module lies and in which library, and the
    // name the truth gives.
    EXPECT_NE(err.find("wrong 10000 f (module at 10000 of test): the program calls it g"), std::string::npos) << err;
}

}  // namespace

}  // namespace program_test
