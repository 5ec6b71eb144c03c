// Damaged OMF: in a library, damage costs only the module it is in, with a located note (file,
// module, byte offset, what); the modules after it are read. A lone object that cannot be read is
// an error. A library page size that is no power of two costs nothing but a note.
#include "omftestsupport.h"

#include "io/readbytes.h"

#include <functional>

namespace omf_damaged_test {

namespace {

using omftest::Bytes;

struct Damage {
    const char* name;
    size_t module;   // the module damaged: 1 beta, 2 gamma
    // Damages the library; at is where that module starts.
    std::function<void(Bytes& library, size_t at, const omftest::SmallLayout& layout)> apply;
    size_t omftest::SmallLayout::*record;   // the record the note's byte offset points at
    const char* what;                       // in the note
};

void Set16(Bytes& b, size_t at, uint32_t value)
{
    b[at] = static_cast<uint8_t>(value);
    b[at + 1] = static_cast<uint8_t>(value >> 8);
}

TEST(OmfDamage, CostsOnlyItsModule)
{
    using Layout = omftest::SmallLayout;
    const std::vector<std::string> names = {"alpha", "beta", "gamma"};
    std::vector<Bytes> modules;
    std::vector<omftest::SmallLayout> layouts(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        modules.push_back(omftest::SmallModule(names[i], static_cast<uint8_t>(0x10 * (i + 1)), &layouts[i]));
    // Record contents start 3 bytes after the record. FIXUPP: locat, offset, fix data, target.
    const Damage cases[] = {
        {"a segment index out of range", 1, [](Bytes& b, size_t m, const Layout& l) { b[m + l.pubdef + 4] = 5; },
         &Layout::pubdef, "segment index 5 is out of range (1 segments)"},
        {"an external index out of range", 1, [](Bytes& b, size_t m, const Layout& l) { b[m + l.fixupp + 6] = 7; },
         &Layout::fixupp, "external index 7 is out of range (1 externals)"},
        {"a fixup past its data", 1, [](Bytes& b, size_t m, const Layout& l) { b[m + l.fixupp + 4] = 0x27; },
         &Layout::fixupp, "a FIXUP at 0x27 (2 bytes) runs past its data record (40 bytes)"},
        {"a location type not defined", 1, [](Bytes& b, size_t m, const Layout& l) { b[m + l.fixupp + 3] = 0xDC; },
         &Layout::fixupp, "a FIXUP of location type 7, which is not defined"},
        {"a target thread never defined", 1, [](Bytes& b, size_t m, const Layout& l) { b[m + l.fixupp + 5] = 0x59; },
         &Layout::fixupp, "a FIXUP uses target thread 1, which no THREAD defined"},
        {"data past its segment's end", 1, [](Bytes& b, size_t m, const Layout& l) { Set16(b, m + l.ledata + 1, 0x30); },
         &Layout::ledata, "runs past the end of its segment (0x28 bytes)"},
        {"a module without MODEND", 1,
         [](Bytes& b, size_t m, const Layout& l) { std::fill(b.begin() + m + l.modend, b.begin() + m + l.modend + 5, 0); },
         &Layout::modend, "record type 0x0 is no OMF record (the module ends without MODEND)"},
        {"a record past the end of the file", 2, [](Bytes& b, size_t m, const Layout& l) { b.resize(m + l.ledata + 10); },
         &Layout::ledata, "a record runs past the end of the file"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> offsets;
        Bytes library = omftest::Library(modules, 16, &offsets);
        c.apply(library, offsets[c.module], layouts[c.module]);
        omftest::Read read = omftest::Modules(library, "damaged.lib");
        ASSERT_TRUE(read.ok) << read.error;
        std::vector<std::string> kept;
        for (const flair::PatModule& m : read.modules)
            kept.push_back(m.names.front().name);
        std::vector<std::string> expected = names;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.module));
        EXPECT_EQ(kept, expected);
        ASSERT_EQ(read.notes.size(), 1u);
        const std::string& note = read.notes[0];
        const std::string located = "damaged.lib: module \"" + names[c.module] + ".c\": byte offset " +
                                    flair::Hex(offsets[c.module] + layouts[c.module].*c.record) + ": ";
        EXPECT_EQ(note.find(located), 0u) << note;
        EXPECT_NE(note.find(c.what), std::string::npos) << note;
        EXPECT_EQ(note.substr(note.size() - 16), "(module skipped)") << note;
    }
}

TEST(OmfDamage, APageSizeThatIsNoPowerOfTwoCostsANote)
{
    const Bytes library = omftest::Library({omftest::SmallModule("alpha", 1), omftest::SmallModule("beta", 2)}, 24);
    omftest::Read read = omftest::Modules(library, "odd.lib");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.modules.size(), 2u);
    ASSERT_EQ(read.notes.size(), 1u);
    EXPECT_EQ(read.notes[0], "odd.lib: byte offset 0x1: the library's page size 24 is not a power of two from 16 on; "
                             "each module is looked for after the one before");
}

TEST(OmfDamage, ALoneObjectThatCannotBeReadIsAnError)
{
    omftest::SmallLayout layout;
    Bytes object = omftest::SmallModule("alone", 5, &layout);
    object[layout.pubdef + 4] = 9;
    omftest::Read read = omftest::Modules(object, "alone.obj");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "alone.obj: byte offset " + flair::Hex(layout.pubdef) + ": segment index 9 is out of range (1 segments)");
    EXPECT_TRUE(read.modules.empty());
}

TEST(OmfDamage, IteratedDataThatRunsPastItsRecordOrNestsTooDeep)
{
    // Each LIDATA is checked before it is expanded: a content count past the record's end, and
    // blocks nested deeper than any real library nests them.
    auto module = [](const Bytes& iterated) {
        Bytes lidata;
        omftest::AddIndex(lidata, 1);
        omftest::Add16(lidata, 0);
        omftest::AddBytes(lidata, iterated);
        Bytes out = omftest::Theadr("iter.c");
        omftest::AddBytes(out, omftest::Lnames({"", "_TEXT", "CODE"}));
        omftest::AddBytes(out, omftest::Segdef(0xFFFF, 2, 3, false));
        omftest::AddBytes(out, omftest::Pubdef(1, {{"iter", 0}}, false));
        omftest::AddBytes(out, omftest::Record(0xA2, lidata));
        omftest::AddBytes(out, omftest::Modend(false));
        return out;
    };
    Bytes pastEnd = {0x01, 0x00, 0x00, 0x00, 0x09, 0x90};   // repeat 1, content of 9 bytes, 1 present
    Bytes deep;
    for (int level = 0; level < 20; ++level)
        omftest::AddBytes(deep, {0x02, 0x00, 0x01, 0x00});   // repeat 2, one block
    omftest::AddBytes(deep, {0x01, 0x00, 0x00, 0x00, 0x01, 0x90});
    for (const Bytes& iterated : {pastEnd, deep}) {
        omftest::Read read = omftest::Modules(omftest::Library({module(iterated), omftest::SmallModule("after", 7)}, 16));
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.modules.size(), 1u);
        EXPECT_EQ(read.modules[0].names.front().name, "after");
        ASSERT_EQ(read.notes.size(), 1u);
        EXPECT_NE(read.notes[0].find("an LIDATA record whose iterated blocks run past its end or nest too deep"), std::string::npos)
            << read.notes[0];
    }
}

}  // namespace

}  // namespace omf_damaged_test
