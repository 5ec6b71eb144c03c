// The pcf command line, run in-process on files in a scratch folder: output names, wildcards,
// exit status, and that a failed run leaves no output behind.
#include "pcftestsupport.h"

#include "pcfcommand.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own scratch folder and runs the pcf command in-process, keeping
// its standard output and error for the checks.
class PcfCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is named after the running test, so tests never share files; removing it
        // first clears whatever an earlier run left, so Files() lists only what this test wrote.
        folder_ = fs::path("pcf-command-tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }

    // generic_string uses forward slashes, so a path built here matches the one the command quotes
    // in its messages, as the prefixes checked in DamagedPartsAreNotedAndTheRestIsWritten need.
    std::string Path(const std::string& name) const { return (folder_ / name).generic_string(); }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::FILE* file = std::fopen(Path(name).c_str(), "wb");
        // A failed ASSERT here returns only from Write; the calling test goes on and fails later
        // when the file is missing.
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    std::string Read(const std::string& name) const
    {
        std::string data;
        // EXPECT rather than ASSERT so that a value can still be returned; on a failed read the
        // result is empty and the name is logged.
        EXPECT_TRUE(pcftest::ReadBytes(Path(name), data)) << name;
        return data;
    }

    int Run(const std::vector<std::string>& arguments)
    {
        // Both streams are cleared first, so each check on out_ or err_ sees only the text of this
        // run; the exit status is returned.
        out_.clear();
        err_.clear();
        return flair::RunPcf(arguments, out_, err_);
    }

    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        // Sorted so that comparisons do not depend on the order in which the directory is listed.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
    std::string out_, err_;
};

std::vector<uint8_t> ObjectNamed(const std::string& function)
{
    pcftest::TestObject object = pcftest::SampleObject();
    // Symbol 1 of the sample object is renamed, so each object written from this carries its own
    // module name.
    object.symbols[1].name = function;   // the public function
    return pcftest::BuildObject(object);
}

TEST_F(PcfCommandTest, DefaultOutputIsTheInputWithPatExtension)
{
    Write("sample.lib", pcftest::BuildArchive({{"a.obj", ObjectNamed("_alpha")}}));
    ASSERT_EQ(Run({Path("sample.lib")}), 0) << err_;
    std::string text = Read("sample.pat");
    // The output ends with the "---" end mark and a CRLF.
    EXPECT_EQ(text.substr(text.size() - 5), "---\r\n");
    EXPECT_NE(text.find(":0000 _alpha "), std::string::npos);
    // The one line on standard error names the machine read and the sigmake switch for it.
    EXPECT_EQ(err_, "pcf: machine read: i386 (COFF) (sigmake -p386)\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"sample.lib", "sample.pat"}));
}

TEST_F(PcfCommandTest, WildcardTakesMatchingFilesInNameOrder)
{
    // b.obj is written before a.obj, yet _alpha must come first: the matched files are taken in
    // name order, not in the order they were made.
    Write("b.obj", ObjectNamed("_bravo"));
    Write("a.obj", ObjectNamed("_alpha"));
    // c.txt holds a sound object, but its name does not match "*.obj", so only two modules are
    // read.
    Write("c.txt", ObjectNamed("_charlie"));
    ASSERT_EQ(Run({Path("*.obj"), Path("out.pat")}), 0) << err_;
    std::vector<flair::PatModule> modules;
    std::string error;
    ASSERT_TRUE(flair::ParsePatText(Read("out.pat"), "out.pat", modules, error)) << error;
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].names[0].name, "_alpha");
    EXPECT_EQ(modules[1].names[0].name, "_bravo");
    EXPECT_NE(out_.find("2 modules from 2 files"), std::string::npos) << out_;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;   // "@" stands for the scratch folder
    const char* message;                  // part of what goes to standard error
};

TEST_F(PcfCommandTest, FailuresExitWithOneAndWriteNothing)
{
    std::vector<uint8_t> damaged = ObjectNamed("_alpha");
    // The 16-bit field at offset 2 is the section count; 0x4000 is the 16384 that the expected
    // message quotes.
    pcftest::Put16(damaged, 2, 0x4000);   // far more section headers than bytes
    Write("damaged.obj", damaged);
    Write("good.obj", ObjectNamed("_alpha"));
    Write("old.pat", {'o', 'l', 'd'});
    Write("notes.txt", {'j', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 'w', 'o', 'r', 'd', 's', '\n'});

    const std::vector<FailureCase> cases = {
        {"damaged object", {"@/damaged.obj", "@/new.pat"}, "damaged.obj: byte offset 0x2: 16384 section headers"},
        {"damaged object does not replace an old output", {"@/damaged.obj", "@/old.pat"}, "damaged.obj: byte offset 0x2"},
        {"one damaged file among several", {"@/*.obj", "@/new.pat"}, "damaged.obj: byte offset 0x2"},
        {"missing input", {"@/missing.lib", "@/new.pat"}, "missing.lib: cannot open"},
        {"text file", {"@/notes.txt", "@/new.pat"}, "notes.txt: byte offset 0x0: "},
        {"no file matches", {"@/*.lib", "@/new.pat"}, "pcf: "},
        {"wildcard without output", {"@/*.obj"}, "name the output file when the input has wildcards"},
        {"no input", {}, "no input given"},
        {"too many arguments", {"@/good.obj", "@/a.pat", "@/b.pat"}, "too many arguments"},
        {"unknown switch", {"-q", "@/good.obj"}, "unknown switch -q"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        // Each argument is taken by value so that an "@/" prefix can be rewritten into a path
        // inside the scratch folder.
        for (std::string argument : c.arguments) {
            // rfind from position 0 matches only at the start, so this tests for the prefix.
            if (argument.rfind("@/", 0) == 0)
                argument = Path(argument.substr(2));
            arguments.push_back(argument);
        }
        EXPECT_EQ(Run(arguments), 1);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        // After every case the folder holds exactly the four inputs: no new.pat, a.pat or b.pat
        // appears, and old.pat keeps its "old" content, so a failed run writes nothing and
        // replaces nothing.
        EXPECT_EQ(Files(), (std::vector<std::string>{"damaged.obj", "good.obj", "notes.txt", "old.pat"}));
        EXPECT_EQ(Read("old.pat"), "old");
    }
}

TEST_F(PcfCommandTest, LibraryWithoutCodeGivesOnlyTheEndMark)
{
    // Data only, as in DirectX GUID libraries: the kit writes a file of just "---".
    pcftest::TestObject object;
    pcftest::TestSection data;
    data.name = ".rdata";
    data.characteristics = 0x40300040;
    data.bytes.assign(16, 0x11);
    object.sections.push_back(data);
    object.symbols.push_back({"_IID_ISomethingRatherLong", 0, 1, 2, 0});
    Write("guids.lib", pcftest::BuildArchive({{"guids.obj", pcftest::BuildObject(object)}}));
    ASSERT_EQ(Run({Path("guids.lib")}), 0) << err_;
    // A library without code still gives exit 0 and an output file that holds only the end mark.
    EXPECT_EQ(Read("guids.pat"), "---\r\n");
    EXPECT_EQ(err_, "pcf: machine read: i386 (COFF) (sigmake -p386)\n");
}

TEST_F(PcfCommandTest, DamagedPartsAreNotedAndTheRestIsWritten)
{
    // One member with a relocation past the end of its code section, one member that is not an
    // object at all, one sound member: exit 0, a note per damaged part, the sound module written.
    pcftest::TestObject broken = pcftest::SampleObject();
    // A 4-byte patch at 0x26 ends at 0x2A, past the 40-byte (0x28) section, as the expected
    // message says.
    broken.sections[0].relocations[0].offset = 0x26;
    // Text followed by zeros, so the archive member cannot be read as an object.
    std::vector<uint8_t> junk = {'j', 'u', 'n', 'k', ' ', 't', 'e', 'x', 't', ' ', 'h', 'e', 'r', 'e', '.', '\n',
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Write("mixed.lib", pcftest::BuildArchive({{"broken.obj", pcftest::BuildObject(broken)}, {"junk.obj", junk},
                                              {"sound.obj", ObjectNamed("_sound")}}));
    ASSERT_EQ(Run({Path("mixed.lib")}), 0) << err_;
    std::vector<flair::PatModule> modules;
    std::string error;
    ASSERT_TRUE(flair::ParsePatText(Read("mixed.pat"), "mixed.pat", modules, error)) << error;
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].names[0].name, "_sound");
    // One line per damaged part, each naming file, member, offset and what; then the machine.
    std::vector<std::string> lines;
    // Splits err_ at each newline; because every line written there ends in '\n', start moves past
    // the last one and the loop stops.
    for (size_t start = 0, end; start < err_.size(); start = end + 1) {
        end = err_.find('\n', start);
        lines.push_back(err_.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << err_;
    EXPECT_EQ(lines[2], "pcf: machine read: i386 (COFF) (sigmake -p386)");
    // A prefix check: the note names the file, then the member, then a byte offset whose value is
    // not pinned.
    EXPECT_EQ(lines[0].rfind("pcf: " + Path("mixed.lib") + ": member \"broken.obj\": byte offset 0x", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": section 1 (.text$mn): relocation 0 patches 4 bytes at 0x26, past the end of its section (40 bytes) (section skipped)"),
              std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("pcf: " + Path("mixed.lib") + ": member \"junk.obj\": byte offset 0x", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("(member skipped)"), std::string::npos) << lines[1];
}

TEST_F(PcfCommandTest, HelpPrintsUsage)
{
    EXPECT_EQ(Run({"-h"}), 0);
    EXPECT_EQ(out_.rfind("usage: pcf", 0), 0u) << out_;
    // Help writes nothing into the folder.
    EXPECT_EQ(Files(), std::vector<std::string>{});
}

}  // namespace
