// Damaged input: each case breaks one field of a valid archive or object. An archive whose
// members cannot be found, or a lone object that cannot be read, is an error; a damaged member
// costs only that member and a damaged code section only that section, each with a note. Errors
// and notes name the file, the member, the byte offset of the bad field and what is wrong.
#include "pcftestsupport.h"

#include <cstring>
#include <functional>

namespace coff_errors_test {

namespace {

using pcftest::BuildArchive;
using pcftest::BuildObject;
using pcftest::ObjectLayout;
using pcftest::Put16;
using pcftest::Put32;
using pcftest::SampleObject;

// Formats the value as uppercase hex with a "0x" prefix and no padding, so 0x166 prints as
// "0x166", the form the expected messages use; 24 characters hold "0x", 16 digits and the
// terminator.
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The sample object alone, and as the only member "sample.obj" of a GNU archive.
struct Sample {
    // Offsets of the object's header, tables and relocations, filled in by BuildObject and used to
    // aim each damage at one field.
    ObjectLayout layout;
    std::vector<uint8_t> object;
    // The same object bytes again, wrapped as the archive's only member.
    std::vector<uint8_t> archive;
    // Offset of sample.obj's 60-byte member header within the archive.
    size_t memberHeader = 0;
    // Offset of sample.obj's first data byte within the archive.
    size_t memberData = 0;
};

Sample MakeSample()
{
    Sample s;
    s.object = BuildObject(SampleObject(), &s.layout);
    std::vector<size_t> headers;
    // headers receives each member's header offset in member order; at(0) throws if BuildArchive
    // reported no member.
    s.archive = BuildArchive({{"sample.obj", s.object}}, &headers);
    s.memberHeader = headers.at(0);
    // A member header is 60 bytes long, so the member's data starts right after it.
    s.memberData = s.memberHeader + 60;
    return s;
}

// Overwrites bytes in place and never grows the vector, so the text must fit between at and the
// end of bytes.
void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), bytes.begin() + at);
}

// One damaged input and the error it must produce, built from a fresh Sample for each case.
struct ErrorCase {
    const char* name;
    const char* fileName;
    std::function<std::vector<uint8_t>(const Sample&)> input;
    // Built from the sample because the expected offsets depend on where BuildObject and
    // BuildArchive placed each field.
    std::function<std::string(const Sample&)> where;   // the message up to the reason
    const char* reason;                                 // must appear after it
};

// Each lambda copies the sample's bytes before damaging them, so the cases never affect one
// another. The truncated case appends an 8-byte archive signature after the last member, leaving 8
// bytes where a 60-byte header should start. The member size field is the 10 bytes at header
// offset 48, and the end mark is at offset 58.
std::vector<ErrorCase> Cases()
{
    // The symbol table's record count is patched at object offset 12, but the expected error
    // points to 0x8, where the table's position is stored. The section count lives at offset 2,
    // and the section headers start at 0x14. Symbol 4's auxiliary count is the last byte of its
    // 18-byte record.
    return {
        {"truncated archive header", "t.a",
         [](const Sample& s) { auto b = s.archive; b.insert(b.end(), {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}); return b; },
         [](const Sample& s) { return "t.a: byte offset " + Hex(s.archive.size()) + ": "; },
         "truncated member header: 8 bytes left, a header needs 60"},
        {"member size past the end", "t.a",
         [](const Sample& s) { auto b = s.archive; PutText(b, s.memberHeader + 48, "99999     "); return b; },
         [](const Sample& s) { return "t.a: member \"sample.obj\": byte offset " + Hex(s.memberHeader + 48) + ": "; },
         "member size 99999 runs past the end of the file"},
        // 4 GiB more than the member holds: the low 32 bits are its true size, which a 32-bit
        // build that cut the field to its size_t would read as sound.
        {"member size 4 GiB too large", "t.a",
         [](const Sample& s) {
             auto b = s.archive;
             char field[11];
             // Writes 2^32 plus the object size, left-justified in 10 columns. With a 300-byte
             // object this is 4294967596. The expected text "member size 42949" matches any such
             // value while the object stays under 32704 bytes.
             std::snprintf(field, sizeof field, "%-10llu", (1ull << 32) + static_cast<unsigned long long>(s.object.size()));
             // Copies exactly 10 characters and drops the terminator, which would otherwise
             // overrun into the end mark at offset 58.
             PutText(b, s.memberHeader + 48, std::string(field, 10));
             return b;
         },
         [](const Sample& s) { return "t.a: member \"sample.obj\": byte offset " + Hex(s.memberHeader + 48) + ": "; },
         "member size 42949"},
        {"member header without its end mark", "t.a",
         [](const Sample& s) { auto b = s.archive; b[s.memberHeader + 58] = 'x'; return b; },
         [](const Sample& s) { return "t.a: member \"sample.obj\": byte offset " + Hex(s.memberHeader) + ": "; },
         "member header does not end with"},
        {"string table size past the end", "t.obj",
         [](const Sample& s) { auto b = s.object; Put32(b, s.layout.stringTable, 0x7FFFFFFF); return b; },
         [](const Sample& s) { return "t.obj: byte offset " + Hex(s.layout.stringTable) + ": "; },
         "string table size 2147483647 runs past the end of the object"},
        {"section name past the string table", "t.obj",
         [](const Sample& s) { auto b = s.object; PutText(b, s.layout.sectionHeaders, std::string("/9999\0\0\0", 8)); return b; },
         [](const Sample& s) { return "t.obj: byte offset " + Hex(s.layout.sectionHeaders) + ": "; },
         "section 1 name \"/9999\" points outside the string table"},
        {"symbol table past the end", "t.obj",
         [](const Sample& s) { auto b = s.object; Put32(b, 12, 0x10000000); return b; },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x8: "); },
         "symbol table (268435456 records at"},
        {"auxiliary records past the symbol table", "t.obj",
         [](const Sample& s) { auto b = s.object; b[s.layout.symbolTable + 4 * 18 + 17] = 5; return b; },
         [](const Sample& s) { return "t.obj: byte offset " + Hex(s.layout.symbolTable + 4 * 18 + 17) + ": "; },
         "symbol 4 has 5 auxiliary records, past the end of the symbol table"},
        {"section headers past the end", "t.obj",
         [](const Sample& s) { auto b = s.object; Put16(b, 2, 0x4000); return b; },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x2: "); },
         "16384 section headers at 0x14 run past the end of the object"},
        {"unknown machine", "t.obj",
         [](const Sample& s) { auto b = s.object; Put16(b, 0, 0x1234); return b; },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x0: "); },
         "unsupported machine 0x1234; only i386, AMD64, ARM Thumb-2 and ARM64 objects are read"},
        {"MIPS object", "t.obj",
         [](const Sample& s) { auto b = s.object; Put16(b, 0, 0x0166); return b; },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x0: "); },
         "unsupported machine 0x166 (MIPS)"},
        {"ARM64EC object", "t.obj",
         [](const Sample& s) { auto b = s.object; Put16(b, 0, 0xA641); return b; },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x0: "); },
         "unsupported machine 0xA641 (ARM64EC)"},
        {"empty object", "t.obj",
         [](const Sample& s) { (void)s; return std::vector<uint8_t>(); },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x0: "); },
         "too short for a COFF header (0 bytes)"},
        {"thin archive", "t.a",
         [](const Sample& s) { auto b = s.archive; PutText(b, 0, "!<thin>\n"); return b; },
         [](const Sample& s) { (void)s; return std::string("t.a: byte offset 0x0: "); },
         "thin archive"},
    };
}

TEST(ErrorsTest, DamagedInputIsReportedWhereItIsDamaged)
{
    const Sample sample = MakeSample();
    // Every case reuses the same undamaged sample and damages its own copy of it.
    for (const ErrorCase& c : Cases()) {
        // Labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.input(sample);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        // Each damage here must make the whole read fail. Modules and notes are not checked.
        EXPECT_FALSE(flair::ModulesFromFile(bytes.data(), bytes.size(), c.fileName, modules, notes, error));
        std::string where = c.where(sample);
        // The file, the member and the byte offset must open the error exactly.
        EXPECT_EQ(error.substr(0, where.size()), where) << error;
        // The reason is searched for from the end of the prefix onward. It must come after the
        // location, but extra words may sit between them.
        EXPECT_NE(error.find(c.reason, where.size()), std::string::npos) << error;
    }
}

TEST(ErrorsTest, UndamagedSampleIsAccepted)
{
    // The cases above start from these bytes: they must be valid to begin with.
    const Sample sample = MakeSample();
    // Iterates over pointers so neither vector is copied. The same check covers the lone object
    // and the archive.
    for (const std::vector<uint8_t>* bytes : {&sample.object, &sample.archive}) {
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        // Both inputs must yield exactly one module. Otherwise the failures in the first test
        // could come from the sample itself rather than from the damage.
        EXPECT_TRUE(flair::ModulesFromFile(bytes->data(), bytes->size(), "t", modules, notes, error)) << error;
        EXPECT_EQ(modules.size(), 1u);
    }
}

TEST(ErrorsTest, MemberOfAnotherMachineIsSkippedWithANote)
{
    // In a library, a member for an unsupported machine does not stop the rest.
    const Sample sample = MakeSample();
    std::vector<uint8_t> mips = sample.object;
    // The machine field is the first 16 bits of the COFF header, and 0x0166 is reported as MIPS.
    Put16(mips, 0, 0x0166);
    std::vector<size_t> headers;
    // The unsupported member comes first, so reading it must not stop the read of the sound member
    // after it.
    std::vector<uint8_t> archive = BuildArchive({{"mips.obj", mips}, {"sample.obj", sample.object}}, &headers);
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error)) << error;
    EXPECT_EQ(modules.size(), 1u);
    ASSERT_EQ(notes.size(), 1u);
    // The offset is mips.obj's first data byte (its header plus 60), because the machine field
    // sits at offset 0 of the object.
    EXPECT_EQ(notes[0], "t.a: member \"mips.obj\": byte offset " + Hex(headers[0] + 60) +
                            ": unsupported machine 0x166 (MIPS); only i386, AMD64, ARM Thumb-2 and ARM64 objects are read (member skipped)");
}

TEST(ErrorsTest, DamagedIndexOrLongNameCostsOnlyItself)
{
    // The members are found by their headers: a damaged symbol index or long name is noted, the
    // member is still read.
    const Sample sample = MakeSample();
    struct IndexCase {
        const char* name;
        // text is taken before damage runs, so where and damage both search the undamaged layout.
        std::function<void(std::vector<uint8_t>&, const std::string&)> damage;   // text: the archive as text
        std::function<std::string(const std::string&)> where;
        const char* what;
    };
    // The member name is longer than the 16-byte name field, so its header holds "/0 ", an offset
    // into the long-names table. That reference is replaced with "/999". Offset 68 is the 8-byte
    // archive signature plus the first member header: the start of the "/" symbol index, whose
    // count is read big-endian.
    const std::vector<IndexCase> cases = {
        {"long member name past the long-names table",
         [](auto& b, const std::string& text) { PutText(b, text.find("/0 "), "/999"); },
         [](const std::string& text) { return "t.a: member \"/999\": byte offset " + Hex(text.find("/0 ")) + ": "; },
         "long member name offset 999 is past the end of the long-names table"},
        {"symbol index with more entries than it holds",
         [](auto& b, const std::string&) { Put32(b, 68, 0x10000000); },   // read big-endian: 16
         [](const std::string&) { return std::string("t.a: member \"/\": byte offset 0x44: "); },
         "symbol index claims 16 entries, more than its size holds"},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No header offsets are requested here; both cases locate their field from the archive
        // bytes or from fixed offsets.
        std::vector<uint8_t> archive = BuildArchive({{"a_member_with_a_long_name.obj", sample.object}});
        const std::string text(archive.begin(), archive.end());
        c.damage(archive, text);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        // Both damages are survivable, so the read succeeds and returns exactly one module and one
        // note.
        ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error)) << error;
        EXPECT_EQ(modules.size(), 1u);
        ASSERT_EQ(notes.size(), 1u);
        const std::string where = c.where(text);
        // The note is checked the same way as the errors above: an exact location prefix, then the
        // reason somewhere after it.
        EXPECT_EQ(notes[0].substr(0, where.size()), where) << notes[0];
        EXPECT_NE(notes[0].find(c.what, where.size()), std::string::npos) << notes[0];
    }
}

// ---- Damage that costs only a part ----------------------------------------------------------

// "two.obj": the damaged code section 1 (".text$mn", the sample's), a sound code section 2
// (".text$ok", 16 bytes, "_sound_function") and a data section 3 (".rdata", 16 bytes, with a
// DIR32 field at 4). It is the first member of "t.a"; "sample.obj", undamaged, is the second.
struct PartSample {
    ObjectLayout layout;
    std::vector<uint8_t> object;
    size_t memberData = 0;   // where two.obj starts in the archive
};

PartSample MakePartSample()
{
    pcftest::TestObject object = SampleObject();
    pcftest::TestSection sound;
    sound.name = ".text$ok";
    sound.bytes.assign(16, 0xC3);
    object.sections.push_back(sound);
    pcftest::TestSection data;
    data.name = ".rdata";
    // Under the COFF section flags this marks initialized, readable data with 4-byte alignment.
    // Damage to this section is not fatal, as DamageOutsideCodeSectionsIsIgnored shows.
    data.characteristics = 0x40300040;
    data.bytes.assign(16, 0);
    // The relocation at offset 4 is the section's DIR32 field that the comment above describes.
    data.relocations.push_back({0x04, 3, 0x06});
    object.sections.push_back(data);
    object.symbols.push_back({"_sound_function", 0, 2, 2, 0});
    PartSample s;
    // BuildObject fills layout with this object's offsets, which the part cases add to the
    // member's data start.
    s.object = BuildObject(object, &s.layout);
    return s;
}

struct PartCase {
    const char* name;
    std::function<void(const PartSample&, std::vector<uint8_t>&)> damage;   // on two.obj's bytes
    std::function<size_t(const PartSample&)> where;   // offset in two.obj of the field named
    const char* what;                                 // the note after "byte offset 0x...: "
};

// Returns each module's first name, or "?" for a module without names, in the order the modules
// came. The tests compare this list in full, so order matters.
std::vector<std::string> ModulesNamed(const std::vector<flair::PatModule>& modules)
{
    std::vector<std::string> names;
    for (const flair::PatModule& module : modules)
        names.push_back(module.names.empty() ? "?" : module.names[0].name);
    return names;
}

// Reads the archive "t.a" of two members, the first one damaged; returns the one note it gives
// (empty if there was not exactly one) after checking that both members' sound code was read.
std::string NoteOfTwoMemberArchive(const std::string& damagedName, const std::vector<uint8_t>& damaged,
                                   const std::string& soundName, const std::vector<uint8_t>& sound,
                                   const std::vector<std::string>& expectedModules, size_t& damagedData)
{
    std::vector<size_t> headers;
    std::vector<uint8_t> archive = BuildArchive({{damagedName, damaged}, {soundName, sound}}, &headers);
    // This is the damaged member's first data byte. The callers add a field's offset within the
    // object to it.
    damagedData = headers[0] + 60;
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    // These are EXPECT and not ASSERT, so the note is still returned and the caller's own checks
    // still run after one fails.
    EXPECT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error)) << error;
    EXPECT_EQ(ModulesNamed(modules), expectedModules);
    EXPECT_EQ(notes.size(), 1u);
    // An empty string when the note count is wrong makes the caller's comparisons fail without
    // indexing past the notes.
    return notes.size() == 1 ? notes[0] : std::string();
}

TEST(ErrorsTest, DamagedCodeSectionCostsOnlyThatSection)
{
    // The COFF file header is 20 bytes, so section 1's header starts at 0x14. Within it, +16 holds
    // the data size, +20 the data position and +24 the relocation table position.
    const size_t textHeader = 20;   // section 1's header
    // Relocation records hold the patched offset at +0, the symbol index at +4 and the type at +8.
    // Offset 38 (0x26) plus 4 bytes reaches 42, past the 40-byte section. Record 1 is the
    // auxiliary record of symbol 0. The data case moves the position at +20, yet the note names
    // +16, the start of the size and position pair.
    const std::vector<PartCase> cases = {
        {"relocation refers to a symbol past the table",
         [](const PartSample& s, auto& b) { Put32(b, s.layout.relocations[0] + 4, 42); },
         [](const PartSample& s) { return s.layout.relocations[0] + 4; },
         "section 1 (.text$mn): relocation 0 refers to symbol 42, but the symbol table has 6"},
        {"relocation refers to an auxiliary record",
         [](const PartSample& s, auto& b) { Put32(b, s.layout.relocations[0] + 4, 1); },
         [](const PartSample& s) { return s.layout.relocations[0] + 4; },
         "section 1 (.text$mn): relocation 0 refers to symbol table record 1, an auxiliary record"},
        {"relocation past the section's end",
         [](const PartSample& s, auto& b) { Put32(b, s.layout.relocations[0], 38); },
         [](const PartSample& s) { return s.layout.relocations[0]; },
         "section 1 (.text$mn): relocation 0 patches 4 bytes at 0x26, past the end of its section (40 bytes)"},
        {"unknown relocation type",
         [](const PartSample& s, auto& b) { Put16(b, s.layout.relocations[0] + 8, 3); },
         [](const PartSample& s) { return s.layout.relocations[0] + 8; },
         "section 1 (.text$mn): relocation 0 has unknown type 0x3"},
        {"relocation table past the end of the object",
         [=](const PartSample&, auto& b) { Put32(b, textHeader + 24, 0x7FFFFF00); },
         [=](const PartSample&) { return textHeader + 24; },
         "section 1 (.text$mn): 1 relocations at 0x7FFFFF00 run past the end of the object"},
        {"section data past the end of the object",
         [=](const PartSample&, auto& b) { Put32(b, textHeader + 20, 0xFFFFFFF0); },
         [=](const PartSample&) { return textHeader + 16; },
         "section 1 (.text$mn): data (40 bytes at 0xFFFFFFF0) runs past the end of the object"},
    };
    const PartSample part = MakePartSample();
    const Sample sample = MakeSample();
    for (const PartCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = part.object;
        c.damage(part, damaged);
        size_t memberData = 0;
        // Only section 1 is lost, so both the sound section of two.obj and the undamaged
        // sample.obj must still give their functions, in member order.
        const std::string note = NoteOfTwoMemberArchive("two.obj", damaged, "sample.obj", sample.object,
                                                        {"_sound_function", "_sample_function"}, memberData);
        const std::string where = "t.a: member \"two.obj\": byte offset " + Hex(memberData + c.where(part)) + ": ";
        // Unlike the other tests, this one takes the reason directly after the location prefix,
        // with nothing between them.
        EXPECT_EQ(note.substr(0, where.size() + std::strlen(c.what)), where + c.what) << note;
        // Every note must end with "(section skipped)", which is 17 characters. The min keeps a
        // note shorter than that from making substr throw.
        EXPECT_EQ(note.substr(note.size() - std::min<size_t>(17, note.size())), "(section skipped)");
    }
}

TEST(ErrorsTest, DamageOutsideCodeSectionsIsIgnored)
{
    // A data section whose relocation patches past its end, as in the x64 C runtime's
    // loadcfg.obj: the kit still reads the object, and so do we, without a note.
    PartSample part = MakePartSample();
    std::vector<uint8_t> damaged = part.object;
    // Sets the data section's relocation to patch offset 14 of the 16-byte .rdata, so its 4 bytes
    // run to 18, past the end.
    Put32(damaged, part.layout.relocations[2], 14);
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(flair::ModulesFromFile(damaged.data(), damaged.size(), "two.obj", modules, notes, error)) << error;
    // Read alone, the object gives its code sections in section order: the sample's section 1,
    // then .text$ok.
    EXPECT_EQ(ModulesNamed(modules), (std::vector<std::string>{"_sample_function", "_sound_function"}));
    // The streamed notes[0] is evaluated only when the expectation fails, and the vector then
    // holds at least one note.
    EXPECT_TRUE(notes.empty()) << notes[0];
}

TEST(ErrorsTest, DamagedMemberCostsOnlyThatMember)
{
    // Tables an object cannot be read without: in a library only that member is lost.
    struct MemberCase {
        const char* name;
        std::function<void(const Sample&, std::vector<uint8_t>&)> damage;
        std::function<size_t(const Sample&)> where;
        const char* what;
    };
    // Symbol records are 18 bytes. Offset +4 is the string-table offset of a name stored there,
    // and +12 is the 16-bit section number. "symbol 3" and "symbol 2" count records, auxiliary
    // records included.
    const std::vector<MemberCase> cases = {
        {"symbol name past the string table", [](const Sample& s, auto& b) { Put32(b, s.layout.symbolTable + 3 * 18 + 4, 0x5000); },
         [](const Sample& s) { return s.layout.symbolTable + 3 * 18 + 4; }, "symbol 3 names string table offset 0x5000, outside the string table"},
        {"symbol table past the end", [](const Sample&, auto& b) { Put32(b, 12, 0x10000000); },
         [](const Sample&) { return size_t(8); }, "symbol table (268435456 records at"},
        {"symbol in a section that does not exist", [](const Sample& s, auto& b) { Put16(b, s.layout.symbolTable + 2 * 18 + 12, 9); },
         [](const Sample& s) { return s.layout.symbolTable + 2 * 18 + 12; }, "symbol 2 (_sample_function) is in section 9, but the object has 1"},
        {"empty member", [](const Sample&, auto& b) { b.clear(); }, [](const Sample&) { return size_t(0); },
         "too short for a COFF header (0 bytes)"},
    };
    const Sample sample = MakeSample();
    const PartSample part = MakePartSample();
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample is damaged and placed first, with two.obj, undamaged, as the second member.
        std::vector<uint8_t> damaged = sample.object;
        c.damage(sample, damaged);
        size_t memberData = 0;
        // Both expected names come from two.obj alone: its section 1 is the sample's own code,
        // followed by .text$ok.
        const std::string note = NoteOfTwoMemberArchive("sample.obj", damaged, "two.obj", part.object,
                                                        {"_sample_function", "_sound_function"}, memberData);
        // The offset is the damaged field within sample.obj, plus where sample.obj's data starts
        // in the archive.
        const std::string where = "t.a: member \"sample.obj\": byte offset " + Hex(memberData + c.where(sample)) + ": ";
        EXPECT_EQ(note.substr(0, where.size()), where) << note;
        EXPECT_NE(note.find(c.what, where.size()), std::string::npos) << note;
        // Every note here must end with "(member skipped)", which is 16 characters, rather than
        // the section-level ending.
        EXPECT_EQ(note.substr(note.size() - std::min<size_t>(16, note.size())), "(member skipped)");
    }
}

}  // namespace

}  // namespace coff_errors_test
