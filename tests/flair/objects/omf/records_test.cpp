// The OMF reader and its modules, record form by record form:
// - objects nasm writes (16- and 32-bit; self-relative and segment-relative offsets, segment
//   bases, 32-bit offsets), alone and packed into libraries of two page sizes;
// - the forms nasm does not write, built here: each fixup location type (low and high byte,
//   16:16 and 16:32 pointers, loader-resolved offsets), THREAD subrecords, LIDATA with a fixup on
//   its content, COMDATs, Borland virtual segments, Phar Lap Easy OMF-386, LPUBDEF, LEXTDEF,
//   CEXTDEF, names with leading blanks, a further THEADR inside a module;
// - import modules: an import-only library gives "---", a mixed one its code.
#include "omftestsupport.h"

#include "commands/pcfcommand.h"
#include "flirt/crc16.h"

#include <functional>

namespace omf_records_test {

namespace {

using omftest::Bytes;

struct ExpectedModule {
    std::string name;                                    // a name that finds the module
    uint32_t length;
    std::vector<std::pair<uint32_t, std::string>> names; // offset, name ('@' first: local)
    std::vector<std::pair<uint32_t, uint32_t>> fields;   // variable: offset, width
    std::vector<std::pair<uint32_t, std::string>> refs;  // offset, name
};

void ExpectModule(const std::vector<flair::PatModule>& modules, const ExpectedModule& expected)
{
    SCOPED_TRACE(expected.name);
    const flair::PatModule* module = omftest::FindModule(modules, expected.name);
    ASSERT_NE(module, nullptr) << "no module names " << expected.name;
    EXPECT_EQ(module->length, expected.length);
    std::vector<std::pair<uint32_t, std::string>> names;
    for (const flair::PatName& n : module->names)
        names.push_back({n.offset, (n.local ? "@" : "") + n.name});
    EXPECT_EQ(names, expected.names);
    EXPECT_EQ(omftest::VariableOffsets(*module), omftest::Fields(expected.fields));
    std::vector<std::pair<uint32_t, std::string>> refs;
    for (const flair::PatRef& r : module->refs)
        refs.push_back({static_cast<uint32_t>(r.offset), r.name});
    EXPECT_EQ(refs, expected.refs);
}

Bytes ReadFixture(const std::string& name)
{
    std::string data;
    if (!omftest::ReadBytes(omftest::FixturePath(name), data))
        return Bytes();
    return Bytes(data.begin(), data.end());
}

// What records_test expects of the nasm objects: see the comments in fixtures/calls16.asm and
// calls32.asm. The _DATA segments are no modules.
const ExpectedModule kCalls16 = {"first16", 0x2C, {{0x07, "first16"}, {0x1D, "second16"}},
                                 {{0x0B, 2}, {0x0E, 2}, {0x11, 2}, {0x14, 2}, {0x16, 2}, {0x22, 4}},
                                 {{0x0B, "ext_near"}, {0x0E, "ext_data"}, {0x11, "ext_far"}}};
const ExpectedModule kCalls32 = {"first32", 0x30, {{0x00, "first32"}, {0x20, "second32"}},
                                 {{0x04, 4}, {0x09, 4}, {0x13, 4}, {0x17, 2}},
                                 {{0x04, "ext_fn"}, {0x09, "ext_data"}}};

TEST(OmfNasmObjects, EveryFixupIsVariableAndNamesItsExternal)
{
    const Bytes calls16 = ReadFixture("calls16.obj"), calls32 = ReadFixture("calls32.obj");
    if (calls16.empty() || calls32.empty())
        GTEST_SKIP() << "omf-fixtures/calls16.obj or calls32.obj is missing (nasm is not installed; scripts/setup.sh installs it)";
    struct Case {
        const char* name;
        Bytes file;
        std::vector<const ExpectedModule*> expected;
    };
    const Case cases[] = {
        {"16-bit object", calls16, {&kCalls16}},
        {"32-bit object", calls32, {&kCalls32}},
        {"both in a library of 16-byte pages", omftest::Library({calls16, calls32}, 16), {&kCalls16, &kCalls32}},
        {"both in a library of 512-byte pages", omftest::Library({calls32, calls16}, 512), {&kCalls32, &kCalls16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes, machines;
        std::string error;
        auto take = [&](std::vector<flair::PatModule>& built) { modules.insert(modules.end(), built.begin(), built.end()); };
        ASSERT_TRUE(flair::ModulesFromFile(c.file.data(), c.file.size(), "calls", take, notes, error, &machines)) << error;
        EXPECT_TRUE(notes.empty()) << notes.front();
        ASSERT_EQ(modules.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            ExpectModule(modules, *c.expected[i]);
            EXPECT_EQ(modules[i].names.front().name, c.expected[i]->names.front().second) << "modules in file order";
        }
        // The bytes between the fields are nasm's: the string, then push bp / mov bp, sp.
        if (const flair::PatModule* m = omftest::FindModule(modules, "first16")) {
            EXPECT_EQ(std::string(m->pattern.begin(), m->pattern.begin() + 6), "prefix");
            EXPECT_EQ(m->pattern[7], 0x55);
        }
        std::vector<std::string> expectedMachines;
        for (const ExpectedModule* e : c.expected)
            expectedMachines.push_back(e == &kCalls16 ? "x86 16-bit (OMF)" : "i386 (OMF)");
        EXPECT_EQ(machines, expectedMachines);
    }
}

// ---- Forms nasm does not write --------------------------------------------------------------

// A module of the given records after THEADR and LNAMES ("", "_TEXT", "CODE", "_DATA", "DATA",
// then extra names).
Bytes Module(const std::vector<Bytes>& records, bool wide = false, const std::vector<std::string>& extraNames = {})
{
    Bytes out = omftest::Theadr("case.c");
    std::vector<std::string> names = {"", "_TEXT", "CODE", "_DATA", "DATA"};
    names.insert(names.end(), extraNames.begin(), extraNames.end());
    omftest::AddBytes(out, omftest::Lnames(names));
    for (const Bytes& record : records)
        omftest::AddBytes(out, record);
    omftest::AddBytes(out, omftest::Modend(wide));
    return out;
}

Bytes Fixups(const std::function<void(Bytes&)>& add, bool wide)
{
    Bytes c;
    add(c);
    return omftest::Fixupp(c, wide);
}

// Every location type of a FIXUP, in 16- and 32-bit records: the bytes each writes.
Bytes LocationTypes16()
{
    return Module({omftest::Segdef(48, 2, 3, false), omftest::Extdef({"target"}),
                   omftest::Pubdef(1, {{"locations16", 0}}, false), omftest::Ledata(1, 0, omftest::Code(48, 0x11), false),
                   Fixups([](Bytes& c) {
                       omftest::AddFixup(c, 0, 0x02, 1);    // low byte
                       omftest::AddFixup(c, 4, 0x05, 1);    // high byte
                       omftest::AddFixup(c, 3, 0x08, 1);    // 16:16 far pointer
                       omftest::AddFixup(c, 5, 0x10, 1);    // loader-resolved offset
                       omftest::AddFixup(c, 2, 0x14, 1);    // segment base
                       omftest::AddFixup(c, 1, 0x18, 1, true, false);   // self-relative offset
                   }, false)});
}

Bytes LocationTypes32()
{
    return Module({omftest::Segdef(48, 2, 3, true, true), omftest::Extdef({"target32"}),
                   omftest::Pubdef(1, {{"locations32", 0}}, true), omftest::Ledata(1, 0, omftest::Code(48, 0x22), true),
                   Fixups([](Bytes& c) {
                       omftest::AddFixup(c, 9, 0x02, 1, true, true, true);     // 32-bit offset
                       omftest::AddFixup(c, 11, 0x08, 1, true, true, true);    // 16:32 far pointer
                       omftest::AddFixup(c, 13, 0x10, 1, true, true, true);    // loader-resolved 32-bit offset
                       omftest::AddFixup(c, 9, 0x18, 1, true, false, true);    // self-relative 32-bit
                   }, true)},
                  true);
}

// THREADs: frame thread 0 (F1, group 1) and target thread 2 (T2, external 2) set in one FIXUPP
// record and used by FIXUPs there and in the next record, which sets target thread 2 anew.
Bytes Threads()
{
    Bytes first, second;
    first.push_back(0x44);   // frame thread 0: F1, group index 1
    first.push_back(0x01);
    first.push_back(0x0A);   // target thread 2: T2, external index 2
    first.push_back(0x02);
    first.push_back(0xC4);   // FIXUP: segment-relative, location 1, offset 0x004
    first.push_back(0x04);
    first.push_back(0x8A);   // frame thread 0, target thread 2, displacement follows
    omftest::Add16(first, 0);
    second.push_back(0xC4);  // the threads hold across records: location 1, offset 0x00C
    second.push_back(0x0C);
    second.push_back(0x8E);  // frame thread 0, target thread 2, no displacement
    second.push_back(0x0A);  // target thread 2 anew: external index 1
    second.push_back(0x01);
    second.push_back(0xC4);  // location 1, offset 0x014
    second.push_back(0x14);
    second.push_back(0x8E);
    Bytes group;
    omftest::AddIndex(group, 3);
    return Module({omftest::Segdef(32, 2, 3, false), omftest::Record(0x9A, group), omftest::Extdef({"one", "two"}),
                   omftest::Pubdef(1, {{"threaded", 0}}, false), omftest::Ledata(1, 0, omftest::Code(32, 0x33), false),
                   omftest::Fixupp(first, false), omftest::Fixupp(second, false)});
}

// LIDATA: 4 bytes 90 90 then two copies of [3 x (AA BB CC DD)], with a 16-bit offset fixup on
// "BB CC" of the content block; the whole segment is 4 + 2 * 3 * 4 = 28 bytes after 8 fixed ones.
Bytes IteratedData()
{
    Bytes lidata;
    omftest::AddIndex(lidata, 1);
    omftest::Add16(lidata, 8);   // at segment offset 8
    omftest::Add16(lidata, 2);   // repeat 2
    omftest::Add16(lidata, 1);   //   one block:
    omftest::Add16(lidata, 3);   //     repeat 3
    omftest::Add16(lidata, 0);   //     content:
    lidata.push_back(4);
    omftest::AddBytes(lidata, {0xAA, 0xBB, 0xCC, 0xDD});
    // The content byte BB is at offset 10 of the record's data (after segment index and offset).
    return Module({omftest::Segdef(40, 2, 3, false), omftest::Extdef({"table"}),
                   omftest::Pubdef(1, {{"iterated", 0}}, false),
                   omftest::Ledata(1, 0, {0x55, 0x8B, 0xEC, 0x50, 0x53, 0x51, 0x52, 0x56}, false),
                   omftest::Record(0xA2, lidata), Fixups([](Bytes& c) { omftest::AddFixup(c, 1, 10, 1); }, false),
                   omftest::Ledata(1, 32, {0x5E, 0x5A, 0x59, 0x5B, 0x58, 0x5D, 0xC3, 0x90}, false)});
}

// COMDATs (32-bit): a code COMDAT in two records (the second continues the first) with a fixup
// after each, a local code COMDAT, and a data COMDAT (no module).
Bytes Comdats()
{
    auto comdat = [](uint8_t flags, uint8_t allocation, uint32_t offset, uint32_t name, const Bytes& data) {
        Bytes c{flags, allocation, 0};
        omftest::Add32(c, offset);
        omftest::AddIndex(c, 0);
        omftest::AddIndex(c, name);
        omftest::AddBytes(c, data);
        return omftest::Record(0xC3, c);
    };
    // Names 6, 7, 8: the COMDATs'.
    return Module({omftest::Extdef({"helper"}), comdat(0x00, 0x03, 0, 6, omftest::Code(20, 0x40)),
                   Fixups([](Bytes& c) { omftest::AddFixup(c, 9, 0x04, 1, true, false, true); }, true),
                   comdat(0x01, 0x03, 20, 6, omftest::Code(20, 0x60)),
                   Fixups([](Bytes& c) { omftest::AddFixup(c, 9, 0x08, 1, true, true, true); }, true),
                   comdat(0x04, 0x03, 0, 7, omftest::Code(24, 0x80)), comdat(0x00, 0x04, 0, 8, omftest::Code(24, 0xA0))},
                  true, {"?inline@@YAXXZ", "_static_one", "_data_comdat"});
}

// A Borland virtual segment: COMDEF "@vfunc$qv" of data type 1 (segment 1, code) and length 24,
// filled by LEDATA of segment 4000h + 2 (its external index) with a fixup on "helper"; and the
// code segment, which calls the virtual segment through target 4002h.
Bytes VirtualSegment()
{
    Bytes comdef;
    omftest::AddName(comdef, "@vfunc$qv");
    omftest::AddIndex(comdef, 0);
    comdef.push_back(0x01);   // data type: segment 1
    comdef.push_back(24);     // length
    Bytes callVirtual;
    callVirtual.push_back(0x84);   // self-relative, location 1, offset 0x005
    callVirtual.push_back(0x05);
    callVirtual.push_back(0x50);   // F5, T0, displacement follows
    omftest::AddIndex(callVirtual, 0x4002);
    omftest::Add32(callVirtual, 0);
    return Module({omftest::Segdef(24, 2, 3, true, true), omftest::Extdef({"helper"}), omftest::Record(0xB0, comdef),
                   omftest::Pubdef(1, {{"caller", 0}}, true), omftest::Ledata(1, 0, omftest::Code(24, 0x13), true),
                   omftest::Fixupp(callVirtual, true), omftest::Ledata(0x4002, 0, omftest::Code(24, 0x31), true),
                   Fixups([](Bytes& c) { omftest::AddFixup(c, 9, 0x0A, 1, true, true, true); }, true)},
                  true);
}

// Phar Lap Easy OMF-386: COMENT AAh "80386", even record types with 4-byte offsets and lengths,
// an access byte ending the SEGDEF, location 5 a 32-bit offset and 6 a 16:32 pointer.
Bytes EasyOmf()
{
    Bytes coment{0x80, 0xAA, '8', '0', '3', '8', '6'};
    Bytes segdef{0x68};
    omftest::Add32(segdef, 40);
    omftest::AddIndex(segdef, 2);
    omftest::AddIndex(segdef, 3);
    omftest::AddIndex(segdef, 1);
    segdef.push_back(0x04);   // access byte: USE32
    Bytes pubdef;
    omftest::AddIndex(pubdef, 0);
    omftest::AddIndex(pubdef, 1);
    omftest::AddName(pubdef, "EASYFUNC");
    omftest::Add32(pubdef, 4);
    omftest::AddIndex(pubdef, 0);
    Bytes ledata;
    omftest::AddIndex(ledata, 1);
    omftest::Add32(ledata, 0);
    omftest::AddBytes(ledata, omftest::Code(40, 0x52));
    return Module({omftest::Record(0x88, coment), omftest::Record(0x98, segdef), omftest::Extdef({"_far_data"}),
                   omftest::Record(0x90, pubdef), omftest::Record(0xA0, ledata),
                   Fixups([](Bytes& c) {
                       omftest::AddFixup(c, 5, 0x08, 1, true, true, true);
                       omftest::AddFixup(c, 6, 0x10, 1, true, true, true);
                   }, false)});
}

// Static names (LPUBDEF), a local external (LEXTDEF), a CEXTDEF (by LNAMES index 6), Microsoft
// C's leading blanks, and a second THEADR inside the module, as Borland writes one per source.
Bytes NamesOfEveryKind()
{
    Bytes cextdef;
    omftest::AddIndex(cextdef, 6);
    omftest::AddIndex(cextdef, 0);
    Bytes fixups;
    omftest::AddFixup(fixups, 1, 0x04, 1);
    omftest::AddFixup(fixups, 1, 0x08, 2);
    omftest::AddFixup(fixups, 1, 0x0C, 3);
    omftest::AddFixup(fixups, 1, 0x10, 1);   // a second field on "  _blank_ext": listed once
    return Module({omftest::Segdef(40, 2, 3, false), omftest::Extdef({"  _blank_ext"}), omftest::Extdef({"static_ext"}, 0xB4),
                   omftest::Record(0xBC, cextdef), omftest::Theadr("second_source.c"),
                   omftest::Pubdef(1, {{"  _spaced", 0}, {"_public", 0x14}}, false),
                   omftest::Pubdef(1, {{"_hidden", 0x1C}}, false, true), omftest::Ledata(1, 0, omftest::Code(40, 0x71), false),
                   omftest::Fixupp(fixups, false)},
                  false, {"_by_cextdef"});
}

TEST(OmfRecords, FormsNasmDoesNotWrite)
{
    struct Case {
        const char* name;
        Bytes object;
        std::vector<ExpectedModule> modules;
    };
    const Case cases[] = {
        {"location types, 16-bit", LocationTypes16(),
         {{"locations16", 48, {{0, "locations16"}}, {{0x02, 1}, {0x05, 1}, {0x08, 4}, {0x10, 2}, {0x14, 2}, {0x18, 2}},
           {{0x02, "target"}}}}},
        {"location types, 32-bit", LocationTypes32(),
         {{"locations32", 48, {{0, "locations32"}}, {{0x02, 4}, {0x08, 6}, {0x10, 4}, {0x18, 4}}, {{0x02, "target32"}}}}},
        {"THREAD subrecords", Threads(),
         {{"threaded", 32, {{0, "threaded"}}, {{0x04, 2}, {0x0C, 2}, {0x14, 2}}, {{0x04, "two"}, {0x14, "one"}}}}},
        {"LIDATA, with a fixup on each copy", IteratedData(),
         {{"iterated", 40, {{0, "iterated"}}, {{9, 2}, {13, 2}, {17, 2}, {21, 2}, {25, 2}, {29, 2}}, {{9, "table"}}}}},
        {"COMDATs", Comdats(),
         {{"?inline@@YAXXZ", 40, {{0, "?inline@@YAXXZ"}}, {{0x04, 4}, {0x1C, 4}}, {{0x04, "helper"}}},
          {"_static_one", 24, {{0, "@_static_one"}}, {}, {}}}},
        {"a Borland virtual segment", VirtualSegment(),
         {{"caller", 24, {{0, "caller"}}, {{0x05, 2}}, {{0x05, "@vfunc$qv"}}},
          {"@vfunc$qv", 24, {{0, "@vfunc$qv"}}, {{0x0A, 4}}, {{0x0A, "helper"}}}}},
        {"Easy OMF-386", EasyOmf(), {{"EASYFUNC", 40, {{4, "EASYFUNC"}}, {{0x08, 4}, {0x10, 6}}, {{0x08, "_far_data"}}}}},
        {"names of every kind", NamesOfEveryKind(),
         {{"_spaced", 40, {{0, "_spaced"}, {0x14, "_public"}, {0x1C, "@_hidden"}}, {{0x04, 2}, {0x08, 2}, {0x0C, 2}, {0x10, 2}},
           {{0x04, "_blank_ext"}, {0x08, "static_ext"}, {0x0C, "_by_cextdef"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        omftest::Read read = omftest::Modules(c.object, "case.obj");
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_TRUE(read.notes.empty()) << read.notes.front();
        EXPECT_EQ(read.modules.size(), c.modules.size());
        for (const ExpectedModule& expected : c.modules)
            ExpectModule(read.modules, expected);
    }
}

TEST(OmfRecords, IteratedDataIsExpandedInPlace)
{
    omftest::Read read = omftest::Modules(IteratedData(), "iterated.obj");
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.modules.size(), 1u);
    const flair::PatModule& m = read.modules[0];
    // 8 bytes of LEDATA, then AA (BB CC variable) DD six times from offset 8, then 8 bytes of
    // LEDATA again, all fixed: the CRC block.
    EXPECT_EQ(m.length, 40u);
    for (uint32_t copy = 0; copy < 6; ++copy) {
        EXPECT_EQ(m.pattern[8 + 4 * copy], 0xAA) << "copy " << copy;
        EXPECT_EQ(m.pattern[11 + 4 * copy], 0xDD) << "copy " << copy;
    }
    const uint8_t after[] = {0x5E, 0x5A, 0x59, 0x5B, 0x58, 0x5D, 0xC3, 0x90};
    EXPECT_EQ(m.crcLength, 8u);
    EXPECT_EQ(m.crc, flair::Crc16(after, sizeof after));
}

// ---- Import modules ---------------------------------------------------------------------------

Bytes ImportModule(const std::string& name)
{
    Bytes impdef{0x00, 0xA0, 0x01, 0x00};   // COMENT class A0h, subtype 01h: IMPDEF by name
    omftest::AddName(impdef, name);
    omftest::AddName(impdef, "KERNEL32.dll");
    omftest::AddName(impdef, name);
    Bytes out = omftest::Theadr(name);
    omftest::AddBytes(out, omftest::Record(0x88, impdef));
    omftest::AddBytes(out, omftest::Modend(false));
    return out;
}

TEST(OmfRecords, ImportModulesHoldNoCode)
{
    testfiles::TempDir dir("omf-import");
    struct Case {
        const char* name;
        Bytes library;
        std::vector<std::string> lines;   // of the pattern file, before "---"
    };
    const Case cases[] = {
        {"import only", omftest::Library({ImportModule("_Sleep@4"), ImportModule("_Beep@8")}, 16), {}},
        {"imports and code", omftest::Library({ImportModule("_Sleep@4"), omftest::SmallModule("coded", 3)}, 16),
         {flair::FormatPatLine(omftest::Modules(omftest::Library({omftest::SmallModule("coded", 3)}, 16)).modules.at(0))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lib = dir / "imports.lib", pat = dir / "imports.pat";
        testfiles::WriteFile(lib, std::string(c.library.begin(), c.library.end()));
        std::string out, err;
        ASSERT_EQ(flair::RunPcf({lib, pat}, out, err), 0) << err;
        EXPECT_EQ(err.find("note"), std::string::npos) << err;
        std::string expected;
        for (const std::string& line : c.lines)
            expected += line + "\r\n";
        EXPECT_EQ(testfiles::ReadFile(pat), expected + "---\r\n");
    }
}

}  // namespace

}  // namespace omf_records_test
