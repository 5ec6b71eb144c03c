// DOS programs: MZ (the load module at paragraph 1000h, relocated words increased by it) and
// DOS/4G LE (objects at their bases from their pages, fixups of each kind applied), built here
// field by field and damaged one field at a time; and the real programs of the OMF corpus.
#include "programs/program.h"
#include "scantestsupport.h"

#include <cstring>
#include <functional>

namespace dos_test {

namespace {

using scantest::Bytes;

void Put16(Bytes& b, size_t at, uint32_t v)
{
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v)
{
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

uint32_t Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

// An MZ program: a header of 3 paragraphs with the relocation table at 0x1C (two entries,
// 0000:0004 and 0001:0002, i.e. load module offsets 4 and 0x12), a load module of 0x40 bytes
// (byte i is 0x80 + i), 3 paragraphs of minimum allocation.
Bytes MinimalMz()
{
    Bytes b(0x30 + 0x40, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put16(b, 2, 0x70);   // bytes in the last page
    Put16(b, 4, 1);      // pages
    Put16(b, 6, 2);      // relocations
    Put16(b, 8, 3);      // header paragraphs
    Put16(b, 0xA, 3);    // minimum allocation
    Put16(b, 0x18, 0x1C);
    Put16(b, 0x1C, 0x0004);
    Put16(b, 0x1E, 0x0000);
    Put16(b, 0x20, 0x0002);
    Put16(b, 0x22, 0x0001);
    for (size_t i = 0; i < 0x40; ++i)
        b[0x30 + i] = static_cast<uint8_t>(0x80 + i);
    return b;
}

TEST(DosPrograms, MzLoadModuleAtParagraph1000WithItsRelocations)
{
    const Bytes file = MinimalMz();
    flair::Program program;
    std::string error;
    ASSERT_TRUE(flair::ReadProgram(file.data(), file.size(), "p.exe", program, error)) << error;
    EXPECT_EQ(program.format, "MZ");
    EXPECT_EQ(program.machine, flair::Machine::I386);
    EXPECT_EQ(program.pointerSize, 2u);
    EXPECT_TRUE(program.notes.empty());
    ASSERT_EQ(program.sections.size(), 1u);
    EXPECT_EQ(program.sections[0].address, 0x10000u);
    EXPECT_EQ(program.sections[0].size, 0x40u);
    ASSERT_EQ(program.image.size(), 1u);
    EXPECT_EQ(program.image[0], (std::pair<uint64_t, uint64_t>(0x10000, 0x10000 + 0x40 + 3 * 16)));
    const uint8_t* loaded = flair::ProgramData(program, file.data()) + program.sections[0].offset;
    for (size_t i = 0; i < 0x40; ++i) {
        const bool relocated = i == 4 || i == 5 || i == 0x12 || i == 0x13;
        if (!relocated) {
            EXPECT_EQ(loaded[i], 0x80 + i) << "offset " << i;
        }
    }
    EXPECT_EQ(Get16(loaded + 4), 0x8584u + 0x1000u);
    EXPECT_EQ(Get16(loaded + 0x12), 0x9392u + 0x1000u);
}

TEST(DosPrograms, DamagedMzHeadersAreRefusedOrCostTheirPart)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* error;   // "" when the program still reads
        const char* note;    // "" for none
        size_t size;         // of the load module read
    };
    const Case cases[] = {
        {"cut inside the header", [](Bytes& b) { b.resize(0x10); }, "offset 0: a DOS header cut short", "", 0},
        {"no pages", [](Bytes& b) { Put16(b, 4, 0); }, "load module is empty", "", 0},
        {"a header larger than the file", [](Bytes& b) { Put16(b, 4, 9); Put16(b, 8, 0x100); }, "the DOS header (4096 bytes) runs past", "", 0},
        {"a load module past the end", [](Bytes& b) { Put16(b, 4, 2); }, "", "the load module (576 bytes) runs past the end of the file; 64 bytes are read", 0x40},
        {"the relocation table past the end", [](Bytes& b) { Put16(b, 0x18, 0x6E); }, "",
         "the relocation table (2 entries) runs past the end of the file; no relocation is applied", 0x40},
        {"a relocation outside the load module", [](Bytes& b) { Put16(b, 0x22, 0x0100); }, "",
         "1 of 2 relocations point outside the load module; they are not applied", 0x40},
        {"a 16-bit Windows program", [](Bytes& b) { Put32(b, 0x3C, 0x40); std::memcpy(&b[0x40], "NE", 2); },
         "an NE program (16-bit Windows or OS/2), which sigscan does not read", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = MinimalMz();
        c.damage(b);
        flair::Program program;
        std::string error;
        const bool ok = flair::ReadProgram(b.data(), b.size(), "p.exe", program, error);
        if (*c.error != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.find("p.exe: "), 0u) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ASSERT_EQ(program.sections.size(), 1u);
        EXPECT_EQ(program.sections[0].size, c.size);
        ASSERT_EQ(program.notes.size(), 1u);
        EXPECT_NE(program.notes[0].find(c.note), std::string::npos) << program.notes[0];
    }
}

// An LE program behind a DOS header (e_lfanew 0x40), pages of 0x100 bytes:
//   0x040 LE header; 0x0F0 object table: object 1 code (0x180 bytes at 0x10000, page 1),
//   object 2 data (0x40 bytes at 0x20000, page 2); 0x120 page table; 0x128 fixup page table;
//   0x134 fixup records of page 1; 0x200 data pages (page 1: byte i is i, page 2: 0x40 bytes).
// Fixups of page 1: a 32-bit offset of object 2 + 0x10 at 4; a self-relative offset of object
// 1 + 0x20 at 0x10; a list of two 32-bit offsets (object 2 + 0x30, a 32-bit target offset) at
// 0x20 and 0x28; an import by ordinal at 0x40 (no address: left as it is); a 32-bit offset of
// object 1 + 8 at -2, which starts in the page before: its last two bytes land at 0 and 1.
Bytes MinimalLe(size_t* fixupRecords = nullptr)
{
    Bytes b(0x340, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put16(b, 0x18, 0x40);
    Put32(b, 0x3C, 0x40);
    const size_t le = 0x40;
    b[le] = 'L';
    b[le + 1] = 'E';
    Put32(b, le + 0x14, 2);
    Put32(b, le + 0x28, 0x100);
    Put32(b, le + 0x2C, 0x40);
    Put32(b, le + 0x40, 0xB0);
    Put32(b, le + 0x44, 2);
    Put32(b, le + 0x48, 0xE0);
    Put32(b, le + 0x68, 0xE8);
    Put32(b, le + 0x6C, 0xF4);
    Put32(b, le + 0x80, 0x200);
    const uint32_t objects[2][5] = {{0x180, 0x10000, 0x2005, 1, 1}, {0x40, 0x20000, 0x2003, 2, 1}};
    for (size_t o = 0; o < 2; ++o)
        for (size_t f = 0; f < 5; ++f)
            Put32(b, 0xF0 + 24 * o + 4 * f, objects[o][f]);
    const uint8_t pages[] = {0, 0, 1, 0, 0, 0, 2, 0};
    std::memcpy(&b[0x120], pages, sizeof pages);
    const Bytes records = {
        0x07, 0x00, 0x04, 0x00, 0x02, 0x10, 0x00,                                  // 32-bit offset
        0x08, 0x00, 0x10, 0x00, 0x01, 0x20, 0x00,                                  // self-relative
        0x27, 0x10, 0x02, 0x02, 0x30, 0x00, 0x00, 0x00, 0x20, 0x00, 0x28, 0x00,    // source list
        0x07, 0x01, 0x40, 0x00, 0x01, 0x05, 0x00,                                  // import by ordinal
        0x07, 0x00, 0xFE, 0xFF, 0x01, 0x08, 0x00,                                  // starts in the page before
    };
    std::copy(records.begin(), records.end(), b.begin() + 0x134);
    Put32(b, 0x128, 0);
    Put32(b, 0x12C, static_cast<uint32_t>(records.size()));
    Put32(b, 0x130, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < 0x140; ++i)
        b[0x200 + i] = static_cast<uint8_t>(i);
    if (fixupRecords != nullptr)
        *fixupRecords = 0x134;
    return b;
}

TEST(DosPrograms, LeObjectsFromTheirPagesWithTheirFixups)
{
    const Bytes file = MinimalLe();
    flair::Program program;
    std::string error;
    ASSERT_TRUE(flair::ReadProgram(file.data(), file.size(), "p.exe", program, error)) << error;
    EXPECT_EQ(program.format, "LE");
    EXPECT_EQ(program.pointerSize, 4u);
    EXPECT_TRUE(program.notes.empty()) << program.notes.front();
    ASSERT_EQ(program.sections.size(), 1u);   // the data object is not scanned
    EXPECT_EQ(program.sections[0].address, 0x10000u);
    EXPECT_EQ(program.sections[0].size, 0x100u);   // the rest of its 0x180 bytes has no page
    EXPECT_EQ(program.image, (std::vector<std::pair<uint64_t, uint64_t>>{{0x10000, 0x10180}, {0x20000, 0x20040}}));
    const uint8_t* code = flair::ProgramData(program, file.data()) + program.sections[0].offset;
    EXPECT_EQ(Get32(code + 4), 0x20010u);
    EXPECT_EQ(Get32(code + 0x10), 0x10020u - (0x10010u + 4));
    EXPECT_EQ(Get32(code + 0x20), 0x20030u);
    EXPECT_EQ(Get32(code + 0x28), 0x20030u);
    EXPECT_EQ(Get32(code + 0x40), 0x43424140u);   // the import: the page's own bytes
    EXPECT_EQ(Get16(code + 0), 0x0001u);          // the high half of 0x10008
    for (size_t i : {2u, 3u, 8u, 0x14u, 0x24u, 0x2Cu, 0x44u, 0xFFu})
        EXPECT_EQ(code[i], i) << "offset " << i;
}

TEST(DosPrograms, DamagedLeHeadersAreRefusedOrCostTheirPart)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* error;   // "" when the program still reads
        const char* note;
    };
    const Case cases[] = {
        {"cut inside the LE header", [](Bytes& b) { b.resize(0x80); }, "offset 64: an LE header cut short", ""},
        {"big-endian", [](Bytes& b) { b[0x42] = 1; }, "a big-endian LE program", ""},
        {"a page size of 0", [](Bytes& b) { Put32(b, 0x40 + 0x28, 0); }, "page size 0 is not one an LE program has", ""},
        {"the object table past the end", [](Bytes& b) { Put32(b, 0x40 + 0x44, 0x100000); }, "the object table (1048576 objects) runs past", ""},
        {"the page table past the end", [](Bytes& b) { Put32(b, 0x40 + 0x14, 0x1000); }, "the page table (4096 pages) runs past", ""},
        {"an object's pages outside the page table", [](Bytes& b) { Put32(b, 0xF0 + 16, 5); }, "object 1: pages 1+5 lie outside the page table (2 pages)", ""},
        {"a page past the end of the file", [](Bytes& b) { Put32(b, 0x40 + 0x80, 0x300); }, "", "object 1, page 1: its data runs past the end of the file"},
        {"fixups past the end of the file", [](Bytes& b) { Put32(b, 0x12C, 0x10000); }, "", "page 1: its fixups lie outside the file"},
        {"a fixup record cut short", [](Bytes& b) { Put32(b, 0x12C, 3); }, "", "a fixup record runs past the page's fixups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = MinimalLe();
        c.damage(b);
        flair::Program program;
        std::string error;
        const bool ok = flair::ReadProgram(b.data(), b.size(), "p.exe", program, error);
        if (*c.error != '\0') {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.find("p.exe: "), 0u) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ASSERT_EQ(program.sections.size(), 1u);
        ASSERT_FALSE(program.notes.empty());
        EXPECT_NE(program.notes[0].find(c.note), std::string::npos) << program.notes[0];
    }
}

// The real programs of the OMF corpus: an MZ program and an LE one, as IDA places them.
TEST(DosPrograms, TheCorpusProgramsReadAsIdaLoadsThem)
{
    const std::string programs = sharedfiles::FixturesDir() + "/omf-corpus/programs/";
    std::string mz, le;
    if (!testfiles::ReadBytes(programs + "msc-small.exe", mz) || !testfiles::ReadBytes(programs + "ow-awe32.exe", le)) {
        SHARED_FILES_MISSING(programs + "msc-small.exe");
    }
    flair::Program program;
    std::string error;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(mz.data());
    ASSERT_TRUE(flair::ReadProgram(data, mz.size(), "msc-small.exe", program, error)) << error;
    EXPECT_EQ(program.format, "MZ");
    ASSERT_EQ(program.sections.size(), 1u);
    const size_t header = Get16(data + 8) * 16u;
    EXPECT_EQ(program.sections[0].size, mz.size() - header);   // the whole file is the image
    // Each relocated word is the file's plus the load segment; every other byte is the file's.
    const uint8_t* loaded = flair::ProgramData(program, data);
    std::vector<bool> relocated(program.sections[0].size, false);
    for (uint32_t i = 0; i < Get16(data + 6); ++i) {
        const uint8_t* entry = data + Get16(data + 0x18) + 4 * i;
        const size_t at = Get16(entry + 2) * 16u + Get16(entry);
        EXPECT_EQ(Get16(loaded + at), (Get16(data + header + at) + 0x1000u) & 0xFFFF);
        relocated[at] = relocated[at + 1] = true;
    }
    for (size_t i = 0; i < relocated.size(); ++i)
        if (!relocated[i] && loaded[i] != data[header + i])
            ADD_FAILURE() << "byte " << i << " differs from the file";

    ASSERT_TRUE(flair::ReadProgram(reinterpret_cast<const uint8_t*>(le.data()), le.size(), "ow-awe32.exe", program, error)) << error;
    EXPECT_EQ(program.format, "LE");
    EXPECT_TRUE(program.notes.empty()) << program.notes.front();
    ASSERT_EQ(program.sections.size(), 1u);
    EXPECT_EQ(program.sections[0].address, 0x10000u);
    ASSERT_EQ(program.image.size(), 2u);
    EXPECT_EQ(program.image[1].first, 0x20000u);
}

}  // namespace

}  // namespace dos_test
