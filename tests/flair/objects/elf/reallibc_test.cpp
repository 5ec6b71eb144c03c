// The real C libraries of seven machines (Debian's, installed by scripts/setup.sh):
// - pcf reads each libc.a with no note and writes modules;
// - end to end: a small program linked statically against that libc.a, and stripped. Every
//   module whose names the program's symbol table places somewhere must agree there, fixed byte
//   for fixed byte (pattern, CRC block by its CRC, tail), with the stripped program's code: a
//   fixed byte that the link changed would make IDA miss the function. And the modules must
//   name most of the program's library functions this way: the figure per machine is printed;
// - the signature that pcf and sigmake (through the collision cycle) make of libc.a, applied to
//   the stripped program as IDA applies it, names most of its library functions and hardly any
//   wrongly.
#include "elftestsupport.h"
#include "sigscanscore.h"

#include "commands/pcfcommand.h"
#include "commands/sigmake.h"
#include "commands/sigscan.h"
#include "flirt/sig.h"
#include "objects/archive.h"
#include "objects/elf/elf.h"
#include "patterns/inputfile.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

namespace elf_reallibc_test {

namespace {

using elftest::Machine;

// The share of the program's library functions that the modules must name, per machine.
const double kMinimumShare = 90.0;
// The share of them that may get a wrong name (a name where another function's symbol stands).
const double kMaximumWrongShare = 1.0;

class RealLibcTest : public ::testing::TestWithParam<Machine> {};

// Every function symbol an archive defines, by name.
std::set<std::string> LibraryFunctions(const std::string& data)
{
    std::set<std::string> names;
    std::vector<flair::ArchiveMember> members;
    std::vector<std::string> notes;
    std::string error;
    if (!flair::ReadArchive(elftest::Bytes(data), data.size(), members, notes, error)) {
        ADD_FAILURE() << error;
        return names;
    }
    flair::ElfObject object;
    for (const flair::ArchiveMember& member : members) {
        flair::ElfKind kind;
        if (!flair::ParseElf(elftest::Bytes(data) + member.dataOffset, member.size, member.dataOffset, object, kind, error) ||
            kind != flair::ElfKind::Object)
            continue;
        for (const flair::ElfSymbol& symbol : object.symbols) {
            if (symbol.section != 0 && (symbol.type == flair::kElfSymbolFunction || symbol.type == flair::kElfSymbolIndirectFunction))
                names.insert(std::string(symbol.name));
        }
    }
    return names;
}

// The function symbols that the start-up objects beside libc.a (crt1.o, crti.o, crtn.o) define:
// the program's copies of these names come from there, not from the library.
std::set<std::string> StartupFunctions(const std::string& libc)
{
    std::set<std::string> names;
    const std::string folder = libc.substr(0, libc.rfind('/') + 1);
    for (const char* object : {"crt1.o", "crti.o", "crtn.o"}) {
        std::string data, error;
        if (!elftest::ReadBytes(folder + object, data))
            continue;
        flair::ElfObject parsed;
        flair::ElfKind kind;
        if (!flair::ParseElf(elftest::Bytes(data), data.size(), 0, parsed, kind, error) || kind != flair::ElfKind::Object)
            continue;
        for (const flair::ElfSymbol& symbol : parsed.symbols) {
            if (symbol.section != 0 && (symbol.type == flair::kElfSymbolFunction || symbol.type == flair::kElfSymbolIndirectFunction))
                names.insert(std::string(symbol.name));
        }
    }
    return names;
}

TEST_P(RealLibcTest, IsReadWithoutANote)
{
    const Machine& machine = GetParam();
    std::string data;
    if (!elftest::ReadBytes(machine.libc, data)) {
        ELF_FIXTURE_MISSING(machine, machine.libc);
    }
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::vector<std::string> machines;
    std::string error;
    size_t count = 0;
    auto take = [&](std::vector<flair::PatModule>& built) { count += built.size(); };
    ASSERT_TRUE(flair::ModulesFromFile(elftest::Bytes(data), data.size(), machine.libc, take, notes, error, &machines)) << error;
    EXPECT_TRUE(notes.empty()) << notes.size() << " notes, the first: " << notes.front();
    EXPECT_GT(count, 1000u);
    EXPECT_EQ(machines.size(), 1u);
}

TEST_P(RealLibcTest, ModulesAgreeWithAStaticProgram)
{
    const Machine& machine = GetParam();
    std::string data;
    if (!elftest::ReadBytes(machine.libc, data)) {
        ELF_FIXTURE_MISSING(machine, machine.libc);
    }
    const std::string programPath = elftest::FixturePath(std::string("program-") + machine.tag);
    elftest::Program program, stripped;
    std::string error;
    if (!elftest::ReadProgram(programPath, program, error)) {
        ELF_FIXTURE_MISSING(machine, programPath);
    }
    ASSERT_TRUE(elftest::ReadProgram(programPath + "-stripped", stripped, error)) << error;
    ASSERT_TRUE(stripped.functions.empty()) << "the stripped program still has symbols";
    ASSERT_EQ(stripped.sections.size(), program.sections.size());

    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    ASSERT_TRUE(flair::ModulesFromFile(elftest::Bytes(data), data.size(), machine.libc, modules, notes, error)) << error;
    std::set<std::string> libraryFunctions = LibraryFunctions(data);
    const std::set<std::string> startup = StartupFunctions(machine.libc);
    for (const std::string& name : startup)
        libraryFunctions.erase(name);

    // Where the program's symbols put each module: at a name that occurs once in the program and
    // in one module only (static functions such as "read_int" live in several members, and some
    // global names too, of which the link took one).
    std::map<std::string, size_t> moduleNames;
    for (const flair::PatModule& module : modules) {
        for (const flair::PatName& name : module.names)
            ++moduleNames[name.name];
    }
    size_t placed = 0;
    std::vector<std::string> disagreements;
    std::set<std::pair<std::string, uint64_t>> named;   // (name, address) the modules name rightly
    for (const flair::PatModule& module : modules) {
        uint64_t start = 0;
        bool found = false;
        for (int pass = 0; pass < 2 && !found; ++pass) {
            for (const flair::PatName& name : module.names) {
                if ((pass == 0) == name.local || program.byName.count(name.name) != 1 || moduleNames[name.name] != 1 ||
                    startup.count(name.name) != 0)
                    continue;
                const elftest::ProgramFunction& function = program.functions[program.byName.find(name.name)->second];
                if (function.address < name.offset)
                    continue;
                start = function.address - name.offset;
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        ++placed;
        const uint8_t* code = elftest::ProgramBytes(stripped, start, module.length);
        if (code == nullptr || !elftest::FixedBytesAgree(module, code)) {
            std::ostringstream text;
            text << module.names.front().name << " at 0x" << std::hex << start << ": "
                 << (code == nullptr ? std::string("not inside the program's code")
                                     : "differs at module offset " + flair::Hex(elftest::FirstDifference(module, code)));
            disagreements.push_back(text.str());
            continue;
        }
        for (const flair::PatName& name : module.names) {
            auto range = program.byName.equal_range(name.name);
            for (auto it = range.first; it != range.second; ++it) {
                if (program.functions[it->second].address == start + name.offset)
                    named.insert({name.name, start + name.offset});
            }
        }
    }

    // The program's library functions: its function symbols that the library defines.
    std::set<std::pair<std::string, uint64_t>> libraryInProgram;
    for (const elftest::ProgramFunction& function : program.functions) {
        if (libraryFunctions.count(function.name) != 0)
            libraryInProgram.insert({function.name, function.address});
    }
    size_t namedLibrary = 0;
    for (const auto& entry : named)
        namedLibrary += libraryInProgram.count(entry);
    const double share = libraryInProgram.empty() ? 0.0 : 100.0 * namedLibrary / libraryInProgram.size();
    std::printf("[ figures  ] %-8s %zu modules, %zu placed by the program's symbols, %zu disagree; "
                "%zu of %zu library functions in the program named (%.1f%%)\n",
                machine.tag, modules.size(), placed, disagreements.size(), namedLibrary, libraryInProgram.size(), share);
    for (size_t i = 0; i < disagreements.size() && i < 20; ++i)
        ADD_FAILURE() << machine.tag << ": " << disagreements[i];
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " modules disagree with the linked program";
    EXPECT_GT(placed, 100u);
    EXPECT_GE(share, kMinimumShare) << "too few of the program's library functions are named";
}

TEST_P(RealLibcTest, SignatureThroughTheCollisionCycle)
{
    // pcf names the machine and the sigmake switch for it; sigmake with that switch, run as
    // Brantle runs it (collisions, the exclusions file's header cut, run again), writes a
    // signature for that processor.
    const Machine& machine = GetParam();
    std::string data;
    if (!elftest::ReadBytes(machine.libc, data)) {
        ELF_FIXTURE_MISSING(machine, machine.libc);
    }
    const std::string folder = std::string("elf-cycle-") + machine.tag;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string pat = folder + "/libc.pat", sig = folder + "/libc.sig", exc = folder + "/libc.exc";
    std::remove(exc.c_str());
    std::remove(sig.c_str());
    std::string out, err;
    ASSERT_EQ(flair::RunPcf({machine.libc, pat}, out, err), 0) << err;
    const size_t switchAt = err.find("(sigmake -p");
    ASSERT_NE(switchAt, std::string::npos) << err;
    const std::string processorSwitch = err.substr(switchAt + 9, err.find(')', switchAt) - switchAt - 9);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line on standard error: " << err;

    const std::vector<std::string> arguments = {processorSwitch, "-nGNU C library", pat, sig};
    out.clear();
    err.clear();
    int status = flair::RunSigmake(arguments, out, err);
    if (status == flair::kSigmakeCollisions) {
        std::string text;
        ASSERT_TRUE(elftest::ReadBytes(exc, text));
        const std::string marker = "do nothing if you want to exclude all modules";
        const size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos);
        std::FILE* file = std::fopen(exc.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string rest = text.substr(at + marker.size());
        std::fwrite(rest.data(), 1, rest.size(), file);
        std::fclose(file);
        out.clear();
        err.clear();
        status = flair::RunSigmake(arguments, out, err);
    }
    ASSERT_EQ(status, flair::kSigmakeOk) << err;
    std::string bytes;
    ASSERT_TRUE(elftest::ReadBytes(sig, bytes));
    flair::SigFile parsed;
    std::string error;
    ASSERT_TRUE(flair::ParseSig(bytes, sig, parsed, error)) << error;
    const std::string tag = machine.tag;
    const int expected = tag == "x86_64" || tag == "i386" ? 0 : tag == "aarch64" || tag == "armhf" ? 13
                         : tag == "powerpc" ? 15 : 12;
    EXPECT_EQ(parsed.processor, expected);
    EXPECT_GT(parsed.leaves.size(), 500u);

    // The signature applied to the stripped program by IDA's rules (sigscan), scored against the
    // program's own symbols: its library functions are the function symbols that libc.a defines
    // (not the start-up objects'). Most must get their name, and hardly any a wrong one: FLIRT
    // cannot tell apart functions that agree on pattern, CRC block and tail bytes.
    const std::string programPath = elftest::FixturePath(std::string("program-") + machine.tag);
    elftest::Program program;
    if (!elftest::ReadProgram(programPath, program, error)) {
        ELF_FIXTURE_MISSING(machine, programPath);
    }
    std::set<std::string> libraryFunctions = LibraryFunctions(data);
    for (const std::string& name : StartupFunctions(machine.libc))
        libraryFunctions.erase(name);
    std::ostringstream truth;
    for (const elftest::ProgramFunction& function : program.functions) {
        if (libraryFunctions.count(function.name) != 0)
            truth << std::hex << function.address << ' ' << function.name << '\n';
    }
    const std::string truthPath = folder + "/truth.txt";
    std::FILE* file = std::fopen(truthPath.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(truth.str().c_str(), file);
    std::fclose(file);
    out.clear();
    err.clear();
    ASSERT_EQ(flair::RunSigscan({"--truth-file", truthPath, "--truth-match", ".*", sig, programPath + "-stripped"}, out, err),
              flair::kSigscanOk)
        << err;
    sigscanscore::Score score;
    ASSERT_TRUE(sigscanscore::ReadScore(err, score)) << err;
    const size_t right = score.right, wrong = score.wrong, missed = score.missed;
    const size_t functions = right + wrong + missed;
    ASSERT_GT(functions, 500u);
    std::printf("[ figures  ] %-8s sigscan on the stripped program: %zu library functions, %zu named right (%.1f%%), "
                "%zu wrong (%.2f%%), %zu missed\n",
                machine.tag, functions, right, 100.0 * right / functions, wrong, 100.0 * wrong / functions, missed);
    EXPECT_GE(100.0 * right / functions, kMinimumShare) << err;
    EXPECT_LE(100.0 * wrong / functions, kMaximumWrongShare) << err;
}

INSTANTIATE_TEST_SUITE_P(Machines, RealLibcTest, ::testing::ValuesIn(elftest::Machines()),
                         [](const ::testing::TestParamInfo<Machine>& info) { return std::string(info.param.tag); });

}  // namespace

}  // namespace elf_reallibc_test
