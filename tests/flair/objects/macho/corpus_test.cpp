// The real Mach-O libraries of ../shared/fixtures/macho-corpus:
// - pcf reads every one, every slice, with no note, and names the machines its index lists;
// - end to end: programs linked from them for x86_64 and arm64 (fixtures.cmake: a main keeps
//   every other external function, -dead_strip drops what nothing uses, then stripped). Every
//   module that the linker's map places (by a name found once) agrees with the stripped program,
//   fixed byte for fixed byte; and the library -> pcf -> sigmake (through the collision cycle) ->
//   sigscan --truth chain names the functions: the C libraries at least 90% of those the
//   signature names, all programs of a machine together at least 75% (x86_64) or 65% (arm64),
//   and at most 1% wrongly. The figures per program are printed, with the share of all the
//   library's functions in the program (short functions and identical C++ instances included).
#include "elftestsupport.h"
#include "machotestsupport.h"
#include "sigscanscore.h"

#include "commands/pcfcommand.h"
#include "commands/sigmake.h"
#include "commands/sigscan.h"
#include "patterns/inputfile.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace macho_corpus_test {

namespace {

struct IndexRow {
    std::string path;
    std::vector<std::string> architectures;
};

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The corpus index: path and architectures of each library.
std::vector<IndexRow> ReadIndex(const std::string& path)
{
    std::vector<IndexRow> rows;
    std::string text;
    if (!machotest::ReadBytes(path, text))
        return rows;
    std::vector<std::string> lines = Split(text, '\n');
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = Split(lines[i], '\t');
        if (fields.size() > 5)
            rows.push_back({fields[0], Split(fields[5], ',')});
    }
    return rows;
}

TEST(MachCorpusTest, EveryLibraryIsReadWithoutANote)
{
    const std::vector<IndexRow> rows = ReadIndex(machotest::CorpusDir() + "/INDEX.tsv");
    if (rows.empty()) {
        SHARED_FILES_MISSING(machotest::CorpusDir() + "/INDEX.tsv");
    }
    for (const IndexRow& row : rows) {
        SCOPED_TRACE(row.path);
        std::string data;
        ASSERT_TRUE(machotest::ReadBytes(machotest::CorpusDir() + "/" + row.path, data));
        std::vector<std::string> notes, machines;
        std::string error;
        size_t count = 0;
        auto take = [&](std::vector<flair::PatModule>& built) { count += built.size(); };
        ASSERT_TRUE(flair::ModulesFromFile(machotest::Bytes(data), data.size(), row.path, take, notes, error, &machines)) << error;
        EXPECT_TRUE(notes.empty()) << notes.size() << " notes, the first: " << notes.front();
        std::vector<std::string> expected;
        for (const std::string& architecture : row.architectures)
            expected.push_back(architecture + " (Mach-O)");
        EXPECT_EQ(machines, expected);

        // Each architecture alone (pcf -A): its modules, which together are the file's.
        std::string figures;
        size_t sum = 0;
        for (const std::string& architecture : row.architectures) {
            size_t alone = 0;
            auto count_alone = [&](std::vector<flair::PatModule>& built) { alone += built.size(); };
            const std::vector<std::string> only = {architecture};
            ASSERT_TRUE(flair::ModulesFromFile(machotest::Bytes(data), data.size(), row.path, count_alone, notes, error, nullptr, &only))
                << error;
            EXPECT_GT(alone, 0u) << architecture;
            figures += " " + architecture + " " + std::to_string(alone);
            sum += alone;
        }
        EXPECT_EQ(sum, count);
        std::printf("[ figures  ] %s:%s\n", row.path.substr(row.path.rfind('/') + 1).c_str(), figures.c_str());
    }
}

struct CorpusProgram {
    const char* name;         // macho-fixtures/corpus-<name>
    const char* library;      // in the corpus folder
    const char* architecture;
    bool cLibrary;            // held to the C libraries' goal
};

const CorpusProgram kPrograms[] = {
    {"zlib-x86_64", "cocos2d__cocos2d-x-3rd-party-libs-bin/mac/x86-64/libs/libz.a", "x86_64", true},
    {"luajit-x86_64", "cocos2d__cocos2d-x-3rd-party-libs-bin/lua/luajit/prebuilt/ios/libluajit.a", "x86_64", true},
    {"box2d-x86_64", "cocos2d__cocos2d-x-3rd-party-libs-bin/Box2D/prebuilt/ios/libbox2d.a", "x86_64", false},
    {"poco-x86_64", "mazbox__of64/libs/poco/lib/osx/PocoFoundation.a", "x86_64", false},
    {"glfw-x86_64", "wagnerks__StelForge/lib/glfw/lib-universal/libglfw3.a", "x86_64", false},
    {"luajit-arm64", "cocos2d__cocos2d-x-3rd-party-libs-bin/lua/luajit/prebuilt/ios/libluajit.a", "arm64", true},
    {"choma-arm64", "opa334__TrollStore/Exploits/fastPathSign/src/external/lib/libchoma.a", "arm64", true},
    {"box2d-arm64", "cocos2d__cocos2d-x-3rd-party-libs-bin/Box2D/prebuilt/ios/libbox2d.a", "arm64", false},
    {"glfw-arm64", "wagnerks__StelForge/lib/glfw/lib-universal/libglfw3.a", "arm64", false},
    {"openssl-arm64", "kim-company__openssl-ios-static/static_builds/openssl-1.1.1k/arm64/lib/libssl.a", "arm64", false},
    {"swift-arm64", "fanlilinSaber__xcframework_study/StaticLibrary/XCFramework/StaticLibrary.xcframework/ios-arm64/libStaticLibrary.a",
     "arm64", false},
    {"fragmentzip-arm64", "opa334__Dopamine/Application/Dopamine/Dependencies/libfragmentzip.a", "arm64", false},
};

// The library's functions in the program, by the linker's map: symbols in code that came from
// the library's members (every object but the main and what the linker made). Left out are
// assembler temporaries ("lJTI1_0", a jump table's label) and Objective-C methods: IDA names
// them from the program's own metadata, and the signature holds none.
std::map<uint64_t, std::vector<std::string>> LibraryFunctions(const machotest::LinkMap& map)
{
    const std::string mainSuffix = "-main.o";
    std::map<uint64_t, std::vector<std::string>> functions;
    for (const machotest::MapSymbol& symbol : map.symbols) {
        const std::string file = symbol.file < map.files.size() ? map.files[symbol.file] : "";
        if (symbol.file == 0 || file.empty() ||
            (file.size() >= mainSuffix.size() && file.compare(file.size() - mainSuffix.size(), mainSuffix.size(), mainSuffix) == 0) ||
            !machotest::InCodeSection(map, symbol.address) || symbol.name.empty() || symbol.name[0] == 'l' || symbol.name[0] == 'L' ||
            symbol.name.rfind("-[", 0) == 0 || symbol.name.rfind("+[", 0) == 0)
            continue;
        functions[symbol.address].push_back(symbol.name);
    }
    return functions;
}

// Modules placed by a name found once among the modules and once in the program: each fixed
// byte must equal the stripped program's. Returns the disagreements; placed counts the modules.
std::vector<std::string> Disagreements(const std::vector<flair::PatModule>& modules, const machotest::LinkMap& map,
                                       const std::string& stripped, size_t& placed)
{
    std::map<std::string, int> moduleNames, programNames;
    std::map<std::string, uint64_t> address;
    for (const flair::PatModule& module : modules)
        for (const flair::PatName& name : module.names)
            ++moduleNames[name.name];
    for (const machotest::MapSymbol& symbol : map.symbols) {
        ++programNames[symbol.name];
        address[symbol.name] = symbol.address;
    }
    std::vector<std::string> out;
    placed = 0;
    for (const flair::PatModule& module : modules) {
        const flair::PatName* anchor = nullptr;
        for (const flair::PatName& name : module.names)
            if (anchor == nullptr && moduleNames[name.name] == 1 && programNames[name.name] == 1)
                anchor = &name;
        if (anchor == nullptr || address[anchor->name] < anchor->offset)
            continue;
        ++placed;
        const uint64_t start = address[anchor->name] - anchor->offset;
        const long long at = machotest::FileOffsetOf(stripped, start, module.length);
        if (at < 0 || !elftest::FixedBytesAgree(module, machotest::Bytes(stripped) + at)) {
            std::ostringstream text;
            text << anchor->name << " at 0x" << std::hex << start << ": "
                 << (at < 0 ? std::string("not inside the program's sections")
                            : "differs at module offset " + flair::Hex(elftest::FirstDifference(module, machotest::Bytes(stripped) + at)));
            out.push_back(text.str());
        }
    }
    return out;
}

using sigscanscore::ReadScore;
using sigscanscore::Score;

// pcf -A, sigmake with the processor pcf names, and on collisions again with the exclusions
// file cut after its header, as Brantle runs it.
bool BuildSignature(const std::string& library, const std::string& architecture, const std::string& folder, std::string& sig)
{
    const std::string pat = folder + "/lib.pat", exc = folder + "/lib.exc";
    sig = folder + "/lib.sig";
    std::remove(exc.c_str());
    std::string out, err;
    if (flair::RunPcf({"-A", architecture, library, pat}, out, err) != 0) {
        ADD_FAILURE() << err;
        return false;
    }
    const size_t switchAt = err.find("(sigmake -p");
    if (switchAt == std::string::npos) {
        ADD_FAILURE() << "pcf names no processor: " << err;
        return false;
    }
    const std::string processor = err.substr(switchAt + 9, err.find(')', switchAt) - switchAt - 9);
    const std::vector<std::string> arguments = {processor, pat, sig};
    int status = flair::RunSigmake(arguments, out, err);
    if (status == flair::kSigmakeCollisions) {
        std::string text;
        EXPECT_TRUE(machotest::ReadBytes(exc, text));
        const std::string marker = "do nothing if you want to exclude all modules";
        const std::string rest = text.substr(text.find(marker) + marker.size());
        std::FILE* file = std::fopen(exc.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        std::fwrite(rest.data(), 1, rest.size(), file);
        std::fclose(file);
        status = flair::RunSigmake(arguments, out, err);
    }
    EXPECT_EQ(status, flair::kSigmakeOk) << err;
    return status == flair::kSigmakeOk;
}

TEST(MachEndToEndTest, CorpusProgramsThroughTheCollisionCycle)
{
    std::string index;
    if (!machotest::ReadBytes(machotest::CorpusDir() + "/INDEX.tsv", index)) {
        SHARED_FILES_MISSING(machotest::CorpusDir());
    }
    std::map<std::string, Score> machines;   // the programs of each machine together
    for (const CorpusProgram& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string program = machotest::FixturePath(std::string("corpus-") + p.name);
        const std::string library = machotest::CorpusDir() + "/" + p.library;
        machotest::LinkMap map;
        std::string stripped;
        if (!machotest::ReadLinkMap(program + ".map", map)) {
            MACHO_FIXTURE_MISSING(program + ".map");
        }
        ASSERT_TRUE(machotest::ReadBytes(program + "-stripped", stripped));

        // Every placed module agrees with the program.
        std::string data, error;
        ASSERT_TRUE(machotest::ReadBytes(library, data));
        std::vector<flair::PatModule> modules;
        std::vector<std::string> notes;
        auto take = [&](std::vector<flair::PatModule>& built) { modules.insert(modules.end(), built.begin(), built.end()); };
        const std::vector<std::string> only = {p.architecture};
        ASSERT_TRUE(flair::ModulesFromFile(machotest::Bytes(data), data.size(), library, take, notes, error, nullptr, &only)) << error;
        size_t placed = 0;
        const std::vector<std::string> disagreements = Disagreements(modules, map, stripped, placed);
        for (size_t i = 0; i < disagreements.size() && i < 10; ++i)
            ADD_FAILURE() << disagreements[i];
        EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " of " << placed << " placed modules disagree";
        EXPECT_GT(placed * 2, modules.size()) << "too few modules placed to judge";

        // The chain, scored against the unstripped program (library functions: the names the
        // signature holds), and against all of the library's functions in it.
        const std::string folder = std::string("macho-cycle-") + p.name;
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::string sig;
        ASSERT_TRUE(BuildSignature(library, p.architecture, folder, sig));
        std::string out, err;
        ASSERT_EQ(flair::RunSigscan({"--truth", program, sig, program + "-stripped"}, out, err), flair::kSigscanOk) << err;
        Score score;
        ASSERT_TRUE(ReadScore(err, score)) << err;
        EXPECT_NE(err.find("(Mach-O 64, " + std::string(p.architecture == std::string("x86_64") ? "amd64" : "arm64") + ")"),
                  std::string::npos) << err;

        std::ostringstream truth;
        for (const auto& function : LibraryFunctions(map))
            for (const std::string& name : function.second)
                truth << std::hex << function.first << ' ' << name << '\n';
        const std::string truthPath = folder + "/library-functions.txt";
        std::FILE* file = std::fopen(truthPath.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(truth.str().c_str(), file);
        std::fclose(file);
        out.clear();
        err.clear();
        ASSERT_EQ(flair::RunSigscan({"--truth-file", truthPath, "--truth-match", ".", sig, program + "-stripped"}, out, err),
                  flair::kSigscanOk) << err;
        Score all;
        ASSERT_TRUE(ReadScore(err, all)) << err;

        const double share = score.functions ? 100.0 * score.right / score.functions : 0.0;
        std::printf("[ figures  ] %-18s %zu modules (%zu placed); signature's functions %zu: right %zu (%.1f%%), wrong %zu, "
                    "missed %zu; all %zu library functions: right %zu (%.1f%%), wrong %zu, missed %zu\n",
                    p.name, modules.size(), placed, score.functions, score.right, share, score.wrong, score.missed, all.functions,
                    all.right, all.functions ? 100.0 * all.right / all.functions : 0.0, all.wrong, all.missed);
        EXPECT_GT(score.functions, 10u);
        if (p.cLibrary) {
            EXPECT_GE(share, 90.0) << "a C library's functions";
        }
        Score& total = machines[p.architecture];
        total.functions += score.functions;
        total.right += score.right;
        total.wrong += score.wrong;
        total.missed += score.missed;
    }
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.first);
        const Score& s = machine.second;
        const double right = 100.0 * s.right / s.functions, wrong = 100.0 * s.wrong / s.functions;
        std::printf("[ figures  ] all %s programs: %zu functions, right %zu (%.1f%%), wrong %zu (%.2f%%), missed %zu\n",
                    machine.first.c_str(), s.functions, s.right, right, s.wrong, wrong, s.missed);
        EXPECT_GE(right, machine.first == "x86_64" ? 75.0 : 65.0);
        EXPECT_LE(wrong, 1.0);
    }
}

}  // namespace

}  // namespace macho_corpus_test
