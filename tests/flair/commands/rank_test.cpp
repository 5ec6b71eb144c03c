// sigscan --rank end to end, on real libraries and programs whose libraries are known: a shelf
// of signatures that our pcf and sigmake (through the collision cycle) make of the C libraries
// (libc, libm, libgcc, libstdc++) of seven machines, musl's
// libc, zlib, OpenSSL's libcrypto and Rust's standard library, is ranked against static C
// programs of the seven machines, a program linked with zlib, one linked with musl and a Rust
// program. The link map of each program says which archives it took code from: those libraries
// must rank above every other of the program's processor, and the first must fit. Also bad
// inputs beside good signatures, on small files.
#include "SharedFiles.h"
#include "elftestsupport.h"
#include "scantestsupport.h"

#include "commands/rank.h"
#include "commands/sigmake.h"
#include "commands/sigscan.h"
#include "commands/pcfcommand.h"
#include "matching/rank.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#ifndef _WIN32
#include <thread>
#endif

namespace commands_rank_test {

namespace {

namespace fs = std::filesystem;

// ---- Bad inputs, on small files -------------------------------------------------------------

using scantest::Body;
using scantest::Bytes;
using scantest::Cat;
using scantest::Module;

// A signature file of the modules.
std::string SigBytes(std::vector<flair::PatModule> modules, const std::string& library, uint8_t processor = 0)
{
    flair::ScanSignature sig = scantest::Signature(std::move(modules), library);
    sig.file.processor = processor;
    std::string data, error;
    EXPECT_TRUE(flair::FormatSig(sig.file, data, error)) << error;
    return data;
}

struct ToolRun {
    int status;
    std::string out, err;
};

ToolRun Sigscan(const std::vector<std::string>& args)
{
    ToolRun run;
    run.status = flair::RunSigscan(args, run.out, run.err);
    return run;
}

// The files of the table's lines, in rank order.
std::vector<std::string> RankedFiles(const std::string& table)
{
    std::vector<std::string> files;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);   // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string rank, verdict, evidence, modules, names, unique, coverage, file;
        fields >> rank >> verdict >> evidence >> modules >> names >> unique >> coverage >> file;
        files.push_back(file);
    }
    return files;
}

TEST(SigscanRankCommand, BadInputsAreNamedAndTheOthersRanked)
{
    scantest::TempDir dir;
    const Bytes F = Body(70, 300), G = Body(71, 300);
    const std::string program = (dir / "program.bin");
    const Bytes code = Cat({F, G});
    scantest::WriteFile(program, std::string(code.begin(), code.end()));
    const std::string shelf = (dir / "shelf");
    fs::create_directories(shelf + "/deeper/deepest");
    fs::create_directories((dir / "empty"));
    fs::create_directories((dir / "none") + "/sub");
    scantest::WriteFile((dir / "none") + "/readme.txt", std::string("no signature here"));
    const std::string good = SigBytes({Module(F, {{0, "f"}}), Module(G, {{0, "g"}})}, "good");
    scantest::WriteFile(shelf + "/deeper/deepest/good.sig", good);
    scantest::WriteFile(shelf + "/deeper/half.sig", SigBytes({Module(G, {{0, "g"}})}, "half"));
    scantest::WriteFile(shelf + "/b-arm.sig", SigBytes({Module(F, {{0, "f"}})}, "arm", 13));
    scantest::WriteFile(shelf + "/a-broken.SIG", good.substr(0, good.size() / 2));
    scantest::WriteFile(shelf + "/notes.txt", std::string("not looked at"));

    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        int status;
        std::vector<std::string> ranked;       // files in rank order
        std::vector<std::string> errLines;     // lines standard error must hold
    };
    const std::string broken = shelf + "/a-broken.SIG";
    const std::vector<Case> cases = {
        {"a folder walked at any depth; a damaged signature named, the others ranked; another "
         "processor's signature skipped with a note",
         {shelf}, flair::kSigscanError, {shelf + "/deeper/deepest/good.sig", shelf + "/deeper/half.sig"},
         {"sigscan: " + broken + ": ", "sigscan: note: " + shelf + "/b-arm.sig: skipped, a signature for processor 13"}},
        {"an empty folder named, the signature beside it ranked",
         {(dir / "empty"), shelf + "/deeper/half.sig"}, flair::kSigscanError, {shelf + "/deeper/half.sig"},
         {"sigscan: " + (dir / "empty") + ": a folder with no .sig file in it or its folders"}},
        {"a folder of no signatures and nothing else: nothing to rank",
         {(dir / "none")}, flair::kSigscanError, {},
         {"sigscan: " + (dir / "none") + ": a folder with no .sig file", "sigscan: no signature to rank"}},
        {"good signatures only: exit 0",
         {shelf + "/deeper"}, flair::kSigscanOk, {shelf + "/deeper/deepest/good.sig", shelf + "/deeper/half.sig"}, {}},
        {"a file that is not there", {(dir / "missing.sig"), shelf + "/deeper/half.sig"}, flair::kSigscanError,
         {shelf + "/deeper/half.sig"}, {"sigscan: " + (dir / "missing.sig") + ": "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--rank", "-b1000"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        args.push_back(program);
        const ToolRun run = Sigscan(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(c.ranked.empty() ? std::vector<std::string>() : RankedFiles(run.out), c.ranked) << run.out;
        for (const std::string& line : c.errLines)
            EXPECT_NE(run.err.find(line), std::string::npos) << "missing: " << line << "\n" << run.err;
    }

    // The JSON array holds the same entries in the same order, with the keys a reader needs.
    const ToolRun text = Sigscan({"--rank", "-b1000", shelf + "/deeper", program});
    const ToolRun json = Sigscan({"--rank", "--json", "-b1000", shelf + "/deeper", program});
    ASSERT_EQ(json.status, flair::kSigscanOk) << json.err;
    EXPECT_EQ(json.out.front(), '[');
    const size_t first = json.out.find("\"file\": " + flair::JsonString(shelf + "/deeper/deepest/good.sig"));
    const size_t second = json.out.find("\"file\": " + flair::JsonString(shelf + "/deeper/half.sig"));
    ASSERT_NE(first, std::string::npos) << json.out;
    EXPECT_LT(first, second);
    for (const char* key : {"\"library\": \"good\"", "\"names\": 2", "\"unique_names\": 1", "\"coverage\": 100.00",
                            "\"verdict\": \"partly\"", "\"evidence\": "})
        EXPECT_NE(json.out.find(key), std::string::npos) << key << "\n" << json.out;
    EXPECT_NE(text.out.find("partly"), std::string::npos) << text.out;

    // --rank scores nothing: a truth beside it is refused.
    const ToolRun refused = Sigscan({"--rank", "--truth-file", program, shelf, program});
    EXPECT_EQ(refused.status, flair::kSigscanError);
    EXPECT_NE(refused.err.find("--rank"), std::string::npos) << refused.err;
}

// A shelf's signatures are held with their modules set aside while the matches are found, and
// read again one at a time to be decided: the table is the one whole signatures give, and a file
// that changed or went away meanwhile is named and left out, not ranked on another file's names.
TEST(SigscanRankCommand, SignaturesReadAgainMustBeTheFilesThatMatched)
{
    scantest::TempDir dir;
    const Bytes F = Body(74, 200), G = Body(75, 200), H = Body(76, 200);
    const Bytes code = Cat({F, G, H});
    flair::Program program;
    flair::RawProgram(code.size(), 0x1000, flair::Machine::I386, false, program);
    const std::vector<std::string> paths = {(dir / "fg.sig"), (dir / "g.sig"), (dir / "h.sig"), (dir / "gh.sig")};
    scantest::WriteFile(paths[0], SigBytes({Module(F, {{0, "f"}}), Module(G, {{0, "g"}})}, "fg"));
    scantest::WriteFile(paths[1], SigBytes({Module(G, {{0, "g"}})}, "g"));
    scantest::WriteFile(paths[2], SigBytes({Module(H, {{0, "h"}})}, "h"));
    scantest::WriteFile(paths[3], SigBytes({Module(G, {{0, "g"}}), Module(H, {{0, "h_too"}})}, "gh"));

    std::vector<std::string> problems;
    std::vector<flair::ScanSignature> whole, aside;
    flair::ReadSignatures(paths, whole, problems);
    flair::ReadSignatures(paths, aside, problems, true);
    ASSERT_TRUE(problems.empty());
    EXPECT_TRUE(aside[0].modules.empty() && aside[0].file.leaves.empty());
    std::string wholeTable, asideTable;
    flair::RankAndPrint(code.data(), program, whole, false, wholeTable, problems);
    flair::RankAndPrint(code.data(), program, aside, false, asideTable, problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(asideTable, wholeTable);
    EXPECT_EQ(RankedFiles(asideTable).size(), 4u) << asideTable;

    // Read, then changed (g.sig now names other bytes, gh.sig puts a name at a place more) and
    // removed (h.sig) before being decided.
    aside.clear();
    flair::ReadSignatures(paths, aside, problems, true);
    scantest::WriteFile(paths[1], SigBytes({Module(H, {{0, "g"}})}, "g"));
    fs::remove(paths[2]);
    scantest::WriteFile(paths[3], SigBytes({Module(G, {{0, "g"}, {100, "g_inner"}}), Module(H, {{0, "h_too"}})}, "gh"));
    std::string table;
    flair::RankAndPrint(code.data(), program, aside, false, table, problems);
    EXPECT_EQ(RankedFiles(table), (std::vector<std::string>{paths[0]})) << table;
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], paths[1] + ": changed while sigscan read it; not ranked");
    EXPECT_EQ(problems[1].rfind(paths[2] + ": ", 0), 0u) << problems[1];
    EXPECT_NE(problems[1].find("not ranked"), std::string::npos) << problems[1];
    EXPECT_EQ(problems[2], paths[3] + ": changed while sigscan read it; not ranked");
}

// Without --rank, a folder of signatures applies them in the sorted order of their files.
TEST(SigscanRankCommand, AFolderOfSignaturesAppliesEachInOrder)
{
    scantest::TempDir dir;
    const Bytes F = Body(72, 64), G = Body(73, 64);
    const std::string program = (dir / "program.bin");
    const Bytes code = Cat({F, G});
    scantest::WriteFile(program, std::string(code.begin(), code.end()));
    fs::create_directories((dir / "shelf") + "/inner");
    scantest::WriteFile((dir / "shelf") + "/z.sig", SigBytes({Module(F, {{0, "f_from_z"}})}, "z"));
    scantest::WriteFile((dir / "shelf") + "/inner/a.sig",
                        SigBytes({Module(F, {{0, "f_from_a"}}), Module(G, {{0, "g"}})}, "a"));
    // The folder's own files come before those of its folders: z.sig names F first.
    const ToolRun run = Sigscan({"-b1000", (dir / "shelf"), program});
    EXPECT_EQ(run.status, flair::kSigscanOk) << run.err;
    EXPECT_EQ(run.out, "1000 f_from_z\n1040 g\n");
}

// ---- The real shelf ---------------------------------------------------------------------------

const char* const kBuilt = RANK_FIXTURE_NAMES;   // the programs the build made (,-separated)

std::string RankFixture(const std::string& name)
{
    return "rank-fixtures/" + name;
}

// Ends the test where a program is missing: failed where the build made it, else skipped.
#define RANK_FIXTURE_MISSING(name)                                                                      \
    if (("," + std::string(kBuilt) + ",").find("," + std::string(name) + ",") != std::string::npos)      \
        FAIL() << RankFixture(name) << " is missing although the build made it";                          \
    else                                                                                                 \
        GTEST_SKIP() << RankFixture(name) << " was not built here: its toolchain or library is not "        \
                        "installed (scripts/setup.sh installs them), or this is not the native build"

// The files in folder whose names start with prefix and end with suffix, sorted.
std::vector<std::string> FilesLike(const std::string& folder, const std::string& prefix, const std::string& suffix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct ShelfEntry {
    std::string sig;       // the signature's file in the shelf
    std::string library;   // the real library it is made of
    std::string processor; // sigmake's -p switch
};

// The gcc libraries' folder of a machine's cross compiler (or the host's).
std::string GccFolder(const std::string& triple)
{
    for (const std::string& root : {"/usr/lib/gcc-cross/" + triple, "/usr/lib/gcc/" + triple}) {
        std::vector<std::string> versions = FilesLike(root, "", "");
        if (!versions.empty())
            return versions.back();
    }
    return "";
}

// The shelf's signatures, of the libraries installed here; missing gets those that are not.
std::vector<ShelfEntry> ShelfEntries(const std::string& shelf, std::vector<std::string>& missing)
{
    std::vector<ShelfEntry> entries;
    auto add = [&](const std::string& sig, const std::string& library, const std::string& processor) {
        if (!library.empty() && fs::is_regular_file(library))
            entries.push_back({shelf + "/" + sig, library, processor});
        else
            missing.push_back(sig + " (" + (library.empty() ? "not installed" : library) + ")");
    };
    for (const elftest::Machine& machine : elftest::Machines()) {
        const std::string tag = machine.tag;
        const std::string processor = tag == "x86_64" || tag == "i386" ? "-p386" : tag == "aarch64" || tag == "armhf" ? "-parm"
                                      : tag == "powerpc" ? "-pppc" : "-pmips";
        const std::string triple = std::string(machine.compiler).substr(0, std::string(machine.compiler).size() - 4);
        const std::string libFolder = fs::path(machine.libc).parent_path().string();
        std::vector<std::string> libm = FilesLike(libFolder, "libm-", ".a");   // libm.a may be a linker script
        add(tag + "/libc.sig", machine.libc, processor);
        add(tag + "/libm.sig", libm.empty() ? libFolder + "/libm.a" : libm.back(), processor);
        const std::string gcc = GccFolder(triple);
        add(tag + "/libgcc.sig", gcc.empty() ? "" : gcc + "/libgcc.a", processor);
        add(tag + "/libstdc++.sig", gcc.empty() ? "" : gcc + "/libstdc++.a", processor);
    }
    add("musl/libc.sig", "/usr/lib/x86_64-linux-musl/libc.a", "-p386");
    add("zlib/libz.sig", "/usr/lib/x86_64-linux-gnu/libz.a", "-p386");
    add("openssl/libcrypto.sig", "/usr/lib/x86_64-linux-gnu/libcrypto.a", "-p386");
    const std::string rust = "/usr/lib/rustlib/x86_64-unknown-linux-gnu/lib";
    for (const char* crate : {"std", "core", "alloc"}) {
        std::vector<std::string> rlib = FilesLike(rust, std::string("lib") + crate + "-", ".rlib");
        add(std::string("rust/") + crate + ".sig", rlib.empty() ? "" : rlib.front(), "-p386");
    }
    return entries;
}

// pcf, then sigmake through the collision cycle as Brantle runs it; "" or what failed.
std::string BuildSignature(const ShelfEntry& entry)
{
    const std::string pat = entry.sig.substr(0, entry.sig.size() - 4) + ".pat";
    const std::string exc = entry.sig.substr(0, entry.sig.size() - 4) + ".exc";
    std::string out, err;
    if (flair::RunPcf({entry.library, pat}, out, err) != 0)
        return entry.library + ": " + err;
    const std::vector<std::string> args = {entry.processor, "-n" + fs::path(entry.library).filename().string(), pat,
                                           entry.sig};
    int status = flair::RunSigmake(args, out, err);
    if (status == flair::kSigmakeCollisions) {
        std::string text;
        testfiles::ReadBytes(exc, text);
        const std::string marker = "do nothing if you want to exclude all modules";
        const size_t at = text.find(marker);
        std::ofstream(exc, std::ios::binary) << (at == std::string::npos ? text : text.substr(at + marker.size()));
        status = flair::RunSigmake(args, out, err);
    }
    return status == flair::kSigmakeOk ? "" : entry.sig + ": " + err;
}

// The shelf, built once for the test program, the libraries two or more at a time.
class RankedOnRealPrograms : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shelf_ = new std::vector<ShelfEntry>();
        failures_ = new std::vector<std::string>();
        // Only where the build made the programs: natively (under Wine the tables would be slow).
        if (std::string(kBuilt).empty())
            return;
        std::vector<std::string> missing;
        *shelf_ = ShelfEntries("rank-shelf", missing);
        // scripts/setup.sh installs every library of the shelf: under CI a smaller shelf fails.
        if (sharedfiles::MissingFilesFail())
            for (const std::string& m : missing)
                failures_->push_back("the shelf misses " + m);
        for (const ShelfEntry& e : *shelf_) {
            fs::create_directories(fs::path(e.sig).parent_path());
            fs::remove(e.sig.substr(0, e.sig.size() - 4) + ".exc");
        }
        std::vector<std::string> results(shelf_->size());
#ifdef _WIN32
        // (The programs are built only natively; a Windows build of the tests has no threads.)
        for (size_t i = 0; i < shelf_->size(); ++i)
            results[i] = BuildSignature((*shelf_)[i]);
#else
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < std::max(2u, std::thread::hardware_concurrency()); ++w)
            workers.emplace_back([&] {
                for (size_t i = next++; i < shelf_->size(); i = next++)
                    results[i] = BuildSignature((*shelf_)[i]);
            });
        for (std::thread& worker : workers)
            worker.join();
#endif
        for (const std::string& r : results)
            if (!r.empty())
                failures_->push_back(r);
    }
    static void TearDownTestSuite()
    {
        delete shelf_;
        delete failures_;
    }

    // Ranks the shelf against the program (its link map beside it) and checks that the libraries
    // it took code from come first and the first fits. The first: the library expected first.
    void RankAndCheck(const std::string& name, const std::string& first);

    static std::vector<ShelfEntry>* shelf_;
    static std::vector<std::string>* failures_;
};

std::vector<ShelfEntry>* RankedOnRealPrograms::shelf_ = nullptr;
std::vector<std::string>* RankedOnRealPrograms::failures_ = nullptr;

// The archives (.a, .rlib) the link took members from, by their canonical paths.
std::set<std::string> LinkedArchives(const std::string& map)
{
    std::set<std::string> archives;
    std::ifstream in(map);
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.find('(');
        if (line.empty() || line[0] != '/' || open == std::string::npos)
            continue;
        const std::string path = line.substr(0, open);
        if ((path.size() > 2 && path.compare(path.size() - 2, 2, ".a") == 0) ||
            (path.size() > 5 && path.compare(path.size() - 5, 5, ".rlib") == 0)) {
            std::error_code ec;
            archives.insert(fs::weakly_canonical(path, ec).string());
        }
    }
    return archives;
}

void RankedOnRealPrograms::RankAndCheck(const std::string& name, const std::string& first)
{
    for (const std::string& failure : *failures_)
        ADD_FAILURE() << failure;
    const std::string program = RankFixture(name);
    const ToolRun run = Sigscan({"--rank", "rank-shelf", program + "-stripped"});
    ASSERT_EQ(run.status, flair::kSigscanOk) << run.err;
    std::printf("[ figures  ] %s\n%s", name.c_str(), run.out.c_str());
    const std::set<std::string> linked = LinkedArchives(program + ".map");
    ASSERT_FALSE(linked.empty()) << "no archive in " << program << ".map";
    std::map<std::string, bool> isLinked;   // shelf signature -> its library was linked
    for (const ShelfEntry& e : *shelf_) {
        std::error_code ec;
        isLinked[e.sig] = linked.count(fs::weakly_canonical(e.library, ec).string()) != 0;
    }
    const std::vector<std::string> ranked = RankedFiles(run.out);
    ASSERT_FALSE(ranked.empty()) << run.out;
    EXPECT_EQ(ranked.front(), "rank-shelf/" + first) << run.out;
    EXPECT_NE(run.out.find("\n   1 fits "), std::string::npos) << run.out;
    // Every library the link took code from above every one it did not.
    bool seenOther = false;
    for (const std::string& file : ranked) {
        if (!isLinked[file])
            seenOther = true;
        else
            EXPECT_FALSE(seenOther) << file << " was linked but ranks below a library that was not:\n" << run.out;
    }
}

// One case, so that the shelf is built once however the cases are run.
TEST_F(RankedOnRealPrograms, LinkedLibrariesComeFirst)
{
    std::vector<std::pair<std::string, std::string>> programs;   // fixture, the signature expected first
    for (const elftest::Machine& machine : elftest::Machines())
        programs.emplace_back(std::string("c-") + machine.tag, std::string(machine.tag) + "/libc.sig");
    programs.emplace_back("zlib-x86_64", "x86_64/libc.sig");
    programs.emplace_back("musl-x86_64", "musl/libc.sig");
    programs.emplace_back("rust-x86_64", "rust/std.sig");
    size_t ranked = 0;
    for (const auto& p : programs) {
        SCOPED_TRACE(p.first);
        if (!fs::is_regular_file(RankFixture(p.first))) {
            if (("," + std::string(kBuilt) + ",").find("," + p.first + ",") != std::string::npos)
                ADD_FAILURE() << RankFixture(p.first) << " is missing although the build made it";
            continue;
        }
        RankAndCheck(p.first, p.second);
        ++ranked;
    }
    if (ranked == 0) {
        RANK_FIXTURE_MISSING(programs.front().first);
    }
    // zlib fits the program linked with it and not one without.
    if (fs::is_regular_file(RankFixture("zlib-x86_64")) && fs::is_regular_file(RankFixture("c-x86_64"))) {
        const ToolRun with = Sigscan({"--rank", "rank-shelf/zlib", RankFixture("zlib-x86_64") + "-stripped"});
        const ToolRun without = Sigscan({"--rank", "rank-shelf/zlib", RankFixture("c-x86_64") + "-stripped"});
        EXPECT_NE(with.out.find(" fits "), std::string::npos) << with.out;
        EXPECT_NE(without.out.find(" no "), std::string::npos) << without.out;
    }
}

}  // namespace

}  // namespace commands_rank_test
