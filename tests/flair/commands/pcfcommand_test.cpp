// The pcf command line, run in-process on files in a scratch folder: output names, wildcards,
// exit status, and that a failed run leaves no output behind.
#include "pcftestsupport.h"

#include "commands/pcfcommand.h"

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pcfcommand_test {

namespace {

namespace fs = std::filesystem;

class PcfCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path("pcf-command-tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }

    std::string Path(const std::string& name) const { return (folder_ / name).generic_string(); }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::FILE* file = std::fopen(Path(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    std::string Read(const std::string& name) const
    {
        std::string data;
        EXPECT_TRUE(pcftest::ReadBytes(Path(name), data)) << name;
        return data;
    }

    int Run(const std::vector<std::string>& arguments)
    {
        out_.clear();
        err_.clear();
        return flair::RunPcf(arguments, out_, err_);
    }

    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
    std::string out_, err_;
};

std::vector<uint8_t> ObjectNamed(const std::string& function)
{
    pcftest::TestObject object = pcftest::SampleObject();
    object.symbols[1].name = function;   // the public function
    return pcftest::BuildObject(object);
}

TEST_F(PcfCommandTest, DefaultOutputIsTheInputWithPatExtension)
{
    Write("sample.lib", pcftest::BuildArchive({{"a.obj", ObjectNamed("_alpha")}}));
    ASSERT_EQ(Run({Path("sample.lib")}), 0) << err_;
    std::string text = Read("sample.pat");
    EXPECT_EQ(text.substr(text.size() - 5), "---\r\n");
    EXPECT_NE(text.find(":0000 _alpha "), std::string::npos);
    // The one line on standard error names the machine read and the sigmake switch for it.
    EXPECT_EQ(err_, "pcf: machine read: i386 (COFF) (sigmake -p386)\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"sample.lib", "sample.pat"}));
}

TEST_F(PcfCommandTest, WildcardTakesMatchingFilesInNameOrder)
{
    Write("b.obj", ObjectNamed("_bravo"));
    Write("a.obj", ObjectNamed("_alpha"));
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
    pcftest::Put16(damaged, 2, 0x4000);   // far more section headers than bytes
    Write("damaged.obj", damaged);
    Write("good.obj", ObjectNamed("_alpha"));
    Write("old.pat", {'o', 'l', 'd'});
    Write("notes.txt", {'j', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 'w', 'o', 'r', 'd', 's', '\n'});
    fs::create_directory(folder_ / "folder.lib");
    std::vector<std::string> expectedFiles = {"damaged.obj", "folder.lib", "good.obj", "notes.txt", "old.pat"};

    std::vector<FailureCase> cases = {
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
        {"output folder missing", {"@/good.obj", "@/gone/new.pat"}, "gone/new.pat: cannot create ("},
        {"a file where the output's folder should be", {"@/good.obj", "@/good.obj/new.pat"}, "good.obj/new.pat: cannot create ("},
        {"a file where the input's folder should be", {"@/good.obj/a.lib", "@/new.pat"}, "good.obj/a.lib: cannot open ("},
        {"a folder as input", {"@/folder.lib", "@/new.pat"}, "folder.lib: not an ordinary file (a folder)"},
        {"a folder as output", {"@/good.obj", "@/folder.lib"}, "folder.lib: not an ordinary file (a folder)"},
    };
#ifndef _WIN32
    // Read, a device never ends; replaced, a pipe would become a file.
    ASSERT_EQ(mkfifo(Path("fifo.pat").c_str(), 0600), 0);
    expectedFiles.insert(expectedFiles.begin() + 1, "fifo.pat");
    cases.push_back({"a device as input", {"/dev/zero", "@/new.pat"}, "/dev/zero: not an ordinary file (a device)"});
    cases.push_back({"a pipe as output", {"@/good.obj", "@/fifo.pat"}, "fifo.pat: not an ordinary file (a pipe)"});
#endif
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        for (std::string argument : c.arguments) {
            if (argument.rfind("@/", 0) == 0)
                argument = Path(argument.substr(2));
            arguments.push_back(argument);
        }
        EXPECT_EQ(Run(arguments), 1);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_EQ(Files(), expectedFiles);
        EXPECT_EQ(Read("old.pat"), "old");
    }
}

#ifndef _WIN32
// A shell's "<(...)": no size to read first, no file to map; the stream is read to its end.
TEST_F(PcfCommandTest, PipeIsReadAsAStream)
{
    std::vector<uint8_t> library = pcftest::BuildArchive({{"a.obj", ObjectNamed("_alpha")}, {"b.obj", ObjectNamed("_bravo")}});
    testfiles::PipeInput pipe(std::string(library.begin(), library.end()));
    ASSERT_TRUE(pipe.Valid());
    ASSERT_EQ(Run({pipe.Path(), Path("out.pat")}), 0) << err_;
    std::vector<flair::PatModule> modules;
    std::string error;
    ASSERT_TRUE(flair::ParsePatText(Read("out.pat"), "out.pat", modules, error)) << error;
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].names[0].name, "_alpha");
    EXPECT_EQ(modules[1].names[0].name, "_bravo");
}
#endif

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
    EXPECT_EQ(Read("guids.pat"), "---\r\n");
    EXPECT_EQ(err_, "pcf: machine read: i386 (COFF) (sigmake -p386)\n");
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// What cl /GL leaves in an object: the anonymous object header with the link-time code
// generation class id, then intermediate code that no reader but the compiler's knows.
std::vector<uint8_t> GlObject()
{
    std::vector<uint8_t> bytes = {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x4C, 0x01, 0x5E, 0x3A, 0x21, 0x66,
                                  0x38, 0xFE, 0xB3, 0x0C, 0xA5, 0xD9, 0xAB, 0x4D, 0xAC, 0x9B, 0xD6, 0xB6, 0x22, 0x26, 0x53, 0xC2};
    for (int i = 0; i < 100; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 37 + 11));
    return bytes;
}

// Code compiled for link-time code generation (clang -flto: LLVM bitcode; cl /GL: its own
// intermediate code) holds no machine code. A library that gives nothing for that reason is an
// error: nothing written, one line, exit 1. One with no code for an ordinary reason (imports,
// data) gives "---" and exit 0; in a library that has code, such a member gets one note.
TEST_F(PcfCommandTest, LinkTimeCodeGenerationIsAFailureNotAnEmptyFile)
{
    const char* fixtures[] = {"lto-x86.lib", "lto-mixed-x86.lib", "functions_lto.obj", "guids-x86.lib", "imports_msvc-x86.lib"};
    for (const char* name : fixtures) {
        std::string data;
        if (!pcftest::ReadBytes(pcftest::FixturePath(name), data))
            GTEST_SKIP() << pcftest::FixturePath(name) << " was not built (clang or llvm-lib missing)";
        Write(name, std::vector<uint8_t>(data.begin(), data.end()));
    }
    Write("gl.lib", pcftest::BuildArchive({{"first.obj", GlObject()}, {"second.obj", GlObject()}}));
    Write("gl.obj", GlObject());
    Write("gl-mixed.lib", pcftest::BuildArchive({{"gl.obj", GlObject()}, {"sound.obj", ObjectNamed("_sound")}}));
    pcftest::TestObject data;
    data.sections.push_back({".rdata", 0x40300040, std::vector<uint8_t>(16, 0x11), {}});
    data.symbols.push_back({"_IID_ISomethingRatherLong", 0, 1, 2, 0});
    Write("gl-data.lib", pcftest::BuildArchive({{"gl.obj", GlObject()}, {"guids.obj", pcftest::BuildObject(data)}}));

    const std::string advice = "compiled for link-time code generation: no machine code; rebuild without /GL or -flto";
    struct Case {
        const char* name;
        const char* input;
        int status;
        size_t modules;          // when written
        std::string errLine;     // the one line on standard error, up to ": byte offset" where it has one; empty: none
        std::string errReason;   // what must follow in it
    };
    const std::vector<Case> cases = {
        {"bitcode members only", "lto-x86.lib", 1, 0, "pcf: @/lto-x86.lib: no machine code: 2 members were compiled",
         "rebuild without /GL or -flto"},
        {"cl /GL members only", "gl.lib", 1, 0, "pcf: @/gl.lib: no machine code: 2 members were compiled", "(cl /GL or LLVM bitcode)"},
        {"cl /GL beside data: still no code", "gl-data.lib", 1, 0, "pcf: @/gl-data.lib: no machine code: 1 member was compiled",
         "no other member holds code"},
        {"a lone bitcode object", "functions_lto.obj", 1, 0, "pcf: @/functions_lto.obj: byte offset 0x0: LLVM bitcode, ", advice},
        {"a lone cl /GL object", "gl.obj", 1, 0, "pcf: @/gl.obj: byte offset 0x0: cl /GL object, ", advice},
        {"bitcode beside machine code", "lto-mixed-x86.lib", 0, 6, "pcf: @/lto-mixed-x86.lib: member \"functions_lto.obj\": ",
         "LLVM bitcode, " + advice},
        {"cl /GL beside machine code", "gl-mixed.lib", 0, 1, "pcf: @/gl-mixed.lib: member \"gl.obj\": byte offset 0x", advice},
        {"one such library among several fails the run", "lto*.lib", 1, 0, "pcf: @/lto-x86.lib: no machine code: ",
         "rebuild without /GL or -flto"},
        {"an import library", "imports_msvc-x86.lib", 0, 0, "", ""},
        {"a data-only library", "guids-x86.lib", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = Path("out.pat");
        std::remove(output.c_str());
        EXPECT_EQ(Run({Path(c.input), output}), c.status) << err_;
        // The machine line of a run that read code is another matter (tested above).
        std::vector<std::string> lines = Lines(err_);
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("pcf: machine read: ", 0) == 0; }),
                    lines.end());
        if (c.errLine.empty()) {
            EXPECT_TRUE(lines.empty()) << err_;
        } else {
            ASSERT_EQ(lines.size(), 1u) << err_;
            std::string start = c.errLine;
            start.replace(start.find("@/"), 2, Path(""));
            EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(c.errReason, start.size()), std::string::npos) << lines[0];
        }
        std::string text;
        const bool written = pcftest::ReadBytes(output, text);
        EXPECT_EQ(written, c.status == 0);
        if (written) {
            std::vector<flair::PatModule> modules;
            std::string error;
            ASSERT_TRUE(flair::ParsePatText(text, "out.pat", modules, error)) << error;
            EXPECT_EQ(modules.size(), c.modules);
        }
    }
}

TEST_F(PcfCommandTest, DamagedPartsAreNotedAndTheRestIsWritten)
{
    // One member with a relocation past the end of its code section, one member that is not an
    // object at all, one sound member: exit 0, a note per damaged part, the sound module written.
    pcftest::TestObject broken = pcftest::SampleObject();
    broken.sections[0].relocations[0].offset = 0x26;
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
    for (size_t start = 0, end; start < err_.size(); start = end + 1) {
        end = err_.find('\n', start);
        lines.push_back(err_.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << err_;
    EXPECT_EQ(lines[2], "pcf: machine read: i386 (COFF) (sigmake -p386)");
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
    EXPECT_EQ(Files(), std::vector<std::string>{});
}

}  // namespace

}  // namespace pcfcommand_test
