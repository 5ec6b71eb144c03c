// Damaged input: each case breaks one field of a valid archive or object. The error must name
// the file, the member, the byte offset of the bad field and what is wrong; nothing crashes.
#include "pcftestsupport.h"

#include <functional>

namespace {

using pcftest::BuildArchive;
using pcftest::BuildObject;
using pcftest::ObjectLayout;
using pcftest::Put16;
using pcftest::Put32;
using pcftest::SampleObject;

// Formats a value the way the reader's messages print offsets and numbers: "0x" then uppercase hex
// digits with no leading zeros, so 38 gives "0x26" and 0 gives "0x0".
std::string Hex(uint64_t value)
{
    char text[24];
    // The cast matches %llX, since uint64_t need not be unsigned long long; 24 chars hold "0x", at
    // most 16 digits and the terminator.
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The sample object alone, and as the only member "sample.obj" of a GNU archive.
struct Sample {
    // Byte offsets of the object's headers, tables and relocations, filled by BuildObject; the
    // cases use them to find the field to damage and the offset the error must name.
    ObjectLayout layout;
    std::vector<uint8_t> object;
    std::vector<uint8_t> archive;
    // Offset of the member's 60-byte header in the archive; memberData is the offset of the
    // member's first data byte.
    size_t memberHeader = 0;
    size_t memberData = 0;
};

Sample MakeSample()
{
    Sample s;
    s.object = BuildObject(SampleObject(), &s.layout);
    std::vector<size_t> headers;
    // headers receives the offset of each member's header, here only the one member.
    s.archive = BuildArchive({{"sample.obj", s.object}}, &headers);
    s.memberHeader = headers.at(0);
    // The member header is 60 bytes long, so the object's byte 0 sits at memberHeader + 60 in the
    // archive.
    s.memberData = s.memberHeader + 60;
    return s;
}

void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text)
{
    // Overwrites in place and never grows the vector, so at plus the text's length must stay
    // within bytes.
    std::copy(text.begin(), text.end(), bytes.begin() + at);
}

struct ErrorCase {
    const char* name;
    const char* fileName;
    // Builds the damaged file from the undamaged sample; where builds the expected message prefix
    // from the same sample, so both follow the sample's layout.
    std::function<std::vector<uint8_t>(const Sample&)> input;
    std::function<std::string(const Sample&)> where;   // the message up to the reason
    const char* reason;                                 // must appear after it
};

// In the archive, the object's own offsets move by the member's data offset.
std::string InMember(const Sample& s, size_t objectOffset)
{
    // Turns an object-relative offset into an archive offset: if the member's data started at
    // 0x44, an object offset of 0x10 would be reported as 0x54.
    return "t.a: member \"sample.obj\": byte offset " + Hex(s.memberData + objectOffset) + ": ";
}

std::vector<uint8_t> DamageMember(const Sample& s, const std::function<void(std::vector<uint8_t>&)>& damage)
{
    std::vector<uint8_t> bytes = s.archive;
    // Slices out the member's bytes so the damage can use the object-relative offsets in layout,
    // then copies them back over the same range, so the archive keeps its size.
    std::vector<uint8_t> member(bytes.begin() + s.memberData, bytes.begin() + s.memberData + s.object.size());
    damage(member);
    std::copy(member.begin(), member.end(), bytes.begin() + s.memberData);
    return bytes;
}

std::vector<ErrorCase> Cases()
{
    // Index into layout.relocations; the lambdas that use it capture it by copy.
    const size_t relocation0 = 0;   // index of the sample's only section
    return {
        {"truncated archive header", "t.a",
         [](const Sample& s) { auto b = s.archive; b.insert(b.end(), {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}); return b; },
         [](const Sample& s) { return "t.a: byte offset " + Hex(s.archive.size()) + ": "; },
         "truncated member header: 8 bytes left, a header needs 60"},
        {"member size past the end", "t.a",
         [](const Sample& s) { auto b = s.archive; PutText(b, s.memberHeader + 48, "99999     "); return b; },
         [](const Sample& s) { return "t.a: member \"sample.obj\": byte offset " + Hex(s.memberHeader + 48) + ": "; },
         "member size 99999 runs past the end of the file"},
        {"member header without its end mark", "t.a",
         [](const Sample& s) { auto b = s.archive; b[s.memberHeader + 58] = 'x'; return b; },
         [](const Sample& s) { return "t.a: member \"sample.obj\": byte offset " + Hex(s.memberHeader) + ": "; },
         "member header does not end with"},
        {"symbol table index out of range", "t.a",
         [=](const Sample& s) { return DamageMember(s, [&](auto& m) { Put32(m, s.layout.relocations[relocation0] + 4, 42); }); },
         [=](const Sample& s) { return InMember(s, s.layout.relocations[relocation0] + 4); },
         "section 1 (.text$mn): relocation 0 refers to symbol 42, but the symbol table has 5"},
        {"relocation refers to an auxiliary record", "t.a",
         [=](const Sample& s) { return DamageMember(s, [&](auto& m) { Put32(m, s.layout.relocations[relocation0] + 4, 1); }); },
         [=](const Sample& s) { return InMember(s, s.layout.relocations[relocation0] + 4); },
         "relocation 0 refers to symbol table record 1, an auxiliary record"},
        {"relocation past its section", "t.a",
         [=](const Sample& s) { return DamageMember(s, [&](auto& m) { Put32(m, s.layout.relocations[relocation0], 38); }); },
         [=](const Sample& s) { return InMember(s, s.layout.relocations[relocation0]); },
         "relocation 0 patches 4 bytes at 0x26, past the end of its section (40 bytes)"},
        {"unknown relocation type", "t.a",
         [=](const Sample& s) { return DamageMember(s, [&](auto& m) { Put16(m, s.layout.relocations[relocation0] + 8, 3); }); },
         [=](const Sample& s) { return InMember(s, s.layout.relocations[relocation0] + 8); },
         "relocation 0 has unknown type 0x3"},
        {"string table offset past the end", "t.a",
         [](const Sample& s) { return DamageMember(s, [&](auto& m) { Put32(m, s.layout.symbolTable + 3 * 18 + 4, 0x5000); }); },
         [](const Sample& s) { return InMember(s, s.layout.symbolTable + 3 * 18 + 4); },
         "symbol 3 names string table offset 0x5000, outside the string table"},
        {"string table size past the end", "t.obj",
         [](const Sample& s) { auto b = s.object; Put32(b, s.layout.stringTable, 0x7FFFFFFF); return b; },
         [](const Sample& s) { return "t.obj: byte offset " + Hex(s.layout.stringTable) + ": "; },
         "string table size 2147483647 runs past the end of the object"},
        {"section name past the string table", "t.obj",
         [](const Sample& s) { auto b = s.object; PutText(b, s.layout.sectionHeaders, std::string("/9999\0\0\0", 8)); return b; },
         [](const Sample& s) { return "t.obj: byte offset " + Hex(s.layout.sectionHeaders) + ": "; },
         "section 1 name \"/9999\" points outside the string table"},
        {"section data past the end", "t.obj",
         [](const Sample& s) { auto b = s.object; Put32(b, s.layout.sectionHeaders + 20, 0xFFFFFFF0); return b; },
         [](const Sample& s) { return "t.obj: byte offset " + Hex(s.layout.sectionHeaders + 16) + ": "; },
         "section 1 (.text$mn): data (40 bytes at 0xFFFFFFF0) runs past the end of the object"},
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
        {"ARM64EC object", "t.obj",
         [](const Sample& s) { auto b = s.object; Put16(b, 0, 0xA641); return b; },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x0: "); },
         "unsupported machine 0xA641 (ARM64EC)"},
        {"empty object", "t.obj",
         [](const Sample& s) { (void)s; return std::vector<uint8_t>(); },
         [](const Sample& s) { (void)s; return std::string("t.obj: byte offset 0x0: "); },
         "too short for a COFF header (0 bytes)"},
        {"empty archive member", "t.a",
         [](const Sample& s) { (void)s; return BuildArchive({{"sample.obj", {}}}); },
         [](const Sample& s) { (void)s; return std::string("t.a: member \"sample.obj\": byte offset 0x84: "); },
         "too short for a COFF header (0 bytes)"},
        {"long member name past the long-names table", "t.a",
         [](const Sample& s) {
             // The long name goes into the GNU long-names table and the member header refers to it
             // as "/0 ", offset 0 in that table; overwriting that with "/999" points past the end
             // of the table.
             auto b = BuildArchive({{"a_member_with_a_long_name.obj", s.object}});
             std::string text(b.begin(), b.end());
             size_t at = text.find("/0 ");
             PutText(b, at, "/999");
             return b;
         },
         [](const Sample& s) {
             // Rebuilds the same archive to find where "/0 " stood, since the damaged bytes no
             // longer hold it; the reader can't resolve the name, so the message names the member
             // "/999".
             auto b = BuildArchive({{"a_member_with_a_long_name.obj", s.object}});
             std::string text(b.begin(), b.end());
             return "t.a: member \"/999\": byte offset " + Hex(text.find("/0 ")) + ": ";
         },
         "long member name offset 999 is past the end of the long-names table"},
        {"thin archive", "t.a",
         [](const Sample& s) { auto b = s.archive; PutText(b, 0, "!<thin>\n"); return b; },
         [](const Sample& s) { (void)s; return std::string("t.a: byte offset 0x0: "); },
         "thin archive"},
    };
}

TEST(ErrorsTest, DamagedInputIsReportedWhereItIsDamaged)
{
    // One sample serves every case; each input lambda damages its own copy, so the sample stays
    // intact from case to case.
    const Sample sample = MakeSample();
    for (const ErrorCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.input(sample);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        // Only the result and the message are checked; whatever modules and notes a failed read
        // leaves are ignored.
        EXPECT_FALSE(flair::ModulesFromFile(bytes.data(), bytes.size(), c.fileName, modules, notes, error));
        std::string where = c.where(sample);
        // The message must start with exactly the file, member and byte-offset prefix; the check
        // below then looks for the reason anywhere after that prefix, so the reason may be the
        // leading part of a longer explanation.
        EXPECT_EQ(error.substr(0, where.size()), where) << error;
        EXPECT_NE(error.find(c.reason, where.size()), std::string::npos) << error;
    }
}

TEST(ErrorsTest, UndamagedSampleIsAccepted)
{
    // The cases above start from these bytes: they must be valid to begin with.
    const Sample sample = MakeSample();
    // Both forms must read and yield one module each, or a failure in the error cases could come
    // from the sample instead of the damage.
    for (const std::vector<uint8_t>* bytes : {&sample.object, &sample.archive}) {
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        EXPECT_TRUE(flair::ModulesFromFile(bytes->data(), bytes->size(), "t", modules, notes, error)) << error;
        EXPECT_EQ(modules.size(), 1u);
    }
}

TEST(ErrorsTest, MemberOfAnotherMachineIsSkippedWithANote)
{
    // In a library, a member for an unsupported machine does not stop the rest.
    const Sample sample = MakeSample();
    std::vector<uint8_t> arm = sample.object;
    // Overwrites the machine field at object offset 0 with 0x01C0, which the reader reports as
    // ARM.
    Put16(arm, 0, 0x01C0);
    std::vector<size_t> headers;
    // arm.obj comes first, so the read must carry on past the skipped member to reach sample.obj.
    std::vector<uint8_t> archive = BuildArchive({{"arm.obj", arm}, {"sample.obj", sample.object}}, &headers);
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    // The whole read still succeeds: the unsupported member becomes a note, not an error, and only
    // sample.obj yields a module.
    ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", modules, notes, error)) << error;
    EXPECT_EQ(modules.size(), 1u);
    ASSERT_EQ(notes.size(), 1u);
    // The note's offset is the start of arm.obj's data, its header offset plus 60, where the
    // machine field sits.
    EXPECT_EQ(notes[0], "t.a: member \"arm.obj\": byte offset " + Hex(headers[0] + 60) +
                            ": unsupported machine 0x1C0 (ARM); only i386, AMD64, ARM Thumb-2 and ARM64 objects are read (member skipped)");
}

}  // namespace
