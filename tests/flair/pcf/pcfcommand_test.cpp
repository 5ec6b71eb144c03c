// The pcf command line, run in-process on files in a scratch folder: output names, wildcards,
// exit status, and that a failed run leaves no output behind.
#include "pcftestsupport.h"

#include "pcfcommand.h"

#include <filesystem>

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
    EXPECT_EQ(err_, "");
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

    const std::vector<FailureCase> cases = {
        {"damaged object", {"@/damaged.obj", "@/new.pat"}, "damaged.obj: byte offset 0x2: 16384 section headers"},
        {"damaged object does not replace an old output", {"@/damaged.obj", "@/old.pat"}, "damaged.obj: byte offset 0x2"},
        {"one damaged file among several", {"@/*.obj", "@/new.pat"}, "damaged.obj: byte offset 0x2"},
        {"missing input", {"@/missing.lib", "@/new.pat"}, "missing.lib: cannot open"},
        {"no file matches", {"@/*.lib", "@/new.pat"}, "pcf: "},
        {"wildcard without output", {"@/*.obj"}, "name the output file when the input has wildcards"},
        {"no input", {}, "no input given"},
        {"too many arguments", {"@/good.obj", "@/a.pat", "@/b.pat"}, "too many arguments"},
        {"unknown switch", {"-q", "@/good.obj"}, "unknown switch -q"},
    };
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
        EXPECT_EQ(Files(), (std::vector<std::string>{"damaged.obj", "good.obj", "old.pat"}));
        EXPECT_EQ(Read("old.pat"), "old");
    }
}

TEST_F(PcfCommandTest, HelpPrintsUsage)
{
    EXPECT_EQ(Run({"-h"}), 0);
    EXPECT_EQ(out_.rfind("usage: pcf", 0), 0u) << out_;
    EXPECT_EQ(Files(), std::vector<std::string>{});
}

}  // namespace
