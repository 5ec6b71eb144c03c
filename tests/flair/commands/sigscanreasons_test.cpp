// What sigscan -v says of a library function that got no name where the placeholder of an
// excluded collision group matched: the bytes it covers, and the named module beside it.
#include "scantestsupport.h"

#include "commands/sigscan.h"

namespace sigscanreasons_test {

namespace {

using scantest::Body;
using scantest::Bytes;
using scantest::Cat;
using scantest::Head;
using scantest::Module;

constexpr uint64_t kBase = 0x1000;

// Excluded library code at 0x1000 (the placeholder's bytes), then a function at 0x1030; modules
// that start 16 and 40 bytes into the excluded code, and one of its first 40 bytes under a name.
const Bytes X = Body(8, 48);
const Bytes T = Body(5, 40);
const Bytes InsideX = Cat({Bytes(X.begin() + 16, X.end()), Head(T, 16)});

struct ReasonCase {
    const char* name;
    std::vector<flair::PatModule> modules;
    std::vector<flair::TruthFunction> truth;
    std::vector<std::string> details;   // what ScoreScan says, in order
};

TEST(SigscanReasons, WhatAPlaceholderCoversOrStandsBeside)
{
    const ReasonCase cases[] = {
        {"a module that matched inside the placeholder's bytes",
         {Module(X, {{0, "?"}}), Module(InsideX, {{0, "inside_x"}}), Module(T, {{0, "t"}})},
         {{0x1010, {"inside_x"}}, {0x1030, {"t"}}},
         {"missed 1010 inside_x: inside the bytes of an excluded collision group (?) matched at 1000"}},
        {"a named module beside the placeholder, and one inside the bytes both cover",
         {Module(X, {{0, "?"}}), Module(Head(X, 40), {{0, "x_head"}}), Module(InsideX, {{0, "inside_x"}})},
         {{0x1000, {"x_head"}}, {0x1010, {"inside_x"}}},
         {"missed 1000 x_head: ambiguous with ? (an excluded collision group) (nothing tells them apart)",
          "missed 1010 inside_x: inside the bytes of an excluded collision group (?) matched at 1000"}},
    };
    const Bytes code = Cat({X, T});
    flair::Program program;
    flair::RawProgram(code.size(), kBase, flair::Machine::I386, false, program);
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<flair::ScanSignature> sigs;
        sigs.push_back(scantest::SignatureAsGiven(c.modules));
        flair::ScanResult result;
        flair::ScanProgram(code.data(), program, sigs, result);
        flair::Score score = flair::ScoreScan(
            result, sigs, c.truth, [](const std::string&) { return true; }, code.data(), program);
        EXPECT_EQ(score.details, c.details);
        EXPECT_EQ(score.missed, c.details.size());
    }
}

}  // namespace

}  // namespace sigscanreasons_test
