// The archive reader: member lists and names of libraries as the real librarians write them,
// and the framing cases they produce.
#include "pcftestsupport.h"

#include "objects/archive.h"

namespace archive_test {

namespace {

using pcftest::Bytes;
using pcftest::FixturePath;

std::vector<std::string> MemberNames(const std::string& data)
{
    std::vector<flair::ArchiveMember> members;
    std::vector<std::string> notes;
    std::string error;
    EXPECT_TRUE(flair::ReadArchive(Bytes(data), data.size(), members, notes, error)) << error;
    EXPECT_TRUE(notes.empty()) << notes.front();
    std::vector<std::string> names;
    for (const flair::ArchiveMember& member : members) {
        names.push_back(member.name);
        // Every member's data lies inside the file and right after its header.
        EXPECT_EQ(member.dataOffset, member.headerOffset + 60);
        EXPECT_LE(member.dataOffset + member.size, data.size());
    }
    return names;
}

struct LibraryCase {
    const char* library;
    std::vector<std::string> names;   // members that may hold objects, in file order
};

TEST(ArchiveTest, ListsTheMembersOfRealLibraries)
{
    // llvm-lib: first and second linker members, "//" with NUL-ended names, import members
    // named after their DLL. GNU ar: "/" index, "//" with "/\n"-ended names.
    std::vector<LibraryCase> cases = {
        {"msvc-x86.lib", {"layout_msvc-x86.obj", "functions_msvc-x86.obj"}},
        {"msvc-x64.lib", {"layout_msvc-x64.obj", "functions_msvc-x64.obj"}},
        {"mingw-i686.a", {"layout_mingw-i686.o", "functions_mingw-i686.o"}},
        {"mingw-x86_64.a", {"layout_mingw-x86_64.o", "functions_mingw-x86_64.o"}},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.library);
        std::string data;
        if (!pcftest::ReadBytes(FixturePath(c.library), data))
            GTEST_SKIP() << FixturePath(c.library) << " was not built";
        std::vector<std::string> names = MemberNames(data);
        ASSERT_GE(names.size(), c.names.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + c.names.size()), c.names);
        for (size_t i = c.names.size(); i < names.size(); ++i)
            EXPECT_EQ(names[i], "fixture.dll") << "import members follow the objects";
    }
}

TEST(ArchiveTest, ReadsTheRealMicrosoftLibrary)
{
    const std::string path = pcftest::RealFixturesDir() + "/flirt/libcmt-x86/libcmt.lib";
    std::string data;
    if (!pcftest::ReadBytes(path, data)) {
        SHARED_FILES_MISSING(path);
    }
    std::vector<std::string> names = MemberNames(data);
    ASSERT_EQ(names.size(), 422u) << "as llvm-ar lists it";
    EXPECT_EQ(names.front(), "f:\\binaries\\Intermediate\\vctools\\crt_bld\\i386\\st_obj\\almap\\mbcat.obj");
}

TEST(ArchiveTest, SkipsSpecialMembersAndAcceptsAMissingLastPad)
{
    std::vector<uint8_t> odd = {1, 2, 3};
    // The writer ends short names with "/", which gives the special name "/<ECSYMBOLS>/".
    std::vector<uint8_t> archive = pcftest::BuildArchive({{"/<ECSYMBOLS>", {0, 0, 0, 0}}, {"odd.o", odd}});
    std::string text(archive.begin(), archive.end());
    ASSERT_NE(text.find("/<ECSYMBOLS>/ "), std::string::npos);
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();   // the pad byte after the odd-sized last member
    std::vector<std::string> names = MemberNames(text);
    EXPECT_EQ(names, std::vector<std::string>{"odd.o"});
}

TEST(ArchiveTest, RecognisesArchives)
{
    const std::string arch = "!<arch>\n";
    const std::string thin = "!<thin>\n";
    EXPECT_TRUE(flair::IsArchive(Bytes(arch), arch.size()));
    EXPECT_TRUE(flair::IsArchive(Bytes(thin), thin.size()));
    EXPECT_FALSE(flair::IsArchive(Bytes(arch), 7));
    EXPECT_FALSE(flair::IsArchive(reinterpret_cast<const uint8_t*>("\x4C\x01\x02\x00\x00\x00\x00\x00"), 8));
}

// pcf takes the modules object by object: each object's modules in one hand-over, none for a
// member without code, and together the same modules in the same order as the whole list.
TEST(ArchiveTest, ModulesAreHandedOverObjectByObject)
{
    pcftest::TestObject twoSections = pcftest::SampleObject();
    pcftest::TestSection second = twoSections.sections[0];
    second.name = ".text$x";
    second.relocations.clear();
    twoSections.sections.push_back(second);
    twoSections.symbols.push_back({"_second_function", 4, 2, 2, 0});
    std::vector<uint8_t> mips = pcftest::BuildObject(pcftest::SampleObject());
    pcftest::Put16(mips, 0, 0x0166);
    const std::vector<uint8_t> one = pcftest::BuildObject(pcftest::SampleObject());
    const std::vector<uint8_t> archive = pcftest::BuildArchive(
        {{"one.obj", one}, {"mips.obj", mips}, {"two.obj", pcftest::BuildObject(twoSections)}, {"again.obj", one}});

    std::vector<flair::PatModule> whole;
    std::vector<std::string> wholeNotes;
    std::string error;
    ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", whole, wholeNotes, error)) << error;

    std::vector<std::vector<std::string>> handedOver;   // the first names, per hand-over
    std::string lines;
    auto take = [&](std::vector<flair::PatModule>& modules) {
        handedOver.emplace_back();
        for (const flair::PatModule& module : modules) {
            handedOver.back().push_back(module.names.at(0).name);
            lines += flair::FormatPatLine(module) + "\n";
        }
        // The list is left full on purpose: the next object must not see these again.
    };
    std::vector<std::string> notes;
    ASSERT_TRUE(flair::ModulesFromFile(archive.data(), archive.size(), "t.a", take, notes, error)) << error;

    const std::vector<std::vector<std::string>> expected = {
        {"_sample_function"}, {"_sample_function", "_second_function"}, {"_sample_function"}};
    EXPECT_EQ(handedOver, expected);
    EXPECT_EQ(notes, wholeNotes);
    ASSERT_EQ(notes.size(), 1u);   // the MIPS member
    std::string wholeLines;
    for (const flair::PatModule& module : whole)
        wholeLines += flair::FormatPatLine(module) + "\n";
    EXPECT_EQ(lines, wholeLines);
}

// A GNU symbol index must hold a name for each entry; names may be empty, and the last one
// must end in its NUL inside the index.
TEST(ArchiveTest, SymbolIndexNamesAreCountedUpToTheirEnd)
{
    struct Case {
        const char* what;
        std::string names;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"two names", std::string("ab\0cd\0", 6), true},
        {"two empty names", std::string("\0\0", 2), true},
        {"the last name without its NUL", std::string("ab\0cd", 5), false},
        {"one name for two entries", std::string("abcdef\0", 7), false},
    };
    const std::vector<uint8_t> plain = pcftest::BuildArchive({{"a.o", {1, 2, 3, 4}}});
    const std::string rest(plain.begin() + 8 + 60 + 4, plain.end());   // after magic and the empty index
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string index(12, '\0');
        index += c.names;
        if (index.size() % 2 != 0)
            index += '\n';   // the pad, outside the member's size
        const size_t indexSize = 12 + c.names.size();
        const uint32_t memberAt = static_cast<uint32_t>(8 + 60 + index.size());
        index[3] = 2;   // two entries, big-endian, both naming the member
        for (size_t entry = 0; entry < 2; ++entry) {
            for (size_t b = 0; b < 4; ++b)
                index[4 + 4 * entry + b] = static_cast<char>(memberAt >> (8 * (3 - b)));
        }
        char header[61];
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "/", "0", "0", "0", "644", indexSize);
        const std::string data = "!<arch>\n" + std::string(header, 60) + index + rest;

        std::vector<flair::ArchiveMember> members;
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(flair::ReadArchive(Bytes(data), data.size(), members, notes, error)) << error;
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, "a.o");
        if (c.complete) {
            EXPECT_TRUE(notes.empty()) << notes.front();
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find("symbol index has fewer names than entries"), std::string::npos) << notes[0];
        }
    }
}

}  // namespace

}  // namespace archive_test
