// The COFF reader and the pattern builder on small synthetic objects: which symbols become
// names, which relocations become references, how wide each relocated field is.
#include "pcftestsupport.h"

#include "objects/coff/coff.h"

#include <set>

namespace coff_coff_test {

namespace {

using flair::PatModule;
using pcftest::BuildObject;
using pcftest::SampleObject;
using pcftest::TestObject;
using pcftest::TestSymbol;

std::vector<PatModule> Build(const TestObject& object)
{
    std::vector<uint8_t> bytes = BuildObject(object);
    std::vector<PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    EXPECT_TRUE(flair::ModulesFromFile(bytes.data(), bytes.size(), "test.obj", modules, notes, error)) << error;
    EXPECT_TRUE(notes.empty());
    return modules;
}

std::string OnlyLine(const TestObject& object)
{
    std::vector<PatModule> modules = Build(object);
    EXPECT_EQ(modules.size(), 1u);
    return modules.empty() ? std::string() : flair::FormatPatLine(modules[0]);
}

std::string NamesPart(const std::string& line)
{
    // From the first ':' entry up to (not including) a tail: the names and references.
    size_t start = line.find(" :");
    return start == std::string::npos ? std::string() : line.substr(start + 1);
}

TEST(PatternBuilderTest, SampleObjectGivesTheExactLine)
{
    // Bytes 40..67 hex; the DIR32 field at 0x22 ends the CRC block after 2 bytes (60 61).
    EXPECT_EQ(OnlyLine(SampleObject()),
              "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F 02 9D18 0028 "
              ":0000 _sample_function :0010@ $inner ^0022 _a_rather_long_external_name ........6667");
}

struct NamingCase {
    const char* name;
    uint16_t machine;
    std::vector<TestSymbol> extraSymbols;   // appended after the sample's records 0-4
    std::vector<pcftest::TestRelocation> extraRelocations;
    std::string expectedNames;              // the names and references part of the line
};

TEST(PatternBuilderTest, NamesAndReferences)
{
    // Records 0-4 are the sample's; extra symbols start at record 5.
    const std::string base = ":0000 _sample_function :0010@ $inner ";
    const std::string baseRef = "^0022 _a_rather_long_external_name ";
    std::vector<NamingCase> cases = {
        {"section symbol without definition record is not a name", 0x014C, {{".text$mn", 0, 1, 3, 0}}, {}, base + baseRef},
        {"generated labels are left out, other labels kept", 0x014C,
         {{"L12", 4, 1, 6, 0}, {"_B1_7", 5, 1, 6, 0}, {"$$00001A", 6, 1, 3, 0}, {"Loop", 7, 1, 6, 0}, {"$LN5", 8, 1, 6, 0},
          {"_x0800", 9, 1, 3, 0}, {"cs10", 10, 1, 6, 0}, {"L1a", 11, 1, 6, 0}},
         {},
         base + ":0007@ Loop :0008@ $LN5 :000A@ cs10 :000B@ L1a " + baseRef},
        {"static function is local, in symbol table order", 0x014C, {{"_helper", 0x18, 1, 3, 0}, {"_second", 0x08, 1, 2, 0}}, {},
         base + ":0018@ _helper :0008 _second " + baseRef},
        {"i386 import reference names the function as exported", 0x014C, {{"__imp__Sleep@4", 0, 0, 2, 0}},
         {{0x04, 5, 0x06}}, base + baseRef + "^0004 Sleep "},
        {"i386 import of a C++ name keeps its prefix", 0x014C, {{"__imp_?run@@YAXXZ", 0, 0, 2, 0}}, {{0x04, 5, 0x06}},
         base + baseRef + "^0004 __imp_?run@@YAXXZ "},
        {"AMD64 import reference keeps its name", 0x8664, {{"__imp_Sleep", 0, 0, 2, 0}}, {{0x04, 5, 0x04}},
         base + baseRef + "^0004 __imp_Sleep "},
        {"constants named by their value are no references, other data symbols are", 0x8664,
         {{"i00100000", 0x40, 2, 3, 0}, {"_i1075", 0x44, 2, 3, 0}, {"i001fffff", 0x48, 2, 3, 0}, {"dbA10", 0, 2, 3, 0}},
         {{0x04, 5, 0x04}, {0x0A, 6, 0x04}, {0x10, 7, 0x04}, {0x16, 8, 0x04}},
         base + baseRef + "^0010 i001fffff ^0016 dbA10 "},
        {"an external of that form is still a reference", 0x014C, {{"_x1", 0, 0, 2, 0}}, {{0x04, 5, 0x06}},
         base + baseRef + "^0004 _x1 "},
        {"a repeated target is listed once, at its first field", 0x014C, {}, {{0x04, 3, 0x06}, {0x0A, 3, 0x14}}, base + baseRef},
        {"a target in the module itself is no reference", 0x014C, {}, {{0x04, 4, 0x06}, {0x0A, 0, 0x06}}, base + baseRef},
        {"a data symbol in another section is a reference", 0x014C, {{"$SG1234", 0, 2, 3, 0}}, {{0x04, 5, 0x06}},
         base + baseRef + "^0004 $SG1234 "},
    };
    for (const NamingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestObject object = SampleObject();
        object.machine = c.machine;
        pcftest::TestSection data;
        data.name = ".data";
        data.characteristics = 0xC0300040;
        data.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
        object.sections.push_back(data);
        for (const TestSymbol& symbol : c.extraSymbols)
            object.symbols.push_back(symbol);
        for (const pcftest::TestRelocation& relocation : c.extraRelocations)
            object.sections[0].relocations.push_back(relocation);
        std::string line = OnlyLine(object);
        std::string names = NamesPart(line);
        EXPECT_EQ(names.substr(0, c.expectedNames.size()), c.expectedNames) << line;
    }
}

// MSVC's debug builds put a switch's jump table after the function's code and label it with a
// static symbol of no function type ("$LN12"); its case labels are LABEL symbols. The fixture
// is such a function: "_dispatch" (function type) over 40 bytes of .text$mn, the label under
// test at `value`, and a second code section whose field at 4 refers to that label.
TEST(PatternBuilderTest, LabelInsideAFunctionIsNoName)
{
    struct LabelCase {
        const char* name;
        uint32_t value;
        uint8_t storageClass;
        uint16_t type;
        uint32_t functionAt;    // where _dispatch starts
        uint16_t functionType;  // 0x20: function; 0: as assemblers write it
        bool named;             // a name of the module, and a reference of the other one
    };
    const std::vector<LabelCase> cases = {
        {"static, no function type, inside the function: a jump table", 0x18, 3, 0x00, 0, 0x20, false},
        {"the same with a base type (data in code)", 0x18, 3, 0x04, 0, 0x20, false},
        {"one byte before the section's end", 0x27, 3, 0x00, 0, 0x20, false},
        {"a LABEL symbol stays a name", 0x18, 6, 0x00, 0, 0x20, true},
        {"a static function stays a name", 0x18, 3, 0x20, 0, 0x20, true},
        {"at the section's end: outside the function's bytes", 0x28, 3, 0x00, 0, 0x20, true},
        {"before the first function", 0x08, 3, 0x00, 0x10, 0x20, true},
        {"where a function starts", 0x10, 3, 0x00, 0x10, 0x20, true},
        {"no symbol of function type (assembly): a label of its own", 0x18, 3, 0x00, 0, 0x00, true},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestObject object;
        pcftest::TestSection text;
        text.name = ".text$mn";
        text.bytes.assign(40, 0x90);
        object.sections.push_back(text);
        pcftest::TestSection other;
        other.name = ".text$x";
        other.bytes.assign(16, 0xCC);
        other.relocations.push_back({0x04, 2, 0x06});
        object.sections.push_back(other);
        object.symbols.push_back({"_dispatch_function", c.functionAt, 1, 2, 0, c.functionType});  // 0
        object.symbols.push_back({"_unwind_funclet_of_dispatch", 0, 2, 2, 0, 0x20});               // 1
        object.symbols.push_back({"$LN12", c.value, 1, c.storageClass, 0, c.type});                // 2
        std::vector<PatModule> modules = Build(object);
        ASSERT_EQ(modules.size(), 2u);
        bool isName = false;
        for (const flair::PatName& name : modules[0].names)
            isName = isName || name.name == "$LN12";
        EXPECT_EQ(isName, c.named) << flair::FormatPatLine(modules[0]);
        EXPECT_EQ(modules[1].refs.size(), c.named ? 1u : 0u) << flair::FormatPatLine(modules[1]);
    }
}

TEST(PatternBuilderTest, LongNamesAreCutAt1023Characters)
{
    TestObject object = SampleObject();
    object.symbols[1].name = "_" + std::string(1500, 'n');
    std::vector<PatModule> modules = Build(object);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].names[0].name, "_" + std::string(1022, 'n'));
}

TEST(PatternBuilderTest, OnlyCodeSectionsOfFiveBytesOrMoreAreModules)
{
    TestObject object;
    auto section = [](const char* name, uint32_t characteristics, size_t size) {
        pcftest::TestSection s;
        s.name = name;
        s.characteristics = characteristics;
        s.bytes.assign(size, 0x90);
        return s;
    };
    object.sections.push_back(section(".text$a", 0x60500020, 4));
    object.sections.push_back(section(".text$b", 0x60500020, 5));
    object.sections.push_back(section(".rdata", 0x40300040, 64));
    object.sections.push_back(section(".text$c", 0x60500020, 0));
    object.symbols.push_back({"_a", 0, 1, 2, 0});
    object.symbols.push_back({"_b_with_a_long_name", 0, 2, 2, 0});
    object.symbols.push_back({"_data", 0, 3, 2, 0});
    std::vector<PatModule> modules = Build(object);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].names[0].name, "_b_with_a_long_name");
}

TEST(PatternBuilderTest, ObjectWithoutLongNamesGivesNoModules)
{
    // The kit leaves out every object whose string table holds no name: in the real x86 and
    // x64 C runtimes exactly those objects (__allmul, DllMain, ...) are missing from its files.
    TestObject object = SampleObject();
    object.symbols[1].name = "_f";
    object.symbols[2].name = "_g";
    std::vector<uint8_t> bytes = BuildObject(object);
    std::vector<PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(flair::ModulesFromFile(bytes.data(), bytes.size(), "short.obj", modules, notes, error)) << error;
    EXPECT_TRUE(modules.empty());
    EXPECT_TRUE(notes.empty());

    // One name in the string table, even an unused one, and the object counts.
    object.symbols.push_back({"_unused_but_long_name", 0, 0, 2, 0});
    EXPECT_EQ(Build(object).size(), 1u);
}

struct WidthCase {
    uint16_t machine;
    uint16_t type;
    int width;
};

TEST(PatternBuilderTest, RelocatedFieldWidths)
{
    const std::vector<WidthCase> cases = {
        {0x014C, 0x0000, 0},   // ABSOLUTE: nothing patched
        {0x014C, 0x0001, 2},   // DIR16
        {0x014C, 0x0002, 2},   // REL16
        {0x014C, 0x0006, 4},   // DIR32
        {0x014C, 0x0007, 4},   // DIR32NB
        {0x014C, 0x000A, 2},   // SECTION
        {0x014C, 0x000B, 4},   // SECREL
        {0x014C, 0x000D, 1},   // SECREL7
        {0x014C, 0x0014, 4},   // REL32
        {0x8664, 0x0001, 8},   // ADDR64
        {0x8664, 0x0003, 4},   // ADDR32NB
        {0x8664, 0x0009, 4},   // REL32_5
        {0x8664, 0x000A, 2},   // SECTION
        {0x8664, 0x000C, 1},   // SECREL7
        {0x8664, 0x000E, 4},   // SREL32
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "machine " << std::hex << c.machine << " type " << c.type);
        EXPECT_EQ(flair::RelocationWidth(c.machine, c.type), c.width);
        TestObject object = SampleObject();
        object.machine = c.machine;
        object.sections[0].relocations = {{0x04, 3, c.type}};
        std::vector<PatModule> modules = Build(object);
        ASSERT_EQ(modules.size(), 1u);
        for (uint32_t offset = 0; offset < 32; ++offset)
            EXPECT_EQ(modules[0].variable[offset], offset >= 4 && offset < 4u + c.width) << offset;
        EXPECT_EQ(modules[0].refs.size(), c.width > 0 ? 1u : 0u);
    }
    EXPECT_EQ(flair::RelocationWidth(0x014C, 0x0003), -1);
    EXPECT_EQ(flair::RelocationWidth(0x8664, 0x0011), -1);
}

TEST(CoffReaderTest, ExtendedRelocationCount)
{
    // A section with more than 65534 relocations keeps 0xFFFF in its header, sets
    // IMAGE_SCN_LNK_NRELOC_OVFL and puts the real count (this record included) in the first
    // record. Build three real relocations that way.
    TestObject object = SampleObject();
    object.sections[0].relocations = {{4, 0, 0}, {0x04, 3, 0x06}, {0x10, 3, 0x06}, {0x18, 3, 0x06}};
    pcftest::ObjectLayout layout;
    std::vector<uint8_t> bytes = BuildObject(object, &layout);
    pcftest::Put16(bytes, layout.sectionHeaders + 32, 0xFFFF);
    pcftest::Put32(bytes, layout.sectionHeaders + 36, 0x60500020 | flair::kSectionRelocOverflow);

    flair::CoffObject parsed;
    flair::CoffKind kind;
    std::string error;
    ASSERT_TRUE(flair::ParseCoff(bytes.data(), bytes.size(), 0, parsed, kind, error)) << error;
    ASSERT_EQ(parsed.sections[0].relocationCount, 3u);
    const flair::CoffRelocation* relocations = parsed.relocations.data() + parsed.sections[0].firstRelocation;
    EXPECT_EQ(relocations[0].offset, 0x04u);
    EXPECT_EQ(relocations[2].offset, 0x18u);
}

TEST(CoffReaderTest, PairRecordHoldsADisplacementNotASymbol)
{
    // A PAIR record completes the relocation before it; its symbol index field holds a
    // displacement, any number, so it is not checked as a symbol, marks no byte and names
    // nothing. Type 0x0F on ARM64 is an ordinary branch, whose index must be a symbol.
    struct PairCase {
        const char* name;
        uint16_t machine;
        uint16_t firstType;            // at 4, referring to symbol 3
        uint16_t pairType;             // then this record, also at 4
        uint32_t displacement;         // in its symbol index field
        std::set<uint32_t> variable;   // pattern bytes that must be ".."
        const char* note;              // empty when the section is read
    };
    const std::vector<PairCase> cases = {
        {"AMD64 SSPAN32, PAIR past the symbol table", 0x8664, 0x10, 0x0F, 0x1234, {4, 5, 6, 7}, ""},
        {"AMD64 SSPAN32, PAIR on an auxiliary record's number", 0x8664, 0x10, 0x0F, 1, {4, 5, 6, 7}, ""},
        {"Thumb-2 MOV32T, PAIR past the symbol table", 0x01C4, 0x11, 0x16, 0x1234, {5, 6, 7, 9, 10, 11}, ""},
        {"ARM64 BRANCH19 is no PAIR", 0xAA64, 0x03, 0x0F, 0x1234, {},
         "relocation 1 refers to symbol 4660, but the symbol table has 5"},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestObject object = SampleObject();
        object.machine = c.machine;
        object.sections[0].relocations = {{4, 3, c.firstType}, {4, c.displacement, c.pairType}};
        std::vector<uint8_t> bytes = BuildObject(object);
        std::vector<PatModule> modules;
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(flair::ModulesFromFile(bytes.data(), bytes.size(), "test.obj", modules, notes, error)) << error;
        if (*c.note != '\0') {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
            EXPECT_TRUE(modules.empty());
            continue;
        }
        EXPECT_TRUE(notes.empty()) << notes.front();
        ASSERT_EQ(modules.size(), 1u);
        for (uint32_t offset = 0; offset < 32; ++offset)
            EXPECT_EQ(modules[0].variable[offset], c.variable.count(offset) != 0) << offset;
        ASSERT_EQ(modules[0].refs.size(), 1u);
        EXPECT_EQ(modules[0].refs[0].offset, 4u);
        EXPECT_EQ(modules[0].refs[0].name, "_a_rather_long_external_name");
    }
}

TEST(CoffReaderTest, ObjectsWithoutCodeAreRecognised)
{
    struct KindCase {
        const char* name;
        std::vector<uint8_t> bytes;
        flair::CoffKind kind;
    };
    std::vector<uint8_t> importMember = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x4C, 0x01};
    importMember.resize(20 + 12, 0);
    // The anonymous object header: Sig1 0, Sig2 FFFF, Version, Machine, TimeDateStamp, then the
    // class id at 12 (here cl /GL's {0CB3FE38-D9A5-4DAB-AC9B-D6B6222653C2}), SizeOfData, ...
    std::vector<uint8_t> ltcg = {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x4C, 0x01, 0x12, 0x34, 0x56, 0x78,
                                 0x38, 0xFE, 0xB3, 0x0C, 0xA5, 0xD9, 0xAB, 0x4D, 0xAC, 0x9B, 0xD6, 0xB6, 0x22, 0x26, 0x53, 0xC2};
    ltcg.resize(64, 0xAB);
    std::vector<uint8_t> ltcgVersion2 = ltcg;
    ltcgVersion2[4] = 0x02;
    std::vector<uint8_t> otherClass = ltcg;
    otherClass[12] = 0x39;
    std::vector<uint8_t> cutClassId(ltcg.begin(), ltcg.begin() + 27);
    std::vector<uint8_t> bitcode = {'B', 'C', 0xC0, 0xDE, 0x35, 0x14, 0x00, 0x00};
    std::vector<uint8_t> bitcodeWrapper = {0xDE, 0xC0, 0x17, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00};
    TestObject neutral = SampleObject();
    neutral.machine = 0;
    std::vector<KindCase> cases = {
        {"short import member", importMember, flair::CoffKind::ImportMember},
        {"cl /GL object", ltcg, flair::CoffKind::LinkTimeCode},
        {"cl /GL object, header version 2", ltcgVersion2, flair::CoffKind::LinkTimeCode},
        {"anonymous object of another class", otherClass, flair::CoffKind::NoCode},
        {"anonymous object cut inside its class id", cutClassId, flair::CoffKind::NoCode},
        {"LLVM bitcode", bitcode, flair::CoffKind::LinkTimeCode},
        {"LLVM bitcode in its wrapper", bitcodeWrapper, flair::CoffKind::LinkTimeCode},
        {"machine-0 object", BuildObject(neutral), flair::CoffKind::NoCode},
        {"i386 object", BuildObject(SampleObject()), flair::CoffKind::Object},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        flair::CoffObject parsed;
        flair::CoffKind kind;
        std::string error;
        ASSERT_TRUE(flair::ParseCoff(c.bytes.data(), c.bytes.size(), 0x200, parsed, kind, error)) << error;
        EXPECT_EQ(kind, c.kind);
        if (kind == flair::CoffKind::LinkTimeCode) {
            EXPECT_EQ(error.rfind("byte offset 0x200: ", 0), 0u) << error;
            EXPECT_NE(error.find("compiled for link-time code generation: no machine code; rebuild without /GL or -flto"),
                      std::string::npos) << error;
        }
    }
}

}  // namespace

}  // namespace coff_coff_test
