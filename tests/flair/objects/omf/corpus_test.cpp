// The real OMF libraries and programs of ../shared/fixtures/omf-corpus:
// - every library is read with no note (an import-only one gives no module);
// - every module that the program's name list places agrees, fixed byte for fixed byte (pattern,
//   CRC block by its CRC, tail), with the program as loaded (MZ relocations, LE fixups applied);
// - end to end: pcf on the libraries a program was linked from, sigmake through the collision
//   cycle as Brantle runs it, sigscan on the program with its name list as truth: most library
//   functions named right, hardly any wrongly. The figures are printed.
#include "omftestsupport.h"
#include "sigscanscore.h"

#include "commands/pcfcommand.h"
#include "commands/sigmake.h"
#include "commands/sigscan.h"
#include "flirt/crc16.h"
#include "io/readbytes.h"
#include "programs/program.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

namespace omf_corpus_test {

namespace {

// Each share is a percentage of the library functions sigscan scores (right + wrong + missed).
// Each program must reach kMinimumShareEach, all programs together kMinimumShareTogether, and the
// wrong share may not pass kMaximumWrongShare for one program or for all together.
const double kMinimumShareEach = 80.0;
const double kMinimumShareTogether = 85.0;
const double kMaximumWrongShare = 1.0;

struct CorpusLibrary {
    const char* path;      // in the corpus folder
    const char* machine;   // as pcf names it; "" for a library without code
    // A lower bound on the modules the reader hands over. A library with an empty machine must
    // give exactly zero modules, so its bound is 0.
    size_t minimumModules;
};

const CorpusLibrary kLibraries[] = {
    {"AlexN-114__travis-ci-ow-builds/lib286/dos/clibs.lib", "x86 16-bit (OMF)", 800},
    {"AlexN-114__travis-ci-ow-builds/lib386/dos/clib3r.lib", "i386 (OMF)", 800},
    {"AlexN-114__travis-ci-ow-builds/lib386/nt/kernel32.lib", "", 0},
    {"Mario9501__msc50/LIB/SLIBCE.LIB", "x86 16-bit (OMF)", 250},
    {"Kola-Dez__TASM-Projects/proglab/asm/BC/LIB/CS.LIB", "x86 16-bit (OMF)", 500},
    {"earthsiege2__borland-cpp-ide/LIB/CW32.LIB", "i386 (OMF)", 2500},
    {"videogamepreservation__dukenukem3d/audiolib/LIB/PAWE32.LIB", "i386 (OMF)", 3},
};

struct CorpusProgram {
    const char* name;                        // programs/<name>.exe, .names
    std::vector<const char*> libraries;      // what it was linked from
};

const CorpusProgram kPrograms[] = {
    {"msc-small", {"Mario9501__msc50/LIB/SLIBCE.LIB"}},
    {"ow-clibs", {"AlexN-114__travis-ci-ow-builds/lib286/dos/clibs.lib"}},
    {"ow-awe32", {"videogamepreservation__dukenukem3d/audiolib/LIB/PAWE32.LIB",
                  "AlexN-114__travis-ci-ow-builds/lib386/dos/clib3r.lib"}},
};

// Paths in the tables are relative to the corpus folder; this prefixes that folder.
bool ReadCorpusFile(const std::string& path, std::string& data)
{
    return omftest::ReadBytes(omftest::CorpusDir() + "/" + path, data);
}

TEST(OmfCorpus, EveryLibraryIsReadWithoutANote)
{
    for (const CorpusLibrary& library : kLibraries) {
        SCOPED_TRACE(library.path);
        std::string data;
        if (!ReadCorpusFile(library.path, data)) {
            SHARED_FILES_MISSING(omftest::CorpusDir() + "/" + library.path);
        }
        std::vector<std::string> notes, machines;
        std::string error;
        size_t count = 0;
        // The reader may call this once per batch of built modules; only their number is kept, the
        // modules themselves are dropped.
        auto take = [&](std::vector<flair::PatModule>& built) { count += built.size(); };
        ASSERT_TRUE(flair::ModulesFromFile(reinterpret_cast<const uint8_t*>(data.data()), data.size(), library.path, take,
                                           notes, error, &machines))
            << error;
        // The streamed message is evaluated only when the expectation fails, so front() is never
        // reached on an empty list.
        EXPECT_TRUE(notes.empty()) << notes.size() << " notes, the first: " << notes.front();
        EXPECT_GE(count, library.minimumModules);
        // An empty machine means no modules and no machine reported; otherwise exactly one
        // machine, equal to the table's.
        if (*library.machine == '\0') {
            EXPECT_EQ(count, 0u);
            EXPECT_TRUE(machines.empty());
        } else {
            EXPECT_EQ(machines, std::vector<std::string>{library.machine});
        }
    }
}

// "ADDRESS NAME" lines.
std::map<std::string, uint64_t> ReadNames(const std::string& text)
{
    std::map<std::string, uint64_t> names;
    std::istringstream in(text);
    std::string address, name;
    // Reads whitespace-separated pairs until an extraction fails. The address is hex, so "1A2F
    // _printf" gives names["_printf"] = 0x1A2F. A repeated name keeps its last address, and an
    // address that is not hex makes stoull throw.
    while (in >> address >> name)
        names[name] = std::stoull(address, nullptr, 16);
    return names;
}

// The loaded program's bytes at [address, address + length), or null.
const uint8_t* ProgramBytesAt(const flair::Program& program, const uint8_t* data, uint64_t address, uint64_t length)
{
    for (const flair::ProgramSection& s : program.sections) {
        // The first section holding the whole range wins. Each test subtracts only after the one
        // before guarantees no wrap. Example: a section at 0x1000 of size 0x100, with address
        // 0x10F0 and length 0x20, gives offset 0xF0 <= 0x100, but only 0x10 bytes remain, so that
        // section is rejected.
        if (address >= s.address && address - s.address <= s.size && length <= s.size - (address - s.address))
            return flair::ProgramData(program, data) + s.offset + (address - s.address);
    }
    return nullptr;
}

// The first module offset at which a fixed byte differs from code, or -1.
long FirstDifference(const flair::PatModule& module, const uint8_t* code)
{
    // The first part stops at 32 bytes or at the module's length, whichever comes first. Variable
    // bytes are skipped.
    for (size_t i = 0; i < 32 && i < module.length; ++i)
        if (!module.variable[i] && module.pattern[i] != code[i])
            return static_cast<long>(i);
    // The CRC covers the block as a whole, so a mismatch anywhere in it is reported at offset 32.
    if (module.crcLength > 0 && flair::Crc16(code + 32, module.crcLength) != module.crc)
        return 32;
    // Tail offsets continue after the CRC block. With crcLength 0x40, tail byte 3 is module offset
    // 0x63.
    const size_t tailStart = 32 + module.crcLength;
    for (size_t i = 0; i < module.tail.size(); ++i)
        if (!module.tailVariable[i] && module.tail[i] != code[tailStart + i])
            return static_cast<long>(tailStart + i);
    return -1;
}

TEST(OmfCorpus, ModulesAgreeWithTheLoadedPrograms)
{
    for (const CorpusProgram& corpus : kPrograms) {
        SCOPED_TRACE(corpus.name);
        const std::string base = std::string("programs/") + corpus.name;
        std::string exe, namesText;
        if (!ReadCorpusFile(base + ".exe", exe) || !ReadCorpusFile(base + ".names", namesText)) {
            SHARED_FILES_MISSING(omftest::CorpusDir() + "/" + base + ".exe");
        }
        flair::Program program;
        std::string error;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(exe.data());
        ASSERT_TRUE(flair::ReadProgram(data, exe.size(), corpus.name, program, error)) << error;
        EXPECT_TRUE(program.notes.empty()) << program.notes.front();
        const std::map<std::string, uint64_t> names = ReadNames(namesText);

        std::vector<flair::PatModule> modules;
        for (const char* library : corpus.libraries) {
            std::string bytes;
            ASSERT_TRUE(ReadCorpusFile(library, bytes));
            std::vector<std::string> notes;
            ASSERT_TRUE(flair::ModulesFromFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), library, modules,
                                               notes, error))
                << error;
        }
        // A name held by two or more modules cannot place either of them.
        std::map<std::string, size_t> moduleNames;   // modules holding each name
        for (const flair::PatModule& m : modules)
            for (const flair::PatName& n : m.names)
                ++moduleNames[n.name];
        size_t placed = 0;
        std::vector<std::string> disagreements;
        for (const flair::PatModule& m : modules) {
            // Placed by the first of its names that the list gives and no other module holds.
            const flair::PatName* by = nullptr;
            // The name must be public, listed, held by this module alone, and listed at an address
            // no lower than its offset, so that the start below cannot wrap. Example: offset 0x10
            // listed at 0x2340 gives start 0x2330.
            for (const flair::PatName& n : m.names)
                if (by == nullptr && !n.local && names.count(n.name) && moduleNames[n.name] == 1 && names.at(n.name) >= n.offset)
                    by = &n;
            if (by == nullptr)
                continue;
            ++placed;
            const uint64_t start = names.at(by->name) - by->offset;
            const uint8_t* code = ProgramBytesAt(program, data, start, m.length);
            // -2 marks a range outside every section, kept apart from -1, which means full
            // agreement.
            const long difference = code == nullptr ? -2 : FirstDifference(m, code);
            if (difference != -1)
                disagreements.push_back(by->name + " at " + flair::Hex(start) +
                                        (code == nullptr ? ": outside the program's code" : ": differs at module offset " + flair::Hex(difference)));
        }
        std::printf("[ figures  ] %-9s %zu modules placed by the name list, %zu disagree\n", corpus.name, placed,
                    disagreements.size());
        // Only the first 20 disagreements become failures; the printed figure counts them all.
        for (size_t i = 0; i < disagreements.size() && i < 20; ++i)
            ADD_FAILURE() << disagreements[i];
        // Guards against a name list that places almost nothing, which would make the agreement
        // check above empty.
        EXPECT_GT(placed, 50u);
    }
}

// sigmake as Brantle runs it: on collisions, the exclusions file cut after its header (every
// group excluded) and sigmake again.
int SigmakeThroughTheCycle(const std::vector<std::string>& arguments, const std::string& exc, std::string& err)
{
    std::string out;
    // Its output is discarded. A status other than collisions, success included, is returned as it
    // is.
    int status = flair::RunSigmake(arguments, out, err);
    if (status != flair::kSigmakeCollisions)
        return status;
    std::string text;
    // Returns -1 if the exclusions file is unreadable or lacks the marker; either way the second
    // run never happens.
    if (!omftest::ReadBytes(exc, text))
        return -1;
    const std::string marker = "do nothing if you want to exclude all modules";
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return -1;
    testfiles::WriteFile(exc, text.substr(at + marker.size()));
    // Cleared so that the caller sees only the second run's errors.
    err.clear();
    return flair::RunSigmake(arguments, out, err);
}

TEST(OmfCorpus, SignaturesNameTheProgramsLibraryFunctions)
{
    size_t allFunctions = 0, allRight = 0, allWrong = 0;
    for (const CorpusProgram& corpus : kPrograms) {
        SCOPED_TRACE(corpus.name);
        const std::string base = omftest::CorpusDir() + "/programs/" + corpus.name;
        if (!std::filesystem::exists(base + ".exe")) {
            SHARED_FILES_MISSING(base + ".exe");
        }
        // The folder is relative to the working directory and is removed first, so that .pat, .exc
        // or .sig files from an earlier run cannot feed sigmake. Filesystem errors are ignored
        // here; a later step that needs the files fails instead.
        const std::string folder = std::string("omf-cycle/") + corpus.name;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::create_directories(folder, ignored);
        // sigmake's arguments end up as the -n option, then one .pat per library in table order,
        // then the .sig last.
        std::vector<std::string> arguments = {"-n" + std::string(corpus.name)};
        for (const char* library : corpus.libraries) {
            const std::string pat = folder + "/" + std::filesystem::path(library).filename().string() + ".pat";
            std::string out, err;
            ASSERT_EQ(flair::RunPcf({omftest::CorpusDir() + "/" + library, pat}, out, err), 0) << err;
            // pcf may succeed and still report notes on err; any note fails the test.
            EXPECT_EQ(err.find("note"), std::string::npos) << err;
            arguments.push_back(pat);
        }
        const std::string sig = folder + "/" + corpus.name + ".sig";
        arguments.push_back(sig);
        std::string err;
        ASSERT_EQ(SigmakeThroughTheCycle(arguments, folder + "/" + corpus.name + ".exc", err), flair::kSigmakeOk) << err;

        std::string out;
        err.clear();
        // A truth match of ".*" scores every name in the list; sigscan writes its score to err,
        // which ReadScore parses.
        ASSERT_EQ(flair::RunSigscan({"--truth-file", base + ".names", "--truth-match", ".*", sig, base + ".exe"}, out, err),
                  flair::kSigscanOk)
            << err;
        sigscanscore::Score score;
        ASSERT_TRUE(sigscanscore::ReadScore(err, score)) << err;
        const size_t right = score.right, wrong = score.wrong, missed = score.missed;
        // Example: 450 right, 2 wrong and 48 missed give 500 functions, 90.0% right and 0.4%
        // wrong, which passes both limits. Requiring over 100 keeps the shares meaningful and the
        // division defined.
        const size_t functions = right + wrong + missed;
        ASSERT_GT(functions, 100u);
        std::printf("[ figures  ] %-9s %zu library functions, %zu named right (%.1f%%), %zu wrong, %zu missed\n", corpus.name,
                    functions, right, 100.0 * right / functions, wrong, missed);
        EXPECT_GE(100.0 * right / functions, kMinimumShareEach) << err;
        EXPECT_LE(100.0 * wrong / functions, kMaximumWrongShare) << err;
        allFunctions += functions;
        allRight += right;
        allWrong += wrong;
    }
    // Keeps the division below defined.
    ASSERT_GT(allFunctions, 0u);
    std::printf("[ figures  ] together: %zu library functions, %zu named right (%.1f%%), %zu wrong (%.2f%%)\n", allFunctions,
                allRight, 100.0 * allRight / allFunctions, allWrong, 100.0 * allWrong / allFunctions);
    EXPECT_GE(100.0 * allRight / allFunctions, kMinimumShareTogether);
    EXPECT_LE(100.0 * allWrong / allFunctions, kMaximumWrongShare);
}

}  // namespace

}  // namespace omf_corpus_test
